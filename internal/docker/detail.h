// The installer's and the ping's parts, for this package and its tests only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/http.h"

namespace zarnu::docker {

// The largest signing key the installer takes.
inline constexpr size_t kMaxKeySize = 1 << 20;

// What the installer needs of /etc/os-release.
struct OSRelease {
  std::string id;        // ID, as it stands ("debian", "ubuntu", …)
  std::string codename;  // UBUNTU_CODENAME on Ubuntu when it is set, else VERSION_CODENAME
};

// Reads an os-release file: KEY=VALUE lines split at the first "=" (a line without one is
// skipped, a final "\r" dropped), the key as it stands, the value without the " and ' characters
// at both ends; a later line with the same key wins. A file that cannot be opened fails with the
// reason; a failure while reading fails with the reason and carries what the lines before it
// gave (as an OSRelease detail).
Result<OSRelease> readOSRelease(const std::filesystem::path& path);

// Runs program with args, the process's environment plus DEBIAN_FRONTEND=noninteractive and
// standard input from /dev/null, and returns its standard output and standard error together.
// A program that cannot start or exits non-zero fails with
// "<program> <args joined by blanks>: <cause>\n<output trimmed of white space>"; the cause (and
// its base::ExitError with the whole output) stays reachable.
Result<std::string> run(const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args);

// GETs address (no time limit of its own beyond the caller's context, no User-Agent of the
// tool's) and writes the body to path with mode 0644. A status other than 200 fails with
// "GET <address>: HTTP <status>", a body above kMaxKeySize with http::ErrBodyTooLarge; path is
// written only after the whole body has arrived.
Result<void> download(const Context& ctx, const std::string& address,
                      const std::filesystem::path& path);

}  // namespace zarnu::docker
