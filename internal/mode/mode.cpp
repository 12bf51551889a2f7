/*
 * Keeps a one-line file that names an install folder and derives from it whether this machine is
 * the server. Record writes that file and Forget removes it, while Detect reads it through Named
 * and then looks for the state file in the folder. They all take the location from MarkerPath,
 * whose override is one value for the whole process.
 */
#include "internal/mode/mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace zarnu::mode {

namespace fs = std::filesystem;

namespace {
fs::path& markerOverride() {
  static fs::path path;
  return path;
}
}  // namespace

fs::path MarkerPath() {
  const fs::path& p = markerOverride();
  return p.empty() ? fs::path(kMarkerPath) : p;
}

void SetMarkerPath(fs::path path) { markerOverride() = std::move(path); }

Result<void> Record(const fs::path& dir) {
  fs::path marker = MarkerPath();
  fs::path folder = marker.parent_path();
  struct stat st;
  // Must be asked before MakeDirs, after which the folder exists either way; the mode of a folder
  // that was already there is left alone.
  bool existed = ::stat(folder.c_str(), &st) == 0;
  if (auto r = base::MakeDirs(folder, 0755); !r) return r.error();
  // The modes are set again because the umask narrows them, and every user must be able to
  // read the marker to tell that this machine is a server.
  if (!existed && ::chmod(folder.c_str(), 0755) != 0) {
    return base::ErrnoError("chmod", folder, errno);
  }
  if (auto r = base::WriteFile(marker, dir.native() + "\n", 0644); !r) return r.error();
  if (::chmod(marker.c_str(), 0644) != 0) return base::ErrnoError("chmod", marker, errno);
  return Ok();
}

Result<void> Forget() {
  fs::path marker = MarkerPath();
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove", marker, errno);
  }
  return Ok();
}

std::string Named() {
  auto text = base::ReadFile(MarkerPath());
  if (!text) return {};
  std::string dir = *text;
  if (!dir.empty() && dir.back() == '\n') dir.pop_back();
  // Only one newline was dropped above, so "/a\n" gives "/a" while "/a\n\n" still holds one and is
  // refused.
  if (dir.empty() || dir.front() != '/' || dir.find('\n') != std::string::npos) return {};
  return dir;
}

Detected Detect() {
  const std::string dir = Named();
  if (dir.empty()) return {};
  struct stat st;
  fs::path state = fs::path(dir) / "zarnu.json";
  // errno is looked at only when stat failed, so it belongs to this call.
  if (::stat(state.c_str(), &st) == 0 || errno == EACCES) return {1, dir};
  return {};
}

}  // namespace zarnu::mode
