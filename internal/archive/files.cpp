#include "internal/archive/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "internal/archive/archive.h"

namespace zarnu::archive {

namespace fs = std::filesystem;

namespace detail {

namespace {

bool plainOne(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

bool plainName(std::string_view name) { return plainOne(name) && plainOne(PlainName(name)); }

Result<bool> occupied(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::ErrnoError("lstat", path, errno);
}

Result<void> renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
    return base::ErrnoError("rename", from, err);
  // A file system without RENAME_NOREPLACE: a hard link fails as well when to exists.
  if (::link(from.c_str(), to.c_str()) != 0) return base::ErrnoError("link", from, errno);
  if (::unlink(from.c_str()) != 0) return base::ErrnoError("unlink", from, errno);
  return Ok();
}

}  // namespace detail

std::string PlainName(std::string_view name) {
  if (name.ends_with(kEncryptedSuffix)) name.remove_suffix(kEncryptedSuffix.size());
  return std::string(name);
}

std::string FileName(TimePoint t) {
  // Whole seconds, rounded down also before 1970.
  auto secs = std::time_t(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("zarnu-export-{}.tar", buf);
}

Result<uint64_t> FreeBytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return base::ErrnoError("statvfs", dir, errno);
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Result<void> CleanStale(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return Ok();
    return base::ErrnoError("open", dir, errno);
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kTempPrefix)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    std::error_code ec;
    fs::remove_all(dir / name, ec);
    if (ec) return base::ErrnoError("removing", dir / name, ec.value());
  }
  return Ok();
}

Result<fs::path> TempDir(const fs::path& dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path p = dir / fmt::format("{}{}", kTempPrefix, uint32_t(rd()));
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return base::ErrnoError("mkdir", p, errno);
  }
  return Errorf("mkdir {}: no unused name for a temporary folder", dir / kTempPrefix);
}

}  // namespace zarnu::archive
