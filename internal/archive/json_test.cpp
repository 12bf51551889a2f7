// The JSON reader of the archive's metadata: the canonical header hashes against the known
// values of the format's independent implementation (testdata/), and the refusals.
#include "internal/archive/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/archive/crypto.h"
#include "internal/archive/metadata.h"
#include "internal/base/hex.h"
#include "internal/testutil/testutil.h"

namespace zarnu::archive::detail {
namespace {

// Parsed afresh on each call. The tests below pick entries by index, so the order of the first
// three in the data file matters.
nlohmann::json vectors() {
  return nlohmann::json::parse(testutil::ReadTestFile("testdata/header_vectors.json"));
}

// The canonical text is compared before the hashes, so a failure shows which characters differ and
// not just two unlike digests.
TEST(CanonicalHash, MatchesAnIndependentImplementation) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto raw = v["raw"].get<std::string>();
    auto parsed = ParseJSON(raw);
    // An assertion, because the lines after it dereference the result; the expectations let the
    // remaining checks of the vector run.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(CanonicalJSON(*parsed), v["canonical"].get<std::string>());
    EXPECT_EQ(CanonicalJSON(*parsed, "recipients"), v["canonical_norcpt"].get<std::string>());
    auto hashes = headerHashes(raw);
    ASSERT_TRUE(hashes);
    EXPECT_EQ(base::Hex(hashes->Full), v["full"]);
    EXPECT_EQ(base::Hex(hashes->NoRecipients), v["norcpt"]);
  }
}

TEST(CanonicalHash, IgnoresLayoutButNotValues) {
  auto v = vectors();
  // "relaid" is "typical" re-indented, reordered and with "<" escaped; "three point oh"
  // writes the 3 of a recipient's kdf as 3.0, which the hash without recipients leaves out.
  EXPECT_EQ(v[0]["full"], v[1]["full"]);
  // Layout, member order and escapes vanish in the canonical form, while a number's spelling
  // survives. Hence entry 2 differs in the full hash and agrees once the recipients are left out.
  EXPECT_EQ(v[0]["norcpt"], v[1]["norcpt"]);
  EXPECT_NE(v[0]["full"], v[2]["full"]);
  EXPECT_EQ(v[0]["norcpt"], v[2]["norcpt"]);
}

// Each variant alters just the recipients array, so one hash must move and the other must hold.
TEST(CanonicalHash, RecipientsChangeOnlyTheFullHash) {
  auto header = nlohmann::ordered_json::parse(vectors()[0]["raw"].get<std::string>());
  auto base = headerHashes(header.dump());
  ASSERT_TRUE(base);
  auto reordered = header;
  // Arrays are written in document order, so a swap is enough to change the full hash, provided
  // the first two recipients differ.
  std::swap(reordered["recipients"][0], reordered["recipients"][1]);
  auto removed = header;
  removed["recipients"].erase(0);
  auto added = header;
  // Repeats the first recipient at the end: duplicate array items are kept, unlike duplicate
  // member names.
  added["recipients"].push_back(header["recipients"][0]);
  for (const auto& changed : {reordered, removed, added}) {
    auto h = headerHashes(changed.dump());
    ASSERT_TRUE(h);
    EXPECT_NE(h->Full, base->Full);
    EXPECT_EQ(h->NoRecipients, base->NoRecipients);
  }
}

