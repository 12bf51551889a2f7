// The in-place reader of execute answers: every kind of value as the tree decoder reads it,
// and answers that are not what they should be refused with a message (never a crash), down
// to every cut of a valid answer.
#include <gtest/gtest.h>

#include <limits>

#include "internal/base/base64.h"
#include "internal/hrana/hrana.h"
#include "internal/hrana/wire.h"

namespace zarnu::hrana::detail {
namespace {

// An answer to one execute request (and the close request) whose one row holds the values.
std::string answer(const std::string& cols, const std::string& rows) {
  // cols and rows go in as they stand, so a test can pass broken JSON. The text before cols is 100
  // bytes long, and the offsets in the expected messages build on that: with "[]" for cols the
  // rows begin at byte 110, where leaving them out is reported.
  return R"({"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":"execute",)"
         R"("result":{"cols":)" +
         cols + R"(,"rows":)" + rows +
         R"(,"affected_row_count":0,"last_insert_rowid":null,"replication_index":"7"}}},)"
         R"({"type":"ok","response":{"type":"close"}}]})";
}

// The value's text begins at byte 140 of the answer: 100 bytes up to cols, 30 for the column list,
// 8 for ,"rows": and 2 for the brackets. Changing this wrapper or answer moves the offsets that
// RefusesWhatIsNotAnAnswer expects.
std::string oneValue(const std::string& value) {
  return answer(R"([{"name":"v","decltype":null}])", "[[" + value + "]]");
}

// The answer as the tree decoder reads it.
Result<Rows> viaTree(const std::string& body) {
  // Only the first result is decoded; the second belongs to the close request and carries no rows.
  // front() needs a non-empty list, which decodeResponse does not promise, so the body has to come
  // from answer.
  auto results = decodeResponse(body);
  if (!results) return results.error();
  return decodeResult(results->front().result);
}

TEST(Page, ReadsEveryKindOfValueAsTheTreeDoes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // want gives a length where the bytes hold a NUL, since a plain literal would end there.
  // Integers travel as strings and floats as numbers, so 3 under "float" must come back as a
  // double. In the blob "\/w\r\n==" the JSON escapes are resolved first, then padding and line
  // ends go; "/w" is left, 12 bits whose upper 8 are 0xff. Missing, null and empty base64 all give
  // an empty blob.
  struct Case {
    std::string name, json;
    Value want;
  } cases[] = {
      {"null", R"({"type":"null"})", Value()},
      {"integer", R"({"type":"integer","value":"42"})", Value(42)},
      {"largest integer", R"({"type":"integer","value":"9223372036854775807"})",
       Value(std::numeric_limits<int64_t>::max())},
      {"smallest integer", R"({"type":"integer","value":"-9223372036854775808"})",
       Value(std::numeric_limits<int64_t>::min())},
      {"type after value", R"({"value":"-7","type":"integer"})", Value(-7)},
      {"float", R"({"type":"float","value":1.5})", Value(1.5)},
      {"float in exponent form", R"({"type":"float","value":-2.5e-300})", Value(-2.5e-300)},
      {"float without a point", R"({"type":"float","value":3})", Value(3.0)},
      {"smallest float", R"({"type":"float","value":5e-324})", Value(5e-324)},
      {"float too small for a double", R"({"type":"float","value":1.5e-44444444444444407})",
       Value(0.0)},
      {"negative float too small for a double", R"({"type":"float","value":-1e-400})", Value(-0.0)},
      {"text", R"({"type":"text","value":"plain"})", Value("plain")},
      {"text with escapes",
       R"({"type":"text","value":"q\"uote\\ \/ \b\f\n\r\t \u0001 \u00e9 \ud83d\ude00"})",
       Value("q\"uote\\ / \b\f\n\r\t \x01 \xc3\xa9 \xf0\x9f\x98\x80")},
      {"text in UTF-8", "{\"type\":\"text\",\"value\":\"caf\xc3\xa9 \xe2\x98\x83\"}",
       Value("caf\xc3\xa9 \xe2\x98\x83")},
      {"a NUL in text", R"({"type":"text","value":"a\u0000b"})", Value(std::string("a\0b", 3))},
      {"empty text", R"({"type":"text","value":""})", Value("")},
      {"blob", R"({"type":"blob","base64":"AP8="})", Value::Bytes(std::string("\x00\xff", 2))},
      {"blob without padding", R"({"type":"blob","base64":"AP8"})",
       Value::Bytes(std::string("\x00\xff", 2))},
      {"every byte", R"({"type":"blob","base64":")" + base::EncodeBase64(all) + "\"}",
       Value::Bytes(all)},
      {"blob with escaped slashes and line ends", R"({"type":"blob","base64":"\/w\r\n=="})",
       Value::Bytes("\xff")},
      {"blob with line ends", R"({"type":"blob","base64":"YWJj\r\nZGVm"})", Value::Bytes("abcdef")},
      {"empty blob", R"({"type":"blob","base64":""})", Value::Bytes("")},
      {"blob without base64", R"({"type":"blob"})", Value::Bytes("")},
      {"blob with null base64", R"({"type":"blob","base64":null})", Value::Bytes("")},
      {"other members", R"({"type":"integer","x":[1,{"y":null}],"value":"1","z":true})", Value(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = oneValue(c.json);
    // The 2 is the number of requests answered, execute and close; the SQL heads the message when
    // the statement itself fails.
    auto page = decodePage(body, 2, "SELECT v");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Columns(), (std::vector<std::string>{"v"}));
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->Copy(0), (Row{c.want}));
    // Compared apart from the value, so the test does not depend on how == treats two kinds, such
    // as text and a blob with the same bytes.
    EXPECT_EQ(page->Copy(0)[0].kind(), c.want.kind());
    // The same body goes through the other decoder and is held against the same want, so the two
    // readers cannot drift apart unnoticed.
    auto tree = viaTree(body);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->Rows, (std::vector<Row>{{c.want}}));
  }
}

