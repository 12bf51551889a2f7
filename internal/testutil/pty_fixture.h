// A pseudo-terminal for the form tests (TEST_DEPS pty_fixture): the code under test gets the
// terminal side (in process, or as the binary's terminal through ZarnuOptions::terminal); the
// test types keys on the other side and collects everything drawn.
//
//   testutil::Pty pty(100);
//   auto running = testutil::StartZarnu({.args = {"setup"}, .terminal = &pty});
//   pty.Type("\r");
//   EXPECT_NE(testutil::StripEscapes(pty.Close()).find("Install Zarnu?"), std::string::npos);
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace zarnu::testutil {

class Pty {
 public:
  // cols sets the terminal's width.
  explicit Pty(int cols = 80);
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  // The terminal side, for the code under test.
  int fd() const { return slave_; }
  // Types keys (they wait in the terminal until they are read).
  void Type(const std::string& keys);
  // Everything drawn so far.
  std::string Output();
  // Closes the terminal side and waits until all drawn output has been collected.
  std::string Close();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// The text without escape sequences.
std::string StripEscapes(const std::string& s);

}  // namespace zarnu::testutil
