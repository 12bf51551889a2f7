/*
 * Opens a pseudo-terminal and collects what is written to its terminal side. A thread reads the
 * master into out_ under mu_ from construction on, so a writer does not stall on a full buffer.
 * Close shuts the terminal side, which is what ends that thread, then joins it.
 */
#include "internal/testutil/pty_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zarnu::testutil {

Pty::Pty(int cols) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master_, 0);
  EXPECT_EQ(::grantpt(master_), 0);
  EXPECT_EQ(::unlockpt(master_), 0);
  slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave_, 0);
  // Raw from the start, so that keys typed before the form reads them are not interpreted by
  // the line discipline (erase, interrupt).
  struct termios t;
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  // cfmakeraw turned output processing off; with it back, "\n" arrives as "\r\n", and StripEscapes
  // drops the '\r'.
  t.c_oflag |= OPOST | ONLCR;
  ::tcsetattr(slave_, TCSANOW, &t);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = 40;
  ::ioctl(slave_, TIOCSWINSZ, &ws);
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux the read fails once every descriptor of the terminal side is closed, so Close
      // waits for other holders too.
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  });
}

Pty::~Pty() {
  Close();
  if (master_ >= 0) ::close(master_);
}

void Pty::Type(const std::string& keys) {
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

std::string Pty::Output() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Pty::Close() {
  if (slave_ >= 0) {
    ::close(slave_);
    // Makes a second Close, such as the destructor's, harmless.
    slave_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return Output();
}

std::string StripEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Stops on the sequence's final byte, which the loop's ++i then skips: "\x1b[31mA" gives
      // "A".
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    if (s[i] == '\r') continue;
    out += s[i];
  }
  return out;
}

}  // namespace zarnu::testutil
