// The body that config set, config unset and connect google share: the .env of the install edited
// through the change driver, or a deployment's environment file with its dashboard keys stored
// through the release's preflight image.
#include "cmd/zarnu/shared/config_edit.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/text.h"
#include "internal/components/install.h"
#include "internal/components/keys.h"
#include "internal/docker/docker.h"
#include "internal/stack/stack.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMaintenance = "ZARNU_MAINTENANCE";

// text as typed when a shell reads it as one word unchanged, else in single quotes.
std::string shellWord(std::string_view text) {
  // Empty text is not plain: unquoted, it would vanish from the command line instead of being an
  // empty argument. For example, ./prod.env stays as typed, while "prod 2.env" is quoted for its
  // blank.
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-:@+=,").find(c) != std::string_view::npos;
  });
  return plain ? std::string(text) : base::ShellQuote(text);
}

}  // namespace

void configFlags::add(cli::Command& cmd) {
  cmd.Flags().String(&envFile, "env-file", "",
                     "away from the server: the deployment's environment file to update");
  cmd.Flags().String(&version, "version", "",
                     "with --env-file: the release the deployment runs, for its preflight image");
  cmd.Flags().Bool(&yes, "yes", false, "go ahead without asking");
}

// Changes env in memory only; writing it is the caller's part. A failing Set returns at once with
// the keys before it already changed, so a caller must not store env after an error. A key in both
// lists ends up unset, since the unsets run last.
Result<std::vector<std::string>> applyConfig(envfile::File& env,
                                             const std::map<std::string, std::string>& values,
                                             const std::vector<std::string>& setKeys,
                                             const std::vector<std::string>& unsetKeys) {
  for (const auto& key : setKeys) {
    auto it = values.find(key);
    // A set key without an entry in values is stored with an empty value, not skipped.
    auto set = env.Set(key, it == values.end() ? std::string() : it->second);
    if (!set) return set.error();
  }
  for (const auto& key : unsetKeys) env.Unset(key);
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto* list : {&setKeys, &unsetKeys}) {
    for (const auto& key : *list) {
      // insert reports true only for a key not seen yet: set keys A, B and unset keys B, C give A,
      // B, C.
      if (seen.insert(key).second) keys.push_back(key);
    }
  }
  return components::InstanceKeysOf(keys);
}

Result<void> runConfig(const Context& ctx, const configFlags& flags,
                       const std::map<std::string, std::string>& values,
                       const std::vector<std::string>& setKeys,
                       const std::vector<std::string>& unsetKeys) {
  // The file wins over the mode, so --env-file takes the remote path even on the server.
  if (!flags.envFile.empty()) {
    return runRemoteConfig(ctx, flags.envFile, flags.version, flags.yes, values, setKeys,
                           unsetKeys);
  }
  if (currentMode.mode != 1) {
    return Errorf(
        "away from the server, pass --env-file FILE: the deployment's environment, which this "
        "command updates");
  }
  // Checked for all set keys before the driver starts, so one reserved key stops the command with
  // none of the others stored.
  for (const auto& key : setKeys) {
    if (auto who = components::ReservedKey(key)) {
      return Errorf("{} is {}; config set does not take it", key, *who);
    }
  }
  if (values.count(std::string(kMaintenance))) {
    ui::Warn(
        "{0} goes into .env, so the app stays in maintenance through every zarnu update, undo and "
        "apply until sudo zarnu config unset {0}. Upgrades and undo put the app in maintenance on "
        "their own.",
        kMaintenance);
  }
  auto changed = change(ctx, flags.yes, nullptr, [&](components::Install& install) -> Result<void> {
    auto keys = applyConfig(install.Env, values, setKeys, unsetKeys);
    if (!keys) return keys.error();
    // Only the dashboard keys among the edited ones are forced; the others are just edited in
    // .env.
    install.Force(*keys);
    return Ok();
  });
  if (!changed) return changed.error();
  ui::Done("Stored in {} and applied", (fs::path(currentMode.dir) / ".env").string());
  return Ok();
}

