// Files of the install: whole-file reads, atomic replacement and exclusive creation.
#pragma once

#include <fmt/core.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/base/result.h"

namespace zarnu::base {

// The whole file. A missing file fails with an error that Is(ErrNotExist).
Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces path with data so that a reader sees the old or the new file, never a part of
// either, also across a power cut: writes "<path>.tmp" (created or truncated, its mode set to
// mode again so that a stale temporary file cannot widen it), syncs it, renames it over path
// and syncs the folder. On failure the temporary file is removed and path is untouched.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates path with data and exactly the given mode (whatever the umask), failing with an error
// that Is(ErrExist) when it exists already. The file is synced before it is closed; a failed
// write removes it again.
Result<void> CreateExclusive(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Writes path in place (truncating it), with mode for a new file. For files that are not
// records of the install (the marker, unit files, package sources).
Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates path and its missing parents with exactly mode (whatever the umask); an existing
// folder is fine and keeps its mode.
Result<void> MakeDirs(const std::filesystem::path& path, mode_t mode);

// True when path exists (follows symbolic links); errors other than "missing" are returned.
Result<bool> Exists(const std::filesystem::path& path);

// Syncs the folder that holds an entry just created, renamed or removed.
Result<void> SyncDir(const std::filesystem::path& dir);

}  // namespace zarnu::base

// Paths format as their native text.
template <>
struct fmt::formatter<std::filesystem::path> : fmt::formatter<std::string_view> {
  auto format(const std::filesystem::path& p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.native(), ctx);
  }
};
