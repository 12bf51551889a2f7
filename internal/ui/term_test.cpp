/*
 * Checks the terminal queries against a pipe and a pseudo-terminal of known width, and the text
 * functions against exact strings. The wrapping cases sit in a table run by one loop.
 */
#include "internal/ui/term.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/testutil/pty_fixture.h"

namespace zarnu::ui {
namespace {

// A pipe has no terminal attributes or window size, so all three queries must turn it down.
TEST(Term, TerminalsAndTheirWidth) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_FALSE(Width(p[1]).has_value());
  EXPECT_FALSE(ColorOn(p[1]));
  ::close(p[0]);
  ::close(p[1]);

  testutil::Pty pty(97);
  EXPECT_TRUE(IsTerminal(pty.fd()));
  EXPECT_EQ(Width(pty.fd()), 97);
}

// Bytes and columns differ here: the check mark takes several bytes but one column, the two wide
// characters take four columns, and of the styled header just " ERROR " counts, giving 7.
TEST(Term, DisplayWidthCountsColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("✓ done"), 6);
  EXPECT_EQ(DisplayWidth("日本"), 4);
  EXPECT_EQ(DisplayWidth("\x1b[1;97;41m ERROR \x1b[0m"), 7);
  EXPECT_EQ(DisplayWidth("app, sqld, worker, …"), 20);
}

TEST(Term, StylesAreEscapeSequences) {
  EXPECT_EQ(Bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(FaintText("x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(Green("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(Yellow("x"), "\x1b[33mx\x1b[0m");
}

// "exact" pins the boundary: 3 + 1 + 3 columns fill a width of 7 without a break.
TEST(Term, WrapBreaksAtBlanks) {
  struct Case {
    std::string name, text;
    int width;
    std::string want;
  };
  std::vector<Case> cases = {
      {"fits", "one two three", 20, "one two three"},
      {"exact", "one two", 7, "one two"},
      {"breaks", "one two three", 8, "one two\nthree"},
      {"long word stays whole", "a verylongword b", 5, "a\nverylongword\nb"},
      {"keeps line breaks", "one\ntwo three", 5, "one\ntwo\nthree"},
      {"collapses blanks at a break", "one   two", 4, "one\ntwo"},
      {"keeps blanks within a line", "bo  gus   end", 20, "bo  gus   end"},
      {"keeps blanks on both sides of a break", "a  b   c  d", 6, "a  b\nc  d"},
      {"drops trailing blanks", "one two  ", 20, "one two"},
      {"wide characters", "日本 日本", 5, "日本\n日本"},
      {"empty", "", 10, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wrap(c.text, c.width), c.want);
  }
}

}  // namespace
}  // namespace zarnu::ui