Result<void> runRemoteConfig(const Context& ctx, const fs::path& path, const std::string& version,
                             bool /*yes*/, const std::map<std::string, std::string>& values,
                             const std::vector<std::string>& setKeys,
                             const std::vector<std::string>& unsetKeys) {
  // The reader takes a missing file for an empty one; here that would be a mistyped path whose
  // values went nowhere.
  std::error_code ec;
  // This form of exists does not throw, and ec tells a path that could not be checked from one
  // that is not there.
  if (!fs::exists(path, ec)) {
    if (ec) return Errorf("{}: {}", path.string(), ec.message());
    return Errorf("{} does not exist", path.string());
  }
  auto env = envfile::Read(path);
  if (!env) return env.error();
  // All edits must succeed before Write, so a refused value leaves the file on disk untouched.
  auto keys = applyConfig(*env, values, setKeys, unsetKeys);
  if (!keys) return keys.error();
  auto written = env->Write(path);
  if (!written) return written.error();
  ui::Done("Updated {}", path.string());

  ui::Info("Set these on the platform that runs Zarnu:");
  for (const auto& key : setKeys) {
    auto it = values.find(key);
    ui::Info("  {}={}", key, it == values.end() ? std::string() : it->second);
  }
  for (const auto& key : unsetKeys) ui::Info("  remove {}", key);
  // Returns before the version is looked at, so --version is only required when a dashboard key
  // was edited.
  if (keys->empty()) {
    ui::Info("None of them is a dashboard setting, so the next deploy picks them up.");
    return Ok();
  }

  // Both v1.4.0 and 1.4.0 are taken, the first losing its v before the check.
  std::string_view release = version;
  if (release.starts_with('v')) release.remove_prefix(1);
  if (!updater::IsReleaseVersion(release)) {
    // The file is already written by now, so this failure only leaves out the storing. Running the
    // command again with --version sets the same values and goes on from here.
    return Errorf(
        "{} are dashboard settings; pass --version X.Y.Z, the release the deployment runs, to "
        "store them once through its preflight image",
        base::Join(*keys, ", "));
  }
  const std::string image = updater::ReleaseImages(release).Preflight;
  // Joined by a bare comma, unlike the lists in the messages: keys A and B give a value of A,B.
  const std::string force =
      fmt::format("{}={}", components::kForceKeysVariable, base::Join(*keys, ","));

  if (!docker::Reachable(ctx)) {
    ui::Info("");
    ui::Info("Docker is not running here. Store the dashboard settings once with:");
    // docker run lets -e win over the same name in --env-file, so a force list already in the file
    // does not replace this one. Each piece is quoted by itself to stay one argument.
    ui::Info("  docker run --rm --env-file {} -e {} {}", shellWord(path.string()), shellWord(force),
             shellWord(image));
    ui::Warn(
        "Never set {} on the platform itself; every deploy would then overwrite the dashboard.",
        components::kForceKeysVariable);
    return Ok();
  }

  auto engine = stack::Connect();
  if (!engine) return engine.error();
  auto st = stack::New(*engine, {}, [](std::string_view line) { ui::Faint("  {}", line); });
  stack::Spec spec;
  spec.Name = "zarnu-preflight-config";
  spec.Service = "preflight";
  // Meant to run once and end; the restart policy set below keeps the engine from starting it
  // again when it exits.
  spec.OneShot = true;
  spec.Config.Image = image;
  spec.Config.Env.push_back(force);
  // The engine keeps the last value of a name given twice, so the file's own force list would
  // replace the one this change needs: it is left out.
  for (const auto& key : env->Keys()) {
    if (key == components::kForceKeysVariable) continue;
    spec.Config.Env.push_back(key + "=" + env->Value(key));
  }
  spec.Host.RestartPolicy.Name = "no";
  auto output = st->RunOnce(ctx, spec);
  if (!output) return output.error();
  // Only lines that report forced sections are shown; finding none is not treated as a failure.
  for (const auto& line : base::Split(base::TrimSpace(*output), "\n")) {
    if (line.find("forced sections=") != std::string::npos) ui::Faint("  {}", line);
  }
  ui::Done("Stored {} in the deployment's database", base::Join(*keys, ", "));
  return Ok();
}

}  // namespace zarnu::cmd
