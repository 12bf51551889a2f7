// The check of a change's records before any of them is written: the state, and every env file
// that the stack of the changed install hands to its containers, as the change leaves them.
#include <algorithm>
#include <set>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNUL("\0", 1);

// Why a setting of an env file cannot reach a process as it stands, with what puts it right;
// nothing when it can. Only the key is named: the value may be a secret.
std::optional<std::string> settingFault(const fs::path& path, const envfile::Setting& s,
                                        bool dotenv) {
  const std::string_view key = s.Key, value = s.Value;
  if (!base::ValidUTF8(key) || base::Contains(key, kNUL) || base::Contains(key, "\r")) {
    return fmt::format("the key {} is not plain text; write it in letters, digits and \"_\"",
                       base::Quote(key));
  }
  if (base::Contains(value, kNUL)) {
    return fmt::format(
        "the value of {} holds a NUL byte, which no process can be handed; remove it from that "
        "line",
        key);
  }
  if (value.ends_with('\r') && value.find('\r') == value.size() - 1) {
    return fmt::format(
        "the value of {} ends in a carriage return (a Windows line end), which would reach the "
        "app as part of the value; give the file Unix line ends: sudo sed -i 's/\\r$//' {}",
        key, base::ShellQuote(path.string()));
  }
  if (base::Contains(value, "\r")) {
    return fmt::format("the value of {} holds a carriage return; remove it from that line", key);
  }
  if (!base::ValidUTF8(value)) {
    return fmt::format("the value of {} is not valid UTF-8; write it in UTF-8", key);
  }
  if (size_t size = key.size() + 1 + value.size(); size > kMaxVariableBytes) {
    return fmt::format(
        "{}=… is {} bytes, more than the {} that Linux hands a process as one variable; shorten "
        "the value",
        key, size, kMaxVariableBytes);
  }
  if (dotenv) {
    if (auto who = ReservedKey(key)) {
      return fmt::format("{} is {}; remove that line: sudo zarnu config unset {}", key, *who, key);
    }
  }
  return std::nullopt;
}

Result<void> checkFile(const fs::path& path, const envfile::File& file, bool dotenv) {
  for (const auto& s : file.Settings()) {
    if (auto fault = settingFault(path, s, dotenv)) {
      return Errorf("{} line {}: {}", path.string(), s.Line, *fault);
    }
  }
  return Ok();
}

}  // namespace

std::optional<std::string> ReservedKey(std::string_view key) {
  if (key == kForceKeysVariable) {
    return "set by zarnu alone: through it the app's preflight learns the dashboard settings that "
           "a change forces, as config set does for each one it sets";
  }
  if (key.starts_with("ZARNU__UPDATER__")) {
    return "set by zarnu alone, as every variable under ZARNU__UPDATER__ is the updater's";
  }
  if (key == "ZARNU_UPDATER_SOCKET") {
    return "set by zarnu alone: the stack hands the app the updater's socket while the updater "
           "runs";
  }
  return std::nullopt;
}

Result<void> checkRecords(const Context& ctx, const Install& in) {
  if (auto r = CheckState(in.Dir, in.State); !r) return r;
  // The records the change's own are merged with: one that does not read refuses the change here
  // rather than once the change's files are written.
  if (auto r = PendingForced(in.Dir); !r) return r.error();
  if (auto r = PendingWork(in.Dir); !r) return r.error();
  const fs::path dotenv = EnvPath(in.Dir).lexically_normal();
  if (auto r = checkFile(dotenv, in.Env, true); !r) return r;
  std::set<fs::path> checked = {dotenv};
  // What the change loaded is written as it stands, read by the stack or not.
  for (const auto& [name, file] : in.envFiles()) {
    fs::path path = EnvFilePath(in.Dir, name).lexically_normal();
    if (auto r = checkFile(path, file, false); !r) return r;
    checked.insert(std::move(path));
  }
  for (const auto& name : in.removedEnvFiles()) {
    checked.insert(EnvFilePath(in.Dir, name).lexically_normal());
  }
  if (!in.Stack) return Ok();
  // Every other file that a container of the changed install reads, as it is on disk.
  auto cat = catalog::loadCatalog(ctx, in.State, in.Dir, in.Env.Map(), in.Stack->ServicesYML);
  if (!cat) return cat.error();
  for (const auto& service : cat->Services) {
    for (const auto& f : service.Config.EnvFiles) {
      fs::path path = fs::path(f.Path).lexically_normal();
      if (!checked.insert(path).second) continue;
      auto file = envfile::Read(path);
      if (!file) return file.error();
      if (auto r = checkFile(path, *file, false); !r) return r;
    }
  }
  return Ok();
}

}  // namespace zarnu::components
