// File-system steps shared by the writer and the reader.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::archive::detail {

// True for a name that stays inside the folder it is joined to, also once ".gz.enc" is taken
// off: not empty, "." or "..", and without "/", "\" or NUL.
bool plainName(std::string_view name);

// True when anything (a dangling link too) is at path; errors other than "missing" are
// returned.
Result<bool> occupied(const std::filesystem::path& path);

// Moves from to to, failing with an error that Is(base::ErrExist) when to exists: the check and
// the move are one step, so a file that appeared meanwhile is never replaced.
Result<void> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zarnu::archive::detail