TEST(Page, ReadsRowsAndColumns) {
  // A null or missing column name becomes an empty string but still counts as a column, so three
  // values per row fit.
  auto page = decodePage(
      answer(R"([{"name":"a"},{"name":null},{}])",
             R"([[{"type":"integer","value":"1"},{"type":"text","value":"x"},{"type":"null"}],
                 [{"type":"blob","base64":"YQ=="},{"type":"float","value":0.5},{"type":"null"}]])"),
      2, "SELECT a");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Columns(), (std::vector<std::string>{"a", "", ""}));
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->Copy(0), (Row{Value(1), Value("x"), Value()}));
  EXPECT_EQ(page->Copy(1), (Row{Value::Bytes("a"), Value(0.5), Value()}));
  // The rows point into the page's own buffer, which a move keeps.
  Page moved = std::move(*page);
  EXPECT_EQ(moved.Row(1)[0].bytes, "a");

  // No columns and no rows is a valid answer: there is no row that could break the width rule.
  auto none = decodePage(answer("[]", "[]"), 2, "SELECT a");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(Page, RefusesWhatIsNotAnAnswer) {
  // Balanced, so nothing but the depth is wrong with it. Its first bracket stands at byte 159 of
  // the answer and the refusal comes at 216, 57 brackets on, long before the 200 are read.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Messages are compared whole, so their offsets must be exact. A bad escape is reported at the
  // first byte of the string's content, 164, not at the backslash, which stands at 165 in "a\qb".
  // After the complete answer of 276 bytes the space is skipped and the x at 277 is named. The cut
  // at 60 falls inside the member name "response".
  struct Case {
    // In the case with the rows before the columns, the second row of 2 values can be judged only
    // after cols gives 1, so the width check has to wait for both. A failed statement and a
    // missing response are reported with the SQL in front.
    std::string name, body, want;
  } cases[] = {
      {"not JSON", "not json",
       "reading the database's answer: the answer is not JSON: expected a value at byte 0"},
      {"empty", "",
       "reading the database's answer: the answer is not JSON: expected a value at byte 0"},
      {"not an object", "[]",
       "reading the database's answer: cannot read a JSON array as an answer"},
      {"cut short", oneValue(R"({"type":"null"})").substr(0, 60),
       "reading the database's answer: the answer is not JSON: unterminated string at byte 60"},
      {"text after the answer", oneValue(R"({"type":"null"})") + " x",
       "reading the database's answer: the answer is not JSON: text after the answer at byte "
       "277"},
      {"bad escape", oneValue(R"({"type":"text","value":"a\qb"})"),
       "reading the database's answer: the answer is not JSON: invalid escape in a string at "
       "byte 164"},
      {"lone surrogate", oneValue(R"({"type":"text","value":"\udc00"})"),
       "reading the database's answer: the answer is not JSON: invalid escape in a string at "
       "byte 164"},
      {"too deep", oneValue(R"({"type":"null","x":)" + deep + "}"),
       "reading the database's answer: the answer is not JSON: too deeply nested at byte 216"},
      {"bad number", oneValue(R"({"type":"float","value":1.})"),
       "reading the database's answer: the answer is not JSON: expected a digit at byte 166"},
      {"results not a list", R"({"results":{}})",
       "reading the database's answer: cannot read a JSON object as results"},
      {"result not an object", R"({"results":[1,2]})",
       "reading the database's answer: cannot read a JSON number as a result"},
      {"too few results", R"({"results":[{"type":"ok","response":{"result":{}}}]})",
       "the database answered 1 results for 2 requests"},
      {"statement failed",
       R"({"results":[{"type":"error","error":{"message":"no such table: t"}},{"type":"ok"}]})",
       "SELECT * FROM t: no such table: t"},
      {"no answer", R"({"results":[{"type":"ok"},{"type":"ok"}]})", "SELECT * FROM t: no answer"},
      {"no result", R"({"results":[{"type":"ok","response":{"type":"execute"}},{"type":"ok"}]})",
       "cannot read a JSON null as an execute result"},
      {"rows not a list", answer("[]", "{}"), "cannot read a JSON object as rows"},
      {"row not a list", answer("[]", "[1]"), "cannot read a JSON number as a row"},
      {"row not JSON", answer("[]", "[x]"),
       "reading the database's answer: the answer is not JSON: expected a value at byte 111"},
      {"rows left out", answer("[]", ""),
       "reading the database's answer: the answer is not JSON: expected a value at byte 110"},
      {"a short row", answer(R"([{"name":"a"},{"name":"b"}])", R"([[{"type":"null"}]])"),
       "the database answered a row of 1 values for 2 columns"},
      {"an empty row", answer(R"([{"name":"a"}])", "[[]]"),
       "the database answered a row of 0 values for 1 columns"},
      {"a long row, the rows before the columns",
       R"({"results":[{"type":"ok","response":{"type":"execute","result":{"rows":)"
       R"([[{"type":"null"}],[{"type":"null"},{"type":"null"}]],"cols":[{"name":"a"}]}}},)"
       R"({"type":"ok"}]})",
       "the database answered a row of 2 values for 1 columns"},
      {"rows without columns", answer("null", R"([[{"type":"null"}]])"),
       "the database answered a row of 1 values for 0 columns"},
      {"unknown type", oneValue(R"({"type":"date","value":"x"})"), R"(unknown value type "date")"},
      {"value not an object", oneValue("1"), R"(unknown value type "")"},
      {"integer as a number", oneValue(R"({"type":"integer","value":12})"),
       "integer value: cannot read a JSON number as a string"},
      {"integer too large", oneValue(R"({"type":"integer","value":"9223372036854775808"})"),
       R"(parsing "9223372036854775808": value out of range)"},
      {"integer not a number", oneValue(R"({"type":"integer","value":"12x"})"),
       R"(parsing "12x": invalid syntax)"},
      {"integer without value", oneValue(R"({"type":"integer"})"),
       R"(integer value without "value")"},
      {"float as a string", oneValue(R"({"type":"float","value":"1.5"})"),
       "float value: cannot read a JSON string as a number"},
      {"float out of range", oneValue(R"({"type":"float","value":1e999})"),
       "float value: 1e999 is out of range"},
      {"text as null", oneValue(R"({"type":"text","value":null})"),
       "text value: cannot read a JSON null as a string"},
      {"text not UTF-8", oneValue("{\"type\":\"text\",\"value\":\"\xff\"}"),
       "text value: not valid UTF-8"},
      {"blob of a bad character", oneValue(R"({"type":"blob","base64":"A*"})"),
       "illegal base64 data at input byte 1"},
      {"blob of a lone character", oneValue(R"({"type":"blob","base64":"AAAAA"})"),
       "illegal base64 data at input byte 5"},
      {"blob as a number", oneValue(R"({"type":"blob","base64":1})"),
       "blob value: cannot read a JSON number as a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = decodePage(c.body, 2, "SELECT * FROM t");
    // This has to be an ASSERT, because error() below needs a failed result.
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.want);
  }
}

