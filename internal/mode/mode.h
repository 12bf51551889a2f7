// The install-dir marker /etc/zarnu/install-dir, which names the folder of this machine's
// install, and the detection of whether this machine is the server of an install.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/result.h"

namespace zarnu::mode {

// The marker's place on a real system.
inline constexpr const char* kMarkerPath = "/etc/zarnu/install-dir";

// The marker path in use: kMarkerPath unless a test set another.
std::filesystem::path MarkerPath();
// For tests: use path as the marker (an empty path restores kMarkerPath).
void SetMarkerPath(std::filesystem::path path);

// Writes the marker: creates its folder with mode 0755 when it is missing and writes dir
// followed by a newline, in place, with mode 0644. Folder-creation and write errors are
// returned unchanged.
Result<void> Record(const std::filesystem::path& dir);

// Removes the marker; a marker that does not exist is no error. Other removal errors are
// returned unchanged.
Result<void> Forget();

// What the detection found: mode 1 with the install's folder on the server of an install,
// mode 0 with an empty folder anywhere else.
struct Detected {
  int mode = 0;
  std::string dir;
};

// The folder the marker names, one trailing newline dropped; empty when the marker is missing or
// unreadable, or names no absolute folder.
std::string Named();

// Reads the marker, drops one trailing newline and requires an absolute folder; the machine is
// the server of that install when the folder holds zarnu.json. A permission error while
// looking for zarnu.json counts as holding it, so that a user who may not look into the folder
// is told to use root rather than that this is no server. A missing or unreadable marker, or
// one that names no absolute folder, gives mode 0.
Detected Detect();

}  // namespace zarnu::mode
