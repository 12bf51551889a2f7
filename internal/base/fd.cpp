/*
 * Closes and moves descriptors so that one Fd at a time closes each, and wraps the two ends of a
 * new pipe.
 */
#include "internal/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace zarnu::base {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before close runs, so even a failed close is not tried again.
  return ::close(std::exchange(fd_, -1));
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return ErrnoError("pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace zarnu::base
