/*
 * Pins down the wire format by comparing the encoders' output byte for byte and the decoders'
 * results and error texts exactly, so member order, number form and message wording all count. The
 * encoders append to a string that the caller owns. decodeValue, decodeResult and
 * decodeBatchResult work on a tree that nlohmann::json has already parsed, while decodeResponse
 * takes the raw body and must refuse bad JSON itself. The tests share no state and can run in any
 * order; two small helpers unwrap a Result and report its error.
 */
#include "internal/hrana/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/base64.h"

namespace zarnu::hrana::detail {
namespace {

std::string encoded(const Value& v) {
  std::string out;
  auto r = encodeValue(v, out);
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Integers travel as decimal strings because a reader that holds JSON numbers as doubles would
// round them beyond 2^53; floats travel as bare numbers. A bool has no type of its own and goes
// out as integer "1" or "0". In text, each invalid UTF-8 byte becomes one U+FFFD, so \xff\xfe
// turns into two of them.
TEST(Wire, EncodesValues) {
  // The float rows sit on both sides of the switch to exponent form: 123456.5 has decimal exponent
  // 5 and stays plain while 1e6 does not, and 0.0001 has exponent -4 and stays plain while 2.5e-5
  // does not. Negative zero keeps its sign.
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(), R"({"type":"null"})"},
      {Value(nullptr), R"({"type":"null"})"},
      {Value(std::numeric_limits<int64_t>::max()),
       R"({"type":"integer","value":"9223372036854775807"})"},
      {Value(std::numeric_limits<int64_t>::min()),
       R"({"type":"integer","value":"-9223372036854775808"})"},
      {Value(true), R"({"type":"integer","value":"1"})"},
      {Value(false), R"({"type":"integer","value":"0"})"},
      {Value(42), R"({"type":"integer","value":"42"})"},
      {Value(1e6), R"({"type":"float","value":1e+06})"},
      {Value(2.5e-5), R"({"type":"float","value":2.5e-05})"},
      {Value(123456.5), R"({"type":"float","value":123456.5})"},
      {Value(0.0001), R"({"type":"float","value":0.0001})"},
      {Value(0.1), R"({"type":"float","value":0.1})"},
      {Value(1.0), R"({"type":"float","value":1})"},
      {Value(-0.0), R"({"type":"float","value":-0})"},
      {Value(1e21), R"({"type":"float","value":1e+21})"},
      {Value(1.7976931348623157e308), R"({"type":"float","value":1.7976931348623157e+308})"},
      {Value("say \"hi\"\n\\ \x01 caf\xc3\xa9"),
       R"({"type":"text","value":"say \"hi\"\n\\ \u0001 caf)"
       "\xc3\xa9\"}"},
      {Value("bad\xff\xfe!"), "{\"type\":\"text\",\"value\":\"bad\xef\xbf\xbd\xef\xbf\xbd!\"}"},
      {Value::Bytes(std::string("\x00\xff", 2)), R"({"type":"blob","base64":"AP8="})"},
      {Value::Bytes("abc"), R"({"type":"blob","base64":"YWJj"})"},
      {Value::Bytes("a"), R"({"type":"blob","base64":"YQ=="})"},
      {Value::Bytes(""), R"({"type":"blob","base64":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encoded(c.v), c.want);
  }
}

// The bad double goes in as a statement's second argument, after a good one, which shows that
// encodeStmt passes encodeValue's error on with no prefix of its own.
TEST(Wire, RefusesNaNAndInfinities) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {
      {std::nan(""), "NaN cannot be sent to libSQL"},
      {std::numeric_limits<double>::infinity(), "+Inf cannot be sent to libSQL"},
      {-std::numeric_limits<double>::infinity(), "-Inf cannot be sent to libSQL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    auto r = encodeStmt(Stmt{"SELECT ?", {Value(1), Value(c.d)}}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Wire, EncodesStatementsAndConditions) {
  std::string out;
  ASSERT_TRUE(encodeStmt(Stmt{"SELECT 1", {}}, out));
  EXPECT_EQ(out, R"({"sql":"SELECT 1","args":[],"want_rows":true})");
  // The encoders append, so without this the next comparison would also see the previous
  // statement.
  out.clear();
  ASSERT_TRUE(encodeStmt(Stmt{"SELECT ?, ?", {Value("a"), Value()}}, out));
  EXPECT_EQ(out, R"({"sql":"SELECT ?, ?","args":[{"type":"text","value":"a"},{"type":"null"}],)"
                 R"("want_rows":true})");

  out.clear();
  encodeCondition(okCondition(0), out);
  EXPECT_EQ(out, R"({"type":"ok","step":0})");
  out.clear();
  // The outer condition also has a step field, left at 0, but a "not" writes only its nested cond;
  // step 3 appears inside it.
  encodeCondition(notCondition(okCondition(3)), out);
  EXPECT_EQ(out, R"({"type":"not","cond":{"type":"ok","step":3}})");
}

// A failed decode comes back as a null Value, which equals the right answer for {"type":"null"};
// the EXPECT_TRUE is what exposes a failure there.
Value decoded(const std::string& json) {
  auto v = decodeValue(nlohmann::json::parse(json));
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : Value();
}

TEST(Wire, DecodesValues) {
  EXPECT_EQ(decoded(R"({"type":"null"})"), Value());
  EXPECT_EQ(decoded(R"({"type":"integer","value":"9223372036854775807"})"),
            Value(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(decoded(R"({"type":"integer","value":"-12"})"), Value(-12));
  EXPECT_EQ(decoded(R"({"type":"float","value":1.5})"), Value(1.5));
  // 1e20 is beyond the int64_t range of about 9.2e18, so a float must not pass through an integer
  // on its way.
  EXPECT_EQ(decoded(R"({"type":"float","value":1e20})"), Value(1e20));
  // The JSON parser stores 3 as an integer, and the declared type "float" has to turn it back into
  // a double.
  EXPECT_EQ(decoded(R"({"type":"float","value":3})"), Value(3.0));
  EXPECT_EQ(decoded(R"({"type":"text","value":"caf\u00e9"})"), Value("caf\xc3\xa9"));
  // The explicit length 2 is needed because the first byte is NUL, where a plain C string would
  // end.
  EXPECT_EQ(decoded(R"({"type":"blob","base64":"AP8"})"), Value::Bytes(std::string("\x00\xff", 2)));
  EXPECT_EQ(decoded(R"({"type":"blob","base64":"AP8="})"),
            Value::Bytes(std::string("\x00\xff", 2)));
  EXPECT_EQ(decoded(R"({"type":"blob","base64":"YQ"})"), Value::Bytes("a"));
  // A blob without its "base64" member reads as an empty blob, not as an error.
  EXPECT_EQ(decoded(R"({"type":"blob"})"), Value::Bytes(""));
  // Every decoded value is one of the five kinds; a float is never an integer.
  EXPECT_EQ(decoded(R"({"type":"float","value":3})").kind(), Value::Kind::Float);
}

// A missing "type" is reported as an empty one. Base64 error positions count from 0: in "A*" the
// bad byte is at 1, while in "AAAAA" four characters make three bytes and the fifth, holding just
// 6 bits, fails at the end of the input, 5.
TEST(Wire, RefusesBadValues) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"type":"date","value":"x"})", R"(unknown value type "date")"},
      {R"({"value":"x"})", R"(unknown value type "")"},
      {R"({"type":"integer","value":"12x"})", R"(parsing "12x": invalid syntax)"},
      {R"({"type":"integer","value":"9223372036854775808"})",
       R"(parsing "9223372036854775808": value out of range)"},
      {R"({"type":"integer","value":12})", "integer value: cannot read a JSON number as a string"},
      {R"({"type":"float","value":"1.5"})", "float value: cannot read a JSON string as a number"},
      {R"({"type":"blob","base64":"A*"})", "illegal base64 data at input byte 1"},
      {R"({"type":"blob","base64":"AAAAA"})", "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = decodeValue(nlohmann::json::parse(c.json));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(Wire, Base64RoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n < 8; ++n) {
    // The lengths run from 256 to 263, covering each remainder modulo 3: n = 0 needs two padding
    // characters, n = 1 needs one and n = 2 none. The prefix also shifts the 256 byte values
    // against the three-byte groups.
    std::string s = all.substr(100, n) + all;
    auto back = decodeBase64(base::EncodeBase64(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

TEST(Wire, DecodesResults) {
  auto rows = decodeResult(nlohmann::json::parse(
      R"({"cols":[{"name":"a","decltype":"TEXT"},{"name":null}],
          "rows":[[{"type":"text","value":"x"},{"type":"integer","value":"1"}],
                  [{"type":"null"},{"type":"blob","base64":""}]],
          "affected_row_count":0})"));
  ASSERT_TRUE(rows) << rows.error().message();
  // A null column name becomes an empty string, so the column keeps its place and the row widths
  // still match.
  EXPECT_EQ(rows->Columns, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(rows->Rows.size(), 2u);
  EXPECT_EQ(rows->Rows[0], (Row{Value("x"), Value(1)}));
  EXPECT_EQ(rows->Rows[1], (Row{Value(), Value::Bytes("")}));

  // This row is also too wide, with one value for no columns, yet the value's own error is the one
  // reported.
  auto bad = decodeResult(nlohmann::json::parse(R"({"cols":[],"rows":[[{"type":"x"}]]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(unknown value type "x")");

  // Every row holds a value for each column, and no more: a short row would reach its reader
  // with NULL in the columns it lacks.
  struct Case {
    std::string name, result, want;
  } widths[] = {
      {"a short row", R"({"cols":[{"name":"a"},{"name":"b"}],"rows":[[{"type":"null"}]]})",
       "the database answered a row of 1 values for 2 columns"},
      {"a long row", R"({"rows":[[{"type":"null"},{"type":"null"}]],"cols":[{"name":"a"}]})",
       "the database answered a row of 2 values for 1 columns"},
      {"rows without columns", R"({"rows":[[{"type":"null"}]]})",
       "the database answered a row of 1 values for 0 columns"},
  };
  for (const auto& c : widths) {
    auto r = decodeResult(nlohmann::json::parse(c.result));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(Wire, DecodesResponsesAndBatches) {
  auto r = decodeResponse(R"({"baton":null,"base_url":null,"results":[
      {"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[]}}},
      {"type":"error","error":{"message":"no such table: t","code":"SQLITE_ERROR"}},
      {"type":"ok","response":{"type":"close"}}]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].type, "ok");
  EXPECT_TRUE((*r)[0].has_response);
  EXPECT_TRUE((*r)[0].result.is_object());
  EXPECT_EQ((*r)[1].type, "error");
  EXPECT_TRUE((*r)[1].has_error);
  EXPECT_EQ((*r)[1].error, "no such table: t");
  EXPECT_FALSE((*r)[1].has_response);
  // A close response has no "result" but still counts as a response, so has_response alone does
  // not promise rows to decode.
  EXPECT_TRUE((*r)[2].has_response);

  EXPECT_FALSE(decodeResponse("not json"));
  // The JSON reader would stop at a NUL byte and take the answer before it as the whole.
  EXPECT_FALSE(decodeResponse(std::string_view("{}\0{\"", 5)));
  EXPECT_FALSE(decodeResponse(R"({"results":{}})"));

  // The two arrays are parallel: entry i of each describes step i. The last step is null in both,
  // so a caller cannot take the absence of an error as proof of a result.
  auto steps = decodeBatchResult(nlohmann::json::parse(
      R"({"step_results":[{"cols":[],"rows":[]},null,null],
          "step_errors":[null,{"message":"UNIQUE constraint failed: t.id"},null]})"));
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_TRUE((*steps)[0].has_result);
  EXPECT_FALSE((*steps)[0].has_error);
  EXPECT_FALSE((*steps)[1].has_result);
  EXPECT_TRUE((*steps)[1].has_error);
  EXPECT_EQ((*steps)[1].error, "UNIQUE constraint failed: t.id");
  EXPECT_FALSE((*steps)[2].has_result);
  EXPECT_FALSE((*steps)[2].has_error);
}

TEST(Wire, ShortensStatements) {
  EXPECT_EQ(short_("  SELECT\n\t1 \r\n FROM   t  "), "SELECT 1 FROM t");
  // Each 16-byte piece shrinks to 14 once its line break and blanks collapse. The loop stops at 13
  // pieces, which leave 181 bytes on one line, still enough to force the cut.
  std::string longSQL;
  while (longSQL.size() < 200) longSQL += "INSERT\n  INTO t ";
  std::string oneLine = short_(longSQL);
  // The limit covers the statement's bytes only; the ellipsis adds its three UTF-8 bytes on top.
  EXPECT_EQ(oneLine.size(), 120u + 3);
  EXPECT_EQ(oneLine.substr(0, 17), "INSERT INTO t INS");
  EXPECT_EQ(oneLine.substr(120), "\xe2\x80\xa6");
  EXPECT_EQ(oneLine.find('\n'), std::string::npos);
  // The cut counts bytes.
  std::string wide(119, 'a');
  // The two-byte character fills bytes 120 and 121, so the cut keeps its first byte alone and the
  // result is not valid UTF-8.
  wide += "\xc3\xa9";
  EXPECT_EQ(short_(wide), std::string(119, 'a') + "\xc3" + "\xe2\x80\xa6");
  // Exactly 120 bytes is within the limit, so no ellipsis is added.
  EXPECT_EQ(short_(std::string(120, 'b')), std::string(120, 'b'));
}

// Int reads null as 0 but does not convert between kinds: the text "7" is refused although it
// spells a number. The message names the C++ type held, not the wire type.
TEST(Values, IntAndTypeNames) {
  EXPECT_EQ(*Int(Value()), 0);
  EXPECT_EQ(*Int(Value(-7)), -7);
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value(1.5), "expected an integer, got double"},
      {Value("7"), "expected an integer, got std::string"},
      {Value::Bytes("7"), "expected an integer, got hrana::Blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Int(c.v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zarnu::hrana::detail
