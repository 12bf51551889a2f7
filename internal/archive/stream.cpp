/*
 * Moves bytes between the archive layers and POSIX descriptors, retrying calls that a signal
 * interrupts; the descriptors are borrowed and not closed here.
 */
#include "internal/archive/stream.h"

#include <unistd.h>

#include <cerrno>

namespace zarnu::archive::detail {

const Error ErrUnexpectedEOF("unexpected EOF");

Result<void> FdWriter::Write(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", path_, errno);
    }
    // write may take less than asked: of 100 bytes with 60 written, the next turn sends 40.
    p += w;
    n -= size_t(w);
  }
  return Ok();
}

Result<size_t> FdReader::Read(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return base::ErrnoError("read", path_, errno);
  }
}

}  // namespace zarnu::archive::detail
