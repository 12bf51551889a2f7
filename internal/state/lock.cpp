#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/base/file.h"
#include "internal/settings/settings.h"
#include "internal/state/codec.h"
#include "internal/state/state.h"

namespace zarnu::state {

namespace fs = std::filesystem;

namespace {

// The lock file sits beside zarnu.json, so that the updater's container, which mounts the
// install folder, shares the lock with the commands on the host.
fs::path lockPath(const fs::path& dir) { return dir / "zarnu.lock"; }

#ifdef __linux__
Result<int> openLockFile(const fs::path& dir) {
  fs::path path = lockPath(dir);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("taking the install lock: {}", base::ErrnoError("open", path, errno));
  return fd;
}

// One attempt without waiting: true when taken, false when another holder has it.
Result<bool> tryLock(int fd, const fs::path& dir) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Errorf("taking the install lock: {}", base::ErrnoError("flock", lockPath(dir), errno));
  }
}
#endif

#ifndef __linux__
const Error& notLinux() {
  static const Error err("a Zarnu install runs on Linux only");
  return err;
}
#endif

// Stamps st as written by this tool and replaces the state file with it.
Result<void> write(const fs::path& dir, State& st) {
  st.SchemaVersion = 1;
  st.WrittenBy = settings::Version();
  auto data = detail::Encode(st);
  if (!data) return data.error();
  return base::WriteFileAtomic(Path(dir), *data, 0600);
}

}  // namespace

Lock::Lock(Lock&& other) noexcept
    : dir_(std::move(other.dir_)), fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    dir_ = std::move(other.dir_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Lock::~Lock() { Release(); }

void Lock::Release() {
  if (fd_ < 0) return;
  // Unlock explicitly: a copy of the descriptor in a child process must not keep it held.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<State> Lock::Update(const Change& change) {
  if (fd_ < 0) return Errorf("the install lock of {} is not held", dir_);
  auto st = Load(dir_);
  if (!st) return st.error();
  if (auto r = change(*st); !r) return r.error();
  if (auto r = write(dir_, *st); !r) return r.error();
  return st;
}

Result<Lock> TryAcquire(const fs::path& dir) {
#ifdef __linux__
  auto fd = openLockFile(dir);
  if (!fd) return fd.error();
  Lock lock(dir, *fd);
  auto taken = tryLock(*fd, dir);
  if (!taken) return taken.error();
  if (!*taken) return ErrBusy;
  return lock;
#else
  (void)dir;
  return notLinux();
#endif
}

Result<Lock> Acquire(const Context& ctx, const fs::path& dir, const WaitNotice& waiting) {
#ifdef __linux__
  auto fd = openLockFile(dir);
  if (!fd) return fd.error();
  Lock lock(dir, *fd);
  // flock(2) cannot wait on a context, so poll: quickly at first, for a holder about to let
  // go, then every quarter second for one that runs an upgrade or a database move.
  Duration pause = std::chrono::milliseconds(5);
  // A wait of a second or less goes unmentioned: a change that is about to end.
  const auto tell = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool told = false;
  for (;;) {
    auto taken = tryLock(*fd, dir);
    if (!taken) return taken.error();
    if (*taken) return lock;
    if (waiting && !told && std::chrono::steady_clock::now() > tell) {
      told = true;
      auto st = Load(dir);
      waiting(st ? st->Holder() : "a change");
    }
    if (auto r = ctx.Sleep(pause); !r) {
      return Errorf("waiting for the install lock of {}: {}", dir, r.error());
    }
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(250));
  }
#else
  (void)ctx;
  (void)dir;
  (void)waiting;
  return notLinux();
#endif
}

Result<void> Create(const Context& ctx, const fs::path& dir, State& st) {
  auto lock = Acquire(ctx, dir);
  if (!lock) return lock.error();
  auto exists = base::Exists(Path(dir));
  if (!exists) return exists.error();
  if (*exists) {
    return Error(fmt::format("{} already exists: this folder holds an install already", Path(dir)),
                 base::ErrExist);
  }
  auto r = write(dir, st);
  lock->Release();
  return r;
}

Result<State> Update(const Context& ctx, const fs::path& dir, const Change& change,
                     const WaitNotice& waiting) {
  // A folder without an install gets no lock file of its own from a change that cannot happen.
  auto exists = base::Exists(Path(dir));
  if (!exists) return exists.error();
  if (!*exists) return ErrNotExist;
  auto lock = Acquire(ctx, dir, waiting);
  if (!lock) return lock.error();
  auto st = lock->Update(change);
  lock->Release();
  return st;
}

}  // namespace zarnu::state
