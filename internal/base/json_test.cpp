/*
 * Pins the exact bytes of the JSON writers: string escaping in three modes, compact and indented
 * output of values, and new layout for raw JSON text. The tables run each case under SCOPED_TRACE,
 * so a failure names its case. Expected texts are literals, and the raw path is also compared with
 * GoJSONIndent so that the two layouts cannot drift apart.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace zarnu::base {
namespace {

std::string quoted(std::string_view s, JSONEscape mode) {
  std::string out = "x";  // appended to, never replaced
  // If the call replaced the text instead of adding to it, substr(1) would cut off the opening
  // quote and the comparisons would fail.
  AppendJSONString(out, s, mode);
  return out.substr(1);
}

TEST(AppendJSONString, EscapesAsEachModeSays) {
  struct Case {
    std::string name, in, go, noHTML, minimal;
  };
  for (const Case& c : std::vector<Case>{
           {"plain text", "Grüße → ok", "\"Grüße → ok\"", "\"Grüße → ok\"", "\"Grüße → ok\""},
           {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
           {"line feed, return, tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
           {"backspace and form feed", "\b\f", R"("\b\f")", R"("\b\f")", R"("\u0008\u000c")"},
           {"other control characters", std::string("\0\x01\x1f\x7f", 4),
            "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\"",
            "\"\\u0000\\u0001\\u001f\x7f\""},
           {"markup", "<b>&amp;", R"("\u003cb\u003e\u0026amp;")", R"("<b>&amp;")", R"("<b>&amp;")"},
           {"line separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")",
            R"("\u2028|\u2029")", "\"\xe2\x80\xa8|\xe2\x80\xa9\""},
           {"invalid UTF-8, one replacement a byte", "a\xff\xe2\x82z", R"("a\ufffd\ufffd\ufffdz")",
            R"("a\ufffd\ufffd\ufffdz")", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
           {"a surrogate's bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",
            R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
           {"four-byte character", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"",
            "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
           {"empty", "", R"("")", R"("")", R"("")"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.in, JSONEscape::Go), c.go);
    EXPECT_EQ(quoted(c.in, JSONEscape::GoNoHTML), c.noHTML);
    EXPECT_EQ(quoted(c.in, JSONEscape::Minimal), c.minimal);
  }
}

TEST(GoJSON, SortsMembersAtEveryDepth) {
  // A braced list becomes an object when each element is a pair led by a string; {false, "s"} does
  // not qualify and stays an array.
  nlohmann::json v = {{"b", {{"y", 1}, {"x", nullptr}}}, {"a", {false, "s"}}};
  EXPECT_EQ(GoJSON(v), R"({"a":[false,"s"],"b":{"x":null,"y":1}})");
  // The library's own dump() throws on such a byte by default; here it must be replaced.
  EXPECT_EQ(GoJSON(std::string("bad \xff byte")), R"("bad \ufffd byte")");
  // Byte order: a name that starts beyond ASCII comes after every ASCII one.
  EXPECT_EQ(GoJSON({{"\xc3\xa9", 1}, {"z", 2}, {"<", 3}}), R"({"\u003c":3,"z":2,"é":1})");
  EXPECT_EQ(GoJSON(nlohmann::json::object()), "{}");
  EXPECT_EQ(GoJSON(nlohmann::json::array()), "[]");
}

TEST(GoJSON, IndentsAsGoDoes) {
  // ordered_json keeps the order of insertion, so z must stay ahead of a.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  v["a"] = {{"list", {true, nullptr}}, {"none", nlohmann::ordered_json::array()}};
  v["e"] = nlohmann::ordered_json::object();
  const std::string want = R"({
  "z": 1,
  "a": {
    "list": [
      true,
      null
    ],
    "none": []
  },
  "e": {}
})";
  EXPECT_EQ(GoJSONIndent(v, 2), want);
  // An indent of 0 asks for the compact form, not for line breaks without blanks.
  EXPECT_EQ(GoJSONIndent(v, 0), R"({"z":1,"a":{"list":[true,null],"none":[]},"e":{}})");
}

TEST(GoJSON, WritesNumbersInTheirShortestForm) {
  struct Case {
    nlohmann::json in;
    std::string out;
  };
  // Plain digits end at the large side between 1e20 and 1e21, and at the small side between
  // 0.000001 and 1e-7. 12345678901234567890.0 keeps the 17 digits that identify the double and is
  // filled up with zeros. The last case is the largest uint64_t, which a detour through double or
  // int64_t would change.
  for (const Case& c : std::vector<Case>{
           {1.0, "1"},
           {1e21, "1e+21"},
           {1e20, "100000000000000000000"},
           {1e-7, "1e-7"},
           {1.5e-300, "1.5e-300"},
           {-0.000001, "-0.000001"},
           {0.5, "0.5"},
           {-0.0, "-0"},
           {123.456, "123.456"},
           {12345678901234567890.0, "12345678901234567000"},
           {-42, "-42"},
           {uint64_t{18446744073709551615u}, "18446744073709551615"},
       }) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(GoJSON(c.in), c.out);
  }
}

TEST(IndentRawJSON, KeepsEveryTokenAndLaysItOutAsGoDoes) {
  struct Case {
    std::string name, in;
    int depth;
    std::string out;
  };
  // The depth shifts every line but the first: at depth 1 with a width of 2, the member k stands
  // four blanks in and the closing brace two.
  for (const Case& c : std::vector<Case>{
           {"members in stored order, numbers as written",
            R"( {"z":1.0,"a":[1E+2,-0.5e-3, {}],"e":[], "t":true,"n":null} )", 0,
            "{\n  \"z\": 1.0,\n  \"a\": [\n    1E+2,\n    -0.5e-3,\n    {}\n  ],\n"
            "  \"e\": [],\n  \"t\": true,\n  \"n\": null\n}"},
           {"nested at a depth", R"({"k":{"x":"y"}})", 1,
            "{\n    \"k\": {\n      \"x\": \"y\"\n    }\n  }"},
           {"HTML characters and line separators escaped, other escapes kept",
            "\"<a>&\\u00e9\\n\\\"\xe2\x80\xa8\"", 0, R"("\u003ca\u003e\u0026\u00e9\n\"\u2028")"},
           {"blanks alone read as null", " \n", 0, "null"},
           {"a scalar", "42", 3, "42"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = IndentRawJSON(c.in, 2, c.depth);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.out);
  }
  // The layout matches the one of decoded values.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(R"({"b":[1,{"c":"<"}],"a":{}})");
  // dump() leaves "<" as it is, so the escape must come from IndentRawJSON.
  EXPECT_EQ(*IndentRawJSON(v.dump(), 2), GoJSONIndent(v, 2));
}

TEST(IndentRawJSON, RefusesTextThatIsNotOneValue) {
  // In "\"a\nb\"" the C++ escape makes a real line feed, which JSON bars inside a string; the raw
  // literal keeps its backslash and fails on the unknown escape \x.
  for (std::string in : {"{", R"({"a" 1})", "[1,]", "01", "1.", "tru", R"("a\x")", "1 2",
                         "\"a\nb\"", R"({1:2})", "-"}) {
    SCOPED_TRACE(in);
    auto got = IndentRawJSON(in, 2);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("invalid JSON at offset "))
        << got.error().message();
  }
}

}  // namespace
}  // namespace zarnu::base
