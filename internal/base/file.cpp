/*
 * Reads and writes whole files through raw system calls, turning each failure into an error that
 * names the step and the path. Descriptors sit in an Fd, so early returns close them. The two
 * durable writers share an order: open, set the mode, write, sync the file, close, then sync the
 * folder, with a rename before that last step when a file is replaced. Their fail helpers remove
 * what was half written.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace zarnu::base {

namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than offered, so the view drops what was taken: of 10 bytes with 4
// written, the next call offers 6. Empty data makes no call.
Result<void> writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte moved, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A bare name such as "zarnu.json" has an empty parent, which open would reject; its folder is
// ".".
fs::path parentOf(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> SyncDir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("sync", dir, errno);
  return Ok();
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // The error is built from errno before fail runs, so unlink cannot overwrite the reason.
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return e;
  };
  // The temporary file lies beside path because rename cannot cross file systems. O_NOFOLLOW
  // refuses a symbolic link at that name.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return ErrnoError("open", tmp, errno);
  // A stale temporary file keeps its old mode through O_CREAT; set it again.
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod", tmp, errno));
  if (auto r = writeAll(fd.get(), data, tmp); !r) return fail(r.error());
  // The data must reach the disk before the rename; otherwise a power cut could leave the new name
  // on incomplete contents.
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("sync", tmp, errno));
  // Closed by hand because the destructor would drop the error.
  if (fd.Close() != 0) return fail(ErrnoError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename", tmp, errno));
  return SyncDir(parentOf(path));
}

Result<void> CreateExclusive(const fs::path& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // This returns without fail: on EEXIST the file belongs to someone else, and unlink would delete
  // it.
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(path.c_str());
    return e;
  };
  // The umask narrows the mode open gives; a public key must come out 0644 even under 077.
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod", path, errno));
  if (auto r = writeAll(fd.get(), data, path); !r) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("sync", path, errno));
  if (fd.Close() != 0) return fail(ErrnoError("close", path, errno));
  return SyncDir(parentOf(path));
}

// There is no chmod here, so an existing file keeps its mode and the umask narrows that of a new
// one. Nothing is synced.
Result<void> WriteFile(const fs::path& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  if (auto r = writeAll(fd.get(), data, path); !r) return r;
  if (fd.Close() != 0) return ErrnoError("close", path, errno);
  return Ok();
}

Result<void> MakeDirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  // Parents come first, since mkdir makes one level. The comparison ends the recursion at the
  // root, whose parent is itself.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto r = MakeDirs(path.parent_path(), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Reached for "a/b/", for example: its parent path is "a/b", so the recursive call has already
    // made the folder.
    if (errno == EEXIST) return Ok();
    return ErrnoError("mkdir", path, errno);
  }
  // The umask must not narrow the mode of a folder made here.
  if (::chmod(path.c_str(), mode) != 0) return ErrnoError("chmod", path, errno);
  return Ok();
}

Result<bool> Exists(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that an earlier part of the path is not a folder, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return ErrnoError("stat", path, errno);
}

}  // namespace zarnu::base
