#include "internal/archive/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/log.h"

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

namespace {

constexpr std::string_view kArchivePrefix = "zarnu-export-";
constexpr std::string_view kPartialArchiveSuffix = ".tar.partial";

// What a run of this package leaves in a folder it works in when it is killed.
bool leftover(std::string_view name) {
  return name.starts_with(kTempPrefix) ||
         (name.starts_with(kArchivePrefix) && name.ends_with(kPartialArchiveSuffix));
}

const base::Logger& archiveLog() {
  static const base::Logger log("[archive] ");
  return log;
}

}  // namespace

Result<void> CleanStale(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return Ok();
    return base::ErrnoError("open", dir, errno);
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (leftover(name)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    const fs::path p = dir / name;
    // The writer's lock marks what a running process still works in: only what no process
    // holds goes. Held while removing, so that a writer that made it meanwhile sees it gone.
    base::Fd held(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (held.get() < 0) {
      if (errno == ENOENT) continue;
      // A link was never made by a writer, which locks what it makes.
      if (errno != ELOOP) return base::ErrnoError("open", p, errno);
    } else if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      return base::ErrnoError("lock", p, errno);
    }
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return base::ErrnoError("removing", p, ec.value());
  }
  return Ok();
}

Result<TempFolder> TempDir(const fs::path& dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path p = dir / fmt::format("{}{}", kTempPrefix, uint32_t(rd()));
    if (::mkdir(p.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return base::ErrnoError("mkdir", p, errno);
    }
    base::Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      // A sweep of another run took it before it was locked: another name.
      if (errno == ENOENT) continue;
      return base::ErrnoError("open", p, errno);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A sweep holds it to remove it.
      if (errno == EWOULDBLOCK) continue;
      return base::ErrnoError("lock", p, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat", p, errno);
    // Removed by a sweep before it was locked.
    if (st.st_nlink == 0) continue;
    return TempFolder(std::move(p), std::move(fd));
  }
  return Errorf("mkdir {}: no unused name for a temporary folder", dir / kTempPrefix);
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFolder::~TempFolder() { (void)Remove(); }

Result<void> TempFolder::Remove() {
  if (path_.empty()) return Ok();
  const fs::path p = std::exchange(path_, {});
  std::error_code ec;
  fs::remove_all(p, ec);
  // Unlocked only once removed: a sweep never sees it half gone.
  fd_.Close();
  if (!ec) return Ok();
  archiveLog().Printf("{} is left: {}; remove it with sudo rm -rf {}", p, ec.message(), p);
  return base::ErrnoError("removing", p, ec.value());
}

}  // namespace zarnu::archive
