/*
 * Runs whole forms through RunForm and compares the answers, the returned error and the text
 * shown. The AccessibleForm tests go through Piped, which feeds prepared lines in by one pipe and
 * collects the prompts from another. The DrawnForm tests type raw key bytes into a pseudo-terminal
 * before the form starts, so the form finds its keys already waiting. The fields hold pointers to
 * the test's variables, which is how the answers come back and why those variables must outlive
 * the groups.
 */
#include "internal/ui/form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "internal/testutil/pty_fixture.h"

namespace zarnu::ui {
namespace {

using testutil::Pty;
using testutil::StripEscapes;

Result<void> notEmpty(const std::string& v) {
  if (v.empty()) return Errorf("enter a host name");
  return Ok();
}

// Runs groups in accessible mode with answers piped in; returns the prompts written.
struct Piped {
  // Needs a fresh Piped for a clean transcript, since shown is appended to and never cleared. It
  // returns the form's result unchecked, so a test can expect a failure.
  Result<void> run(std::vector<Group>& groups, const std::string& answers) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // All answers are written before anyone reads them, so they must fit in the pipe's buffer or
    // this write would block. Closing the write end afterwards makes the form see the end of input
    // once the lines run out.
    EXPECT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    ::close(in[1]);
    // Prompts are drained while the form runs; otherwise a long transcript could fill the pipe and
    // block the form.
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
    });
    FormOptions options;
    options.in_fd = in[0];
    options.out_fd = out[1];
    options.accessible = true;
    Result<void> r = RunForm(Context::Background(), groups, options);
    ::close(out[1]);
    // The reader stops when read returns 0, which needs the write end closed first; joining before
    // that close would hang. After the join, shown can be read without a lock.
    reader.join();
    ::close(in[0]);
    ::close(out[0]);
    return r;
  }
  std::string shown;
};

// The setup-like form: text with validation and a starting value, a choice that decides whether
// the next group shows, a multiple choice with preselection, a hidden input and a yes/no.
struct Answers {
  std::string domain;
  // The owner and database start filled, so an empty answer keeps them, while the empty domain has
  // to be typed to pass notEmpty.
  std::string owner = "owner@example.com";
  std::string database = "sqld";
  std::string url;
  std::string token;
  std::vector<std::string> components;
  bool google = false;
};

// The groups keep pointers into a, and the hide condition captures it by reference, so a must stay
// in place while they are in use. The condition is evaluated during the run: choosing "remote" in
// the second group makes the third one appear.
std::vector<Group> setupLike(Answers& a) {
  return {
      Group{{Input{"Domain", "The hostname people open.", &a.domain, false, notEmpty},
             Input{"Owner email", "", &a.owner}}},
      Group{{Select{"Database",
                    "",
                    {{"sqld on this server", "sqld"}, {"A libSQL database elsewhere", "remote"}},
                    &a.database}}},
      Group{
          {Input{"App database URL", "", &a.url}, Input{"App database token", "", &a.token, true}},
          [&a] { return a.database != "remote"; }},
      Group{{MultiSelect{"Components",
                         "Add or remove any of them later.",
                         {{"Updater", "updater", true},
                          {"Workers", "worker", false},
                          {"Object storage", "objstore", true}},
                         &a.components}}},
      Group{
          {Note{"Almost done", "Zarnu starts next."}, YesNo{"Google sign-in now?", "", &a.google}}},
  };
}

