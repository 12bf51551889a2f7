// The error block and the two rewrites of a message before it is shown (shared/error_block.h),
// in process: the capitalised first word, the final period dropped with the cause kept, and one
// period at the end of the block.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/zarnu/shared/error_block.h"

namespace zarnu::cmd {
namespace {

// Feeds short messages to sentenceStart, withoutFinalPeriod and printError and compares the exact
// text that comes back. The first two tests pin each helper on its own; the last one checks the
// printed block, where the capital, the single period and the usage hint come together.
TEST(ErrorText, SentenceStart) {
  struct Case {
    std::string in, want;
  };
  // A first word with a dot, hyphen or digit inside stays as typed, while a colon after it does
  // not stop the capital. Leading blanks are kept, and the raised letter may take more than one
  // byte, as in éclair.
  std::vector<Case> cases = {
      {"nothing changed", "Nothing changed"},
      {"zarnu.json does not exist", "zarnu.json does not exist"},
      {"self-update failed", "self-update failed"},
      {"sqld2 is down", "sqld2 is down"},
      {"This machine has no Zarnu install", "This machine has no Zarnu install"},
      {"pass --domain", "Pass --domain"},
      {"refused: no", "Refused: no"},
      {"  leading blanks", "  Leading blanks"},
      {"éclair tastes", "Éclair tastes"},
      {"...", "..."},
      {"", ""},
      {"   ", "   "},
      {"\"quoted\" word", "\"quoted\" word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sentenceStart(c.in), c.want);
  }
}

TEST(ErrorText, WithoutFinalPeriodKeepsTheCause) {
  const Error cause("zarnu.json does not exist");
  Error wrapped = Errorf("loading the install: {}.", cause);
  Error shown = withoutFinalPeriod(wrapped);
  EXPECT_EQ(shown.message(), "loading the install: zarnu.json does not exist");
  // The shortened error must still match both the cause and the error it was made from, so a
  // caller can test for either after the text has changed.
  EXPECT_TRUE(shown.Is(cause));
  EXPECT_TRUE(shown.Is(wrapped));

  Error plain("no period \n");
  EXPECT_EQ(withoutFinalPeriod(plain), plain);
}

TEST(ErrorText, ErrorBlockEndsWithExactlyOnePeriod) {
  struct Case {
    std::string message, shown;
  };
  // Blanks after the period go with it, a question mark does not count as an ending, and an empty
  // message still yields a lone period.
  std::vector<Case> cases = {
      {"nothing changed", "Nothing changed."},
      {"nothing changed.", "Nothing changed."},
      {"nothing changed. \n", "Nothing changed."},
      {"really?", "Really?."},
      {"", "."},
      {"zarnu.json does not exist", "zarnu.json does not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    printError(out, {false, 120}, Error(c.message));
    EXPECT_EQ(out.str(), "\n   ERROR \n\n  " + c.shown + "\n\n");
  }
  std::ostringstream out;
  printError(out, {false, 120}, Error("unknown flag: --bogus"));
  EXPECT_EQ(out.str(), "\n   ERROR \n\n  Unknown flag: --bogus.\n\n  Try --help for usage.\n\n");
}

}  // namespace
}  // namespace zarnu::cmd
