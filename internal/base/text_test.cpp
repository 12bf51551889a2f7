/*
 * Checks the text helpers against literal expected strings, mostly through tables of cases walked
 * by a loop. SCOPED_TRACE names the case at hand, so a failure inside a loop can be traced to its
 * row. Shell quoting is tested by a real sh and durations by a round trip through writer and
 * parser; the rest compares results directly. Results that can fail are asserted before their
 * values are used in the loops.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace zarnu::base {
namespace {

TEST(ShellQuote, TheShellReadsBackWhatWasQuoted) {
  for (std::string s : {"", "plain", "it's", "''", "$HOME `id` \\ \"x\"", "a\nb"}) {
    SCOPED_TRACE(s);
    // The quoted text becomes part of a script that sh parses. printf %s adds no newline, so the
    // output must equal s byte for byte, its own newline included.
    auto out = base::Run(Context::Background(), {{"sh", "-c", "printf %s " + ShellQuote(s)}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, s);
  }
  // The quote closes, an escaped ' stands outside it, and a new quote opens for the rest.
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[1m", R"("\x1b[1m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Duration, CompactForm) {
  using namespace std::chrono;
  // Once a larger unit appears, the smaller ones follow even when zero: one hour is "1h0m0s".
  // Below a second the unit shrinks instead, so 1500 microseconds give "1.5ms".
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(0), "0s"},
      {seconds(5), "5s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4500), "2h3m4.5s"},
      {milliseconds(1) + microseconds(500), "1.5ms"},
      {microseconds(300), "300\xc2\xb5s"},
      {nanoseconds(12), "12ns"},
      {-seconds(90), "-1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Parsing the expected text must give back the same count, so each row tests both directions.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->count(), c.d.count());
  }
  EXPECT_EQ(ParseDuration("1.5h")->count(), duration_cast<nanoseconds>(minutes(90)).count());
  EXPECT_EQ(ParseDuration("0")->count(), 0);
  // A number needs a unit unless it is a bare "0", and a unit or sign needs a number.
  for (const char* bad : {"", "5", "5x", "-", "s", "1..5s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad));
  }
}

TEST(RFC3339, ReadsAndWrites) {
  // The offset is taken off to reach UTC: 15:04:05 at +02:00 is 13:04:05Z.
  auto t = ParseRFC3339("2026-01-02T15:04:05.123456789+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-01-02T13:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-01-02T13:04:05Z");
  auto z = ParseRFC3339("2026-12-16T07:52:48.5Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(FormatRFC3339Nano(*z), "2026-12-16T07:52:48.5Z");
  // A negative offset is added: 23:59:59 plus 30 minutes rolls over into the next year.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("1999-12-31T23:59:59-00:30")), "2000-01-01T00:29:59Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2262-01-01T00:00:00Z")), "2262-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("1678-01-01T00:00:00Z")), "1678-01-01T00:00:00Z");
  // The zone is required, a point needs digits after it, the day must exist in its month, and
  // second 60 is refused. The last row is some twelve minutes too early: 64-bit nanoseconds around
  // 1970 begin at 00:12:43 that day.
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T15:04:05", "2026-13-02T15:04:05Z", "2026-02-30T00:00:00Z",
        "2026-01-02T15:04:05Zjunk", "2026-01-02T15:04:05.Z", "2026-06-30T23:59:60Z",
        // Beyond what a TimePoint holds (1677 to 2262).
        "1013-03-15T14:25:01Z", "9999-12-31T23:59:59.999Z", "1677-09-21T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

TEST(Strings, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  // The cutset is a set of characters, not a suffix, so ".\n\n" goes although its order differs.
  EXPECT_EQ(TrimRight("x.\n\n", ".\n"), "x");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
}

TEST(Strings, ValidUTF8) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"bad\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"cut \xe2\x86", false},      // a truncated character
      {"\x80", false},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    // Quoted, since several inputs are not valid UTF-8 and would garble the trace.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
  }
  // The length covers the first character alone, not the "x" after it.
  EXPECT_EQ(UTF8Len("\xe2\x86\x92x"), 3u);
  EXPECT_EQ(UTF8Len("\xe2\x86"), 0u);
}

TEST(Strings, IsPunct) {
  // "$", "+" and the arrow U+2192 are symbols in Unicode, not punctuation, hence false.
  struct Case {
    int32_t r;
    bool punct;
  } cases[] = {
      {'.', true},    {',', true},    {'!', true},  {'"', true},    {'_', true},
      {'-', true},    {'(', true},    {')', true},  {0x2019, true}, {0x201C, true},
      {0x2026, true}, {0x3002, true}, {0xBF, true}, {'a', false},   {'7', false},
      {' ', false},   {'$', false},   {'+', false}, {0xE9, false},  {0x2192, false},
      {-1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(IsPunct(c.r), c.punct);
  }
}

}  // namespace
}  // namespace zarnu::base