// Cuts at each length from 0 to one byte short of the whole. The answer is one JSON object whose
// last byte closes it, so no shorter piece can be complete.
TEST(Page, RefusesEveryCutOfAnAnswer) {
  // The values put escapes, base64 padding, a sign, a fraction and an exponent under the cut, so
  // pieces end in the middle of each, where a reader that looks ahead could run past the end.
  const std::string body =
      answer(R"([{"name":"a"},{"name":"b"}])",
             R"([[{"type":"text","value":"caf\u00e9 \"x\""},{"type":"blob","base64":"AAECAw=="}],)"
             R"([{"type":"float","value":-1.25e-7},{"type":"integer","value":"-3"}]])");
  // The whole must be readable first; otherwise the refusals below could pass for a reason other
  // than the cut.
  ASSERT_TRUE(decodePage(body, 2, "SELECT a, b"));
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decodePage(body.substr(0, n), 2, "SELECT a, b"));
  }
}

TEST(Page, DecodesBase64InPlace) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The ten lengths from 256 to 265 bytes leave 1, 2 and 0 bytes over the three-byte groups in
  // turn: 256 is 85 groups and 1 byte. The n bytes in front also shift which place in a group each
  // byte value takes.
  for (size_t n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    const std::string want = all.substr(7, n) + all;
    std::string text = base::EncodeBase64(want);
    // Reads and writes text itself; the decoded bytes end up at its start and got holds their
    // number. What follows them is left over from the base64, so just the first *got bytes are
    // compared.
    auto got = decodeBase64InPlace(text.data(), text.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(text.substr(0, *got), want);
  }
}

}  // namespace
}  // namespace zarnu::hrana::detail