// Messages are compared whole, so these cases also pin the offsets, which count bytes from 0. The
// tab in the control character case sits at 2, behind the quote and the a.
TEST(ParseJSON, RefusesWhatIsNotJSON) {
  struct Case {
    std::string name, text, message;
  };
  // The nesting case is also unterminated, but the depth limit stops it long before the end of the
  // text could be reported.
  for (const Case& c : std::vector<Case>{
           {"empty", "", "unexpected end of JSON input"},
           {"cut short", "{\"a\":", "unexpected end of JSON input"},
           {"trailing data", "{} x", "invalid character 'x' at offset 3"},
           {"leading zero", "01", "invalid character '1' at offset 1"},
           {"bare control character", "\"a\tb\"", "invalid character 0x09 at offset 2"},
           {"lone high surrogate", "\"\\ud800\"", "lone surrogate in string at offset 1"},
           {"lone low surrogate", "\"\\udc00x\"", "lone surrogate in string at offset 1"},
           {"invalid UTF-8", "\"\xff\"", "invalid UTF-8 in string at offset 1"},
           {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 in string at offset 1"},
           {"overlong", "\"\xc0\xaf\"", "invalid UTF-8 in string at offset 1"},
           {"byte order mark", "\xef\xbb\xbf{}", "invalid character 0xef at offset 0"},
           {"deep nesting", std::string(100000, '['), "JSON nested too deeply"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ParseJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Decodes in two stages as a caller would: the outer document first, then the header from the
// bytes it kept.
TEST(DecodeMetadata, KeepsTheHeaderBytesAndMatchesNamesWithoutCase) {
  // The uneven spacing and the 1.50 would be lost if the header were parsed and written again, so
  // equality below proves that the bytes were copied.
  std::string header = "{ \"AppVersion\" : \"1.2\",\n \"FILES\": [\"a.gz.enc\"], \"x\": 1.50 }";
  // The bytes c5 bf are the long s, U+017F, which must match the s of sha256. The hex escape ends
  // by itself because h is not a hex digit. Unknown members must be passed over, also when they
  // are nested.
  std::string text =
      "{\"Format\": \"zarnu-export/v1\", \"unknown\": [1, {\"y\": null}],\n"
      "\"header\":  " +
      header +
      " ,\n"
      "\"files\": [{\"NAME\": \"a.gz.enc\", \"Size\": 17, \"\xc5\xbfha256\": \"ab\"}]}";
  auto md = decodeMetadata(text);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->Format, "zarnu-export/v1");
  // Neither the two spaces before the header nor the one behind it belong to the value's span.
  EXPECT_EQ(md->RawHeader, header);
  ASSERT_EQ(md->Files.size(), 1u);
  EXPECT_EQ(md->Files[0].Name, "a.gz.enc");
  EXPECT_EQ(md->Files[0].Size, 17);
  EXPECT_EQ(md->Files[0].SHA256, "ab");
  auto h = decodeHeader(md->RawHeader);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->AppVersion, "1.2");
  EXPECT_EQ(h->Files, std::vector<std::string>{"a.gz.enc"});
  // The member is absent from this header, so the optional must stay unset.
  EXPECT_FALSE(h->MaintenanceSince);
}

// Each message must give the found value or kind, the wanted type and the path to it, with array
// indexes.
TEST(DecodeHeader, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string text, message;
  };
  // 3.0 is refused for its spelling although it equals 3, 256 is one above the 8-bit maximum, and
  // -1 fails because the lower bound is 0.
  for (const Case& c : std::vector<Case>{
           {"[]", "cannot read an array as the header at the top"},
           {"{\"files\": \"a\"}", "cannot read a string as an array at files"},
           {"{\"recipients\": [{\"kdf\": {\"t\": 3.0}}]}",
            "cannot read the number 3.0 as an unsigned 32-bit integer at recipients[0].kdf.t"},
           {"{\"recipients\": [{\"kdf\": {\"p\": 256}}]}",
            "cannot read the number 256 as an unsigned 8-bit integer at recipients[0].kdf.p"},
           {"{\"recipients\": [{\"kdf\": {\"m\": -1}}]}",
            "cannot read the number -1 as an unsigned 32-bit integer at recipients[0].kdf.m"},
           {"{\"recipients\": [{\"wrappedKey\": \"AAA\"}]}",
            "illegal base64 data at input byte 0 at recipients[0].wrappedKey"},
           {"{\"maintenanceSince\": 5}", "cannot read a number as a string at maintenanceSince"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = decodeHeader(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // This is 2^63, one above the signed maximum. It still fits the unsigned accumulator, so the
  // range comparison has to catch it and not the overflow test.
  auto sizes = decodeMetadata("{\"files\": [{\"size\": 9223372036854775808}]}");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sizes.error().message(),
            "cannot read the number 9223372036854775808 as a signed 64-bit integer at "
            "files[0].size");
}

}  // namespace
}  // namespace zarnu::archive::detail
