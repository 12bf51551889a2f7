/*
 * Turns command-line arguments into key and value pairs, byte counts into readable text, and data
 * into new files or stream output. The functions share no state and do not call one another. Those
 * that can fail return errors worded for the person at the command line.
 */
#include "cmd/zarnu/shared/helpers.h"

#include <ostream>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace zarnu::cmd {

Result<EnvPairs> parseEnvPairs(const std::vector<std::string>& args) {
  EnvPairs out;
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    // Only the first "=" separates, so "A=b=c" gives the key A and the value "b=c".
    std::string key(eq == std::string::npos ? "" : base::TrimSpace(arg.substr(0, eq)));
    // A key that an env file cannot hold, or a value with a line break, would corrupt the file
    // it is written to.
    bool bad = eq == std::string::npos || key.empty() || key[0] == '#' ||
               key.find_first_of(" \t\r\n\v\f") != std::string::npos ||
               arg.find_first_of("\r\n", eq) != std::string::npos;
    if (bad) return Errorf("{} is not KEY=VALUE", base::Quote(arg));
    // Tested before the assignment below, which would itself add the key to the map.
    if (!out.values.count(key)) out.keys.push_back(key);
    out.values[key] = arg.substr(eq + 1);
  }
  return out;
}

std::string humanSize(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

Result<void> writeNew(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto r = base::CreateExclusive(path, data, mode);
  if (!r && r.error().Is(base::ErrExist)) {
    return Errorf("{} already exists; pick another name with --out", path);
  }
  return r;
}

Result<void> writeOutput(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // Checked after the flush, since a buffered write may fail only then.
  if (!out) return Error("writing to standard output failed");
  return Ok();
}

}  // namespace zarnu::cmd
