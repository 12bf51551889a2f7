/*
 * Runs the line printers and the terminal questions against a captured string stream and, where an
 * answer is needed, a pseudo-terminal. The fixture resets the streams, TERM and Accessible around
 * each test, because all three are process-wide and decide how a question is asked. The tests that
 * answer a question type the keys first and only then call Confirm or Secret, which finds the
 * input waiting. Closing the pty afterwards yields what was drawn, so one run checks both the
 * answer and the screen.
 */
#include "internal/ui/ui.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "internal/testutil/pty_fixture.h"

namespace zarnu::ui {
namespace {

using testutil::Pty;
using testutil::StripEscapes;

// Points the package at a captured output and the given descriptors for one test.
class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* term = std::getenv("TERM");
    // Copied into a string at once, because the pointer from getenv need not survive the setenv
    // that follows.
    if (term) savedTerm_ = term;
    ::setenv("TERM", "xterm", 1);
    Accessible = false;
    // Tests start without a terminal; those that need one call use again with a pty's descriptor.
    use(-1);
  }
  // The default streams come back first: the current ones point at out_, which dies with the
  // fixture. An unset TERM is unset again rather than left empty.
  void TearDown() override {
    SetStreams(Streams{});
    Accessible = false;
    if (savedTerm_) {
      ::setenv("TERM", savedTerm_->c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }
  // fd -1: no terminal (a pipe's read end for input, out_fd a pipe).
  void use(int fd) {
    if (fd < 0) {
      ASSERT_EQ(::pipe(pipe_), 0);
      SetStreams(Streams{&out_, pipe_[0], pipe_[1], pipe_[1]});
    } else {
      SetStreams(Streams{&out_, fd, fd, fd});
    }
  }
  std::ostringstream out_;
  int pipe_[2] = {-1, -1};
  std::optional<std::string> savedTerm_;
};

// Heading and Faint wrap the whole line in their style, while Done and Warn reset it right after
// the mark, so the message itself stays plain.
TEST_F(UITest, PrintersWriteTheirEscapeSequencesOffATerminal) {
  Heading("Zarnu {}", "0.1.2");
  Done("Applied {} changes", 3);
  Warn("a warning");
  Faint("  pulling {}", "img");
  Info("plain {}", "line");
  EXPECT_EQ(out_.str(),
            "\x1b[1mZarnu 0.1.2\x1b[0m\n"
            "\x1b[32m✓ \x1b[0mApplied 3 changes\n"
            "\x1b[33m! \x1b[0ma warning\n"
            "\x1b[2m  pulling img\x1b[0m\n"
            "plain line\n");
}

TEST_F(UITest, InteractiveNeedsTerminalsOnInputAndOutput) {
  EXPECT_FALSE(Interactive());
  Pty pty;
  use(pty.fd());
  EXPECT_TRUE(Interactive());
  // Input is still the pty but output is the pipe made in SetUp, so a terminal on one side alone
  // is not enough.
  SetStreams(Streams{&out_, pty.fd(), pipe_[1], pty.fd()});
  EXPECT_FALSE(Interactive());
}

TEST_F(UITest, NothingIsAskedWithoutATerminal) {
  auto yes = Confirm(Context::Background(), "Go ahead?", "", true);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);

  // The padded title shows that the message is built from the trimmed title.
  auto no = Confirm(Context::Background(), "  Go ahead? \n", "", false);
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().message(), "Go ahead? Pass --yes to go ahead without a terminal");

  auto secret = Secret(Context::Background(), "API token", "");
  ASSERT_FALSE(secret.ok());
  EXPECT_TRUE(secret.error().Is(ErrNoTerminal));
  EXPECT_EQ(secret.error().message(), "this needs an answer and there is no terminal to ask on");

  std::string v;
  // The ui:: prefix is needed: inside a fixture, a bare Run would find the member function of
  // testing::Test.
  auto r = ui::Run(Context::Background(), {Group{{Input{"Domain", "", &v}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNoTerminal));
}

TEST_F(UITest, ConfirmStartsAtNo) {
  struct Case {
    std::string name, keys;
    bool want;
  };
  // Every row starts at No, and each l or arrow key flips the choice: "ll" goes No, Yes, No, and
  // Enter then answers false.
  std::vector<Case> cases = {
      {"enter keeps no", "\r", false},
      {"y then enter", "y\r", true},
      {"left arrow toggles", "\x1b[D\r", true},
      {"toggle twice", "ll\r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    use(pty.fd());
    pty.Type(c.keys);
    auto r =
        Confirm(Context::Background(), "Apply these changes?", "Two containers change.", false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
    std::string shown = StripEscapes(pty.Close());
    EXPECT_NE(shown.find("Apply these changes?"), std::string::npos);
    EXPECT_NE(shown.find("Two containers change."), std::string::npos);
    EXPECT_NE(shown.find(" Yes    No "), std::string::npos);
  }
}

TEST_F(UITest, SecretRefusesABlankAnswerAndTrimsTheRest) {
  Pty pty;
  use(pty.fd());
  // Two answers are queued. The three spaces are blank once trimmed, so the form refuses them and
  // stays open; the second answer comes back as s3cret.
  pty.Type("   \r  s3cret  \r");
  auto r = Secret(Context::Background(), "Cloudflare API token", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Reveal(), "s3cret");
  std::string shown = StripEscapes(pty.Close());
  EXPECT_NE(shown.find("* enter a value"), std::string::npos);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << "the answer must be masked";
  EXPECT_NE(shown.find("••••••"), std::string::npos);
}

TEST_F(UITest, DumbTerminalAsksPlainPrompts) {
  ::setenv("TERM", "dumb", 1);
  Pty pty;
  use(pty.fd());
  pty.Type("yes\n");
  auto r = Confirm(Context::Background(), "Go ahead?", "", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  std::string shown = pty.Close();
  // Looked for in the raw output, since stripping the escapes first would make this check pass for
  // a drawn form too.
  EXPECT_EQ(shown.find("\x1b["), std::string::npos) << shown;
  EXPECT_NE(StripEscapes(shown).find("Go ahead?\nYes or No? (Enter keeps No): "), std::string::npos)
      << StripEscapes(shown);
}

TEST_F(UITest, AccessibleFlagAsksPlainPrompts) {
  // TERM is still xterm here, so the flag alone selects the plain prompts; the empty line then
  // keeps No.
  Accessible = true;
  Pty pty;
  use(pty.fd());
  pty.Type("\n");
  auto r = Confirm(Context::Background(), "Go ahead?", "", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(pty.Close().find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace zarnu::ui
