// The tables and helpers that several command files share.
#include <re2/re2.h>

#include <cmath>

#include "cmd/zarnu/commands.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace zarnu::cmd {

// Holds fixed tables and small checks and formatters for the commands. The tables and the host
// pattern are function-local statics, built on first use and returned by const reference, so
// callers share one copy that lasts until the program ends. Input checks report bad text through
// Result.
const std::map<std::string, std::string>& sqldHosts() {
  static const std::map<std::string, std::string> hosts = {
      {"app.sqld", "zarnu-sqld"},
      {"mastra.sqld", "zarnu-sqld"},
      {"resend.sqld", "zarnu-sqld"},
      {"sqld-resend", "zarnu-sqld-resend"},
  };
  return hosts;
}

const std::map<int, std::string>& stepLabels() {
  static const std::map<int, std::string> labels = {
      {1, "Pulling the images"},
      {2, "Running preflight"},
      {3, "Switching releases"},
      {4, "Waiting for the app to answer"},
      {5, "Restoring the previous release"},
      {6, "Putting the app in maintenance and snapshotting the database"},
  };
  return labels;
}

// A label has 1 to 63 characters (1 + up to 61 + 1) and neither starts nor ends with a hyphen. The
// last group must occur at least once, so "localhost" fails and "mail.example.com" passes.
const re2::RE2& hostPattern() {
  static const re2::RE2 pattern(
      R"(^(?i)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$)");
  return pattern;
}

// Empty text is accepted, so a caller that requires a host must check for that itself.
Result<void> validHost(std::string_view text) {
  if (text.empty()) return Ok();
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), hostPattern())) {
    return Errorf("enter a host name such as mail.example.com, without https:// in front");
  }
  return Ok();
}

// A repeated key keeps its first place in keys and takes its last value: A=1, B=2, A=3 gives the
// order A, B with A set to 3. One bad argument fails the whole call.
Result<EnvPairs> parseEnvPairs(const std::vector<std::string>& args) {
  EnvPairs out;
  for (const auto& arg : args) {
    // The first '=' splits, so B==2 has the value "=2". The key is trimmed but the value is not.
    auto eq = arg.find('=');
    std::string key(eq == std::string::npos ? "" : base::TrimSpace(arg.substr(0, eq)));
    // A key that an env file cannot hold, or a value with a line break, would corrupt the file
    // it is written to.
    bool bad = eq == std::string::npos || key.empty() || key[0] == '#' ||
               key.find_first_of(" \t\r\n\v\f") != std::string::npos ||
               arg.find_first_of("\r\n", eq) != std::string::npos;
    if (bad) return Errorf("{} is not KEY=VALUE", base::Quote(arg));
    if (!out.values.count(key)) out.keys.push_back(key);
    out.values[key] = arg.substr(eq + 1);
  }
  return out;
}

// The unit is chosen before rounding, so 1048575 prints as "1024.0 KB" and not "1.0 MB". Negative
// numbers are printed in bytes.
std::string humanSize(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

// Only an existing file gets the hint about --out; other errors pass through unchanged.
Result<void> writeNew(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto r = base::CreateExclusive(path, data, mode);
  if (!r && r.error().Is(base::ErrExist)) {
    return Errorf("{} already exists; pick another name with --out", path);
  }
  return r;
}

}  // namespace zarnu::cmd
