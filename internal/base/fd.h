// A file descriptor with one owner.
#pragma once

#include <utility>

#include "internal/base/result.h"

namespace zarnu::base {

// An open descriptor that one owner holds: closed when the owner goes, moved but never copied.
// An Fd of -1 (the default) holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  // Closes the descriptor held before.
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)Close(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the caller closes it. Holds none after.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes it now and returns what close returned (0, or -1 with errno set): the last error
  // that a written file reports. Holds none after; 0 when it held none.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe, made with pipe2 and flags (O_CLOEXEC, O_NONBLOCK); fails with "pipe: <reason>".
Result<Pipe> MakePipe(int flags);

}  // namespace zarnu::base