// The ten lines answer eight questions, because the empty domain and the choice 3 are each refused
// and asked again. A refusal message follows the prompt on the same line, as piped input is not
// echoed. "2, 3" replaces the preselection: Updater was marked but is left out of the result.
TEST(AccessibleForm, AsksEveryVisibleQuestionInOrder) {
  Answers a;
  auto groups = setupLike(a);
  Piped p;
  auto r = p.run(groups,
                 "\n"                     // Domain refused while empty
                 "mail.example.com\n"     // Domain
                 "\n"                     // Owner keeps its value
                 "3\n2\n"                 // Database: 3 is out of range, then remote
                 "libsql://db.example\n"  // URL
                 "tok\n"                  // token
                 "2, 3\n"                 // Components
                 "y\n");                  // Google
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(a.domain, "mail.example.com");
  EXPECT_EQ(a.owner, "owner@example.com");
  EXPECT_EQ(a.database, "remote");
  EXPECT_EQ(a.url, "libsql://db.example");
  EXPECT_EQ(a.token, "tok");
  EXPECT_EQ(a.components, (std::vector<std::string>{"worker", "objstore"}));
  EXPECT_TRUE(a.google);
  EXPECT_EQ(p.shown,
            "Domain\nThe hostname people open.\nAnswer: enter a host name\nAnswer: \n"
            "Owner email\nAnswer (Enter keeps \"owner@example.com\"): \n"
            "Database\n  1. sqld on this server\n  2. A libSQL database elsewhere\n"
            "Choose 1 to 2 (Enter keeps 1): enter a number from 1 to 2\n"
            "Choose 1 to 2 (Enter keeps 1): \n"
            "App database URL\nAnswer: \n"
            "App database token\nAnswer: \n"
            "Components\nAdd or remove any of them later.\n"
            "  1. [x] Updater\n  2. [ ] Workers\n  3. [x] Object storage\n"
            "Choose numbers separated by commas, or none (Enter keeps the ones marked x): \n"
            "Almost done\nZarnu starts next.\n\n"
            "Google sign-in now?\nYes or No? (Enter keeps No): \n");
}

