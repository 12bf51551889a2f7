/*
 * Checks on real descriptors that ownership moves, that the last holder closes, and that pipe
 * flags reach both ends. Whether a number is still open is asked of the kernel, not of the Fd.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarnu::base {
namespace {

// fcntl fails with EBADF when the number is not open; errno is read only after a -1, since a stale
// value would mean nothing.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, OneOwnerClosesItOnce) {
  const int raw = openNull();
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(b.get(), -1);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  // c held raw last and closed it at the end of the block; a and b held -1 and closed nothing.
  EXPECT_FALSE(isOpen(raw));

  // A move over a held descriptor closes that one.
  const int first = openNull(), second = openNull();
  Fd held(first);
  held = Fd(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(held.get(), second);

  // Close reports close's result and leaves nothing to close again.
  EXPECT_EQ(held.Close(), 0);
  EXPECT_EQ(held.get(), -1);
  EXPECT_FALSE(isOpen(second));
  EXPECT_EQ(held.Close(), 0);
}

TEST(Fd, ReleaseHandsItOver) {
  const int raw = openNull();
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_EQ(fd.Release(), raw);
    EXPECT_EQ(fd.get(), -1);
  }
  // The destructor ran on -1, so raw is still open and the test has to close it.
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(MakePipe, JoinsItsEndsWithTheFlags) {
  auto p = MakePipe(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(p) << p.error().message();
  for (int fd : {p->read.get(), p->write.get()}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  }
  ASSERT_EQ(::write(p->write.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(p->read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // Once the write end is gone, the reader sees the end.
  p->write.Close();
  // With a writer still open, O_NONBLOCK would make this read return -1 with EAGAIN instead of 0.
  EXPECT_EQ(::read(p->read.get(), &c, 1), 0);
}

}  // namespace
}  // namespace zarnu::base