// Five lines serve five questions: the domain, two empty lines keeping owner and database, "none"
// for the components, and an empty line keeping No. Since the database stays "sqld", the URL group
// takes no line and a.url keeps its value. "none" clears both preselected components, unlike an
// empty line, which would keep them.
TEST(AccessibleForm, HidesAGroupByTheAnswersBeforeIt) {
  Answers a;
  a.url = "kept";
  auto groups = setupLike(a);
  Piped p;
  auto r = p.run(groups, "mail.example.com\n\n\nnone\n\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(a.database, "sqld");
  EXPECT_EQ(a.url, "kept");
  EXPECT_TRUE(a.components.empty());
  EXPECT_FALSE(a.google);
  EXPECT_EQ(p.shown.find("App database URL"), std::string::npos);
}

// The owner has a starting value, yet the end of input is not taken as Enter: the form fails and
// names the unanswered question. The domain answered earlier stays written.
TEST(AccessibleForm, EndOfInputIsAnError) {
  Answers a;
  auto groups = setupLike(a);
  Piped p;
  auto r = p.run(groups, "mail.example.com\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the input ended before \"Owner email\" was answered");
  EXPECT_EQ(a.domain, "mail.example.com");
}

// The first empty line is used up by the button. The plain note reads nothing, so "abc" reaches
// the Client ID.
TEST(AccessibleForm, ANoteWithAButtonWaitsForEnter) {
  std::string id;
  std::vector<Group> groups{Group{{Note{"1. Branding", "Open the page.", "Next"}}},
                            Group{{Note{"Plain", "No button."}, Input{"Client ID", "", &id}}}};
  Piped p;
  auto r = p.run(groups, "\nabc\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(id, "abc");
  EXPECT_EQ(p.shown,
            "1. Branding\nOpen the page.\nNext (press Enter): \n"
            "Plain\nNo button.\n\n"
            "Client ID\nAnswer: \n");
}

// The first carriage return presses the button; the rest goes to the input in the next group.
TEST(DrawnForm, ANoteShowsItsButton) {
  std::string id;
  std::vector<Group> groups{Group{{Note{"1. Branding", "Open the page.", "Next"}}},
                            Group{{Input{"Client ID", "", &id}}}};
  Pty pty;
  pty.Type("\rabc\r");
  FormOptions options{pty.fd(), pty.fd()};
  ASSERT_TRUE(RunForm(Context::Background(), groups, options).ok());
  EXPECT_EQ(id, "abc");
  EXPECT_NE(StripEscapes(pty.Close()).find("  Next "), std::string::npos);
}

// The keys are consumed in field order, so one key too many or too few shifts every later answer.
// Two deletes turn "mail.exampel" into "mail.examp", and "le.com" completes it. In the components,
// space unticks Updater, j moves down, space ticks Workers, the arrow moves down and x unticks
// Object storage, which leaves just "worker".
TEST(DrawnForm, AnswersThroughKeys) {
  Answers a;
  auto groups = setupLike(a);
  Pty pty(60);
  pty.Type(
      "\r"  // Domain refused while empty
      "mail.exampel\x7f\x7f"
      "le.com\r"       // typed with a correction
      "\x15x@y.z\r"    // Owner: cleared, typed anew
      "\x1b[B\r"       // Database: down to remote
      "libsql://db\r"  // URL
      "tok\r"          // hidden token
      " j \x1b[Bx\r"   // Components: untoggle updater, toggle worker, untoggle objstore
      "\r"             // the note
      "y\r");          // Google
  FormOptions options;
  options.in_fd = pty.fd();
  options.out_fd = pty.fd();
  auto r = RunForm(Context::Background(), groups, options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(a.domain, "mail.example.com");
  EXPECT_EQ(a.owner, "x@y.z");
  EXPECT_EQ(a.database, "remote");
  EXPECT_EQ(a.url, "libsql://db");
  EXPECT_EQ(a.token, "tok");
  EXPECT_EQ(a.components, (std::vector<std::string>{"worker"}));
  EXPECT_TRUE(a.google);
  std::string shown = StripEscapes(pty.Close());
  EXPECT_NE(shown.find("* enter a host name"), std::string::npos);
  // The three typed characters of the token must appear as three bullets, and the plain text must
  // not follow the prompt.
  EXPECT_NE(shown.find("> •••"), std::string::npos);
  EXPECT_EQ(shown.find("> tok"), std::string::npos);
}

// Typing 1 makes the first value "a1" and Enter moves on. Shift-Tab returns to it with the text
// kept, and 2 is added at the end, giving "a12". Two more Enters pass both fields, leaving "b"
// untouched.
TEST(DrawnForm, ShiftTabGoesBackAField) {
  std::string first = "a", second = "b";
  std::vector<Group> groups{Group{{Input{"First", "", &first}, Input{"Second", "", &second}}}};
  Pty pty;
  pty.Type("1\r\x1b[Z2\r\r");
  FormOptions options{pty.fd(), pty.fd()};
  ASSERT_TRUE(RunForm(Context::Background(), groups, options).ok());
  EXPECT_EQ(first, "a12");
  EXPECT_EQ(second, "b");
}

// Text typed into an unfinished field is dropped: v stays empty although "abc" came before Ctrl-C.
TEST(DrawnForm, CtrlCAborts) {
  std::string v;
  std::vector<Group> groups{Group{{Input{"Domain", "", &v}}}};
  Pty pty;
  pty.Type("abc\x03");
  FormOptions options{pty.fd(), pty.fd()};
  auto r = RunForm(Context::Background(), groups, options);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrAborted));
  EXPECT_EQ(v, "");
}

// No key is typed, so the cancelled context is what ends the wait. The delay gives the form time
// to start waiting before the other thread cancels.
TEST(DrawnForm, ADoneContextEndsTheForm) {
  std::string v;
  std::vector<Group> groups{Group{{Input{"Domain", "", &v}}}};
  Pty pty;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  FormOptions options{pty.fd(), pty.fd()};
  auto r = RunForm(ctx, groups, options);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

TEST(DrawnForm, RestoresTheTerminal) {
  std::string v;
  std::vector<Group> groups{Group{{Input{"Domain", "", &v}}}};
  Pty pty;
  struct termios before, after;
  ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
  // Echo and line mode are switched on first, so finding them on afterwards proves that the form
  // put them back, whatever state the fixture started in.
  before.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(::tcsetattr(pty.fd(), TCSANOW, &before), 0);
  pty.Type("x\r");
  FormOptions options{pty.fd(), pty.fd()};
  ASSERT_TRUE(RunForm(Context::Background(), groups, options).ok());
  ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
  EXPECT_EQ(v, "x");
  std::string shown = pty.Close();
  EXPECT_NE(shown.find("\x1b[?25h"), std::string::npos) << "the cursor is shown again";
}

}  // namespace
}  // namespace zarnu::ui
