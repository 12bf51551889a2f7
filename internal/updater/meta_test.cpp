/*
 * Checks the version ordering, the minimum tool version and the download of a release's metadata
 * and notes. The fetch tests talk to a local HTTP server: the fixture puts its address in
 * ZARNU_RELEASE_BASE_URL and sets the tool version to 0.1.2, and the table rows install their
 * answers at the paths of release 1.4.0. A row with an error text expects a failure with exactly
 * that message. A row without one expects success, where nullopt means that the release offers no
 * such document.
 */
#include "internal/updater/meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::updater {
namespace {

using testutil::HTTPFixture;
using testutil::ScopedEnv;

// Compares the entries of all rungs with one another in both directions, so a comparison that is
// right one way round but not the other fails. The first rung holds texts that are not valid
// versions, such as a leading zero, a v prefix or two or four parts: they tie with each other and
// rank below 0.0.1. The patch number of twenty nines does not fit in 64 bits, so parsing it into a
// machine integer would not do.
TEST(CompareVersions, FollowsSemanticVersionPrecedence) {
  // Each row orders strictly below the next; rows in braces order the same.
  std::vector<std::vector<const char*>> ladder = {
      {"1.02.0", "01.2.3", "v1.4.0", "1.4", "1.4.0.1", "1.0.0-01", "1.0.0-", "1.0.0+", "", "x"},
      {"0.0.1"},
      {"0.1.9"},
      {"0.1.10"},
      {"1.0.0-alpha"},
      {"1.0.0-alpha.1"},
      {"1.0.0-alpha.beta"},
      {"1.0.0-beta"},
      {"1.0.0-beta.2"},
      {"1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0-rc.1+build.5"},
      {"1.0.0", "1.0.0+20130313144700", "1.0.0+exp.sha.5114f85"},
      {"1.0.9"},
      {"1.0.99999999999999999999"},
      {"1.1.0"},
      {"10.0.0"},
  };
  for (size_t i = 0; i < ladder.size(); ++i) {
    for (size_t j = 0; j < ladder.size(); ++j) {
      for (const char* a : ladder[i]) {
        for (const char* b : ladder[j]) {
          SCOPED_TRACE(std::string(a) + " vs " + b);
          // The rung numbers give the expected sign; the size of c is left open. With i = 2 and j
          // = 3, 0.1.9 against 0.1.10 must be negative, and the swapped pair must be neither
          // negative nor zero.
          int c = CompareVersions(a, b);
          EXPECT_EQ(c < 0, i < j);
          EXPECT_EQ(c == 0, i == j);
        }
      }
    }
  }
}

// An equal or lower minimum is satisfied, compared by number: 0.1.10 meets 0.1.9. The rows for dev
// and 0.1.2-rc1 expect true even against 9.9.9, so such tool versions are not held to the minimum.
TEST(CLISatisfies, ComparesTheToolsVersion) {
  struct Case {
    const char* tool;
    const char* minCli;
    bool want;
  } cases[] = {
      {"0.1.2", "0.1.2", true},     {"0.1.2", "0.1.3", false}, {"0.1.2", "0.1.1", true},
      {"0.1.10", "0.1.9", true},    {"0.1.2", "1.0.0", false}, {"dev", "9.9.9", true},
      {"0.1.2-rc1", "9.9.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " needs " + c.minCli);
    // Declared inside the loop, so one case's override is destroyed before the next case makes its
    // own.
    ScopedToolVersion tool(c.tool);
    EXPECT_EQ(ToolVersion(), c.tool);
    EXPECT_EQ(CLISatisfies(c.minCli), c.want);
  }
}

// A release site played by the HTTP fixture.
class MetaSite : public ::testing::Test {
 protected:
  MetaSite() : base_url_("ZARNU_RELEASE_BASE_URL", server.URL("")) {}

  // The response is captured by value because the handler runs later, when the argument is gone.
  // The tables call this again for the same path and count on the newest answer being served.
  void serve(const std::string& path, HTTPFixture::Response r) {
    server.Handle("GET", path, [r](const HTTPFixture::Request&) { return r; });
  }
  // The header fields of the last request, but Host.
  std::vector<std::pair<std::string, std::string>> lastHeaders() {
    auto reqs = server.Requests();
    std::vector<std::pair<std::string, std::string>> out;
    if (reqs.empty()) return out;
    // Names are lowered so that the expectations need not know how the client spells them. Host is
    // left out because it carries the server's own address.
    for (const auto& [k, v] : reqs.back().headers) {
      if (!base::EqualFold(k, "Host")) out.emplace_back(base::ToLower(k), v);
    }
    return out;
  }

  // Must stay ahead of base_url_, whose initializer calls server.URL: members are built in
  // declaration order and destroyed in reverse.
  HTTPFixture server;
  ScopedEnv base_url_;
  ScopedToolVersion tool_{"0.1.2"};
};

TEST_F(MetaSite, Addresses) {
  EXPECT_EQ(MetaURL("1.4.0"), server.URL("/v1.4.0/zarnu.json"));
  EXPECT_EQ(NotesURL("1.4.0"), server.URL("/v1.4.0/release.md"));
}

// A 403 and a 404 both mean "no metadata", while other bad answers are errors. Parsing stops where
// the first JSON value ends, so what follows it does not matter, but the value must end within the
// first 64 KiB. The padded row is cut after 65536 bytes, hence the error at column 65537; the cut
// object has 19 characters, hence column 20.
TEST_F(MetaSite, FetchMeta) {
  const std::string url = server.URL("/v1.4.0/zarnu.json");
  const std::string good = R"({"version":"1.4.0","minCli":"0.1.0"})";
  struct Case {
    const char* name;
    HTTPFixture::Response answer;
    std::optional<Meta> want;
    std::string error;
  } cases[] = {
      {"published", HTTPFixture::Response::JSON(200, good), Meta{"1.4.0", "0.1.0"}, ""},
      {"keys in any case, unknown keys, then more",
       HTTPFixture::Response::JSON(
           200, R"( {"VERSION":"1.4.0","MinCLI":"0.1.0","notes":{"a":1}} {"version":"9"} x)"),
       Meta{"1.4.0", "0.1.0"}, ""},
      {"a long body whose value ends early",
       HTTPFixture::Response::Text(200, good + std::string(100 << 10, ' ') + "junk"),
       Meta{"1.4.0", "0.1.0"}, ""},
      {"forbidden", HTTPFixture::Response::Text(403, "no"), std::nullopt, ""},
      {"missing", HTTPFixture::Response::Text(404, "no"), std::nullopt, ""},
      {"another version",
       HTTPFixture::Response::JSON(200, R"({"version":"1.4.1","minCli":"0.1.0"})"), std::nullopt,
       url + " does not describe 1.4.0"},
      {"a minimum with a v",
       HTTPFixture::Response::JSON(200, R"({"version":"1.4.0","minCli":"v0.1.0"})"), std::nullopt,
       url + " does not describe 1.4.0"},
      {"no minimum", HTTPFixture::Response::JSON(200, R"({"version":"1.4.0"})"), std::nullopt,
       url + " does not describe 1.4.0"},
      {"null", HTTPFixture::Response::JSON(200, "null"), std::nullopt,
       url + " does not describe 1.4.0"},
      {"server error", HTTPFixture::Response::Text(500, "oops"), std::nullopt,
       url + " answered 500"},
      {"empty", HTTPFixture::Response::JSON(200, ""), std::nullopt,
       url + ": unexpected end of JSON input"},
      {"a number for a text", HTTPFixture::Response::JSON(200, R"({"version":1.4})"), std::nullopt,
       url + ": cannot read a JSON number as the text of member version"},
      {"an array", HTTPFixture::Response::JSON(200, "[]"), std::nullopt,
       url + ": cannot read a JSON array as the metadata object"},
      {"a value that ends past 64 KiB",
       HTTPFixture::Response::JSON(200, R"({"version":"1.4.0","minCli":"0.1.0","pad":")" +
                                            std::string(70 << 10, 'x') + "\"}"),
       std::nullopt,
       url + ": parse error at line 1, column 65537: syntax error while parsing value - invalid "
             "string: missing closing quote"},
      {"a cut object", HTTPFixture::Response::JSON(200, R"({"version":"1.4.0",)"), std::nullopt,
       url + ": parse error at line 1, column 20: syntax error while parsing object key - "
             "unexpected end of input; expected string literal"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/v1.4.0/zarnu.json", c.answer);
    auto got = FetchMeta(Context::Background(), "1.4.0");
    // Checked before the outcome is looked at, so the failing rows are covered too. ElementsAre
    // admits no further field.
    EXPECT_THAT(lastHeaders(), ::testing::ElementsAre(std::pair{"user-agent", "zarnu/0.1.2"}));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Both sides are optionals, and two empty ones are equal, so the 403 and 404 rows need no
    // branch.
    EXPECT_EQ(*got, c.want);
  }
}

// The context is canceled before the call, which keeps timing out of the test. The error must
// still be recognized as ErrCanceled, so wrapping it in plain text would fail here.
TEST_F(MetaSite, FetchMetaPassesTransportErrorsOn) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto got = FetchMeta(ctx, "1.4.0");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().message();
}

// Notes come back trimmed of white space, cut to 256 KiB and in valid UTF-8. Unlike for the
// metadata, a 403 is an error here; a 404 still gives nullopt.
TEST_F(MetaSite, FetchNotes) {
  const std::string url = server.URL("/v1.4.0/release.md");
  constexpr size_t kMax = 256 << 10;
  // One byte short of the limit, 262143 bytes, so that a character placed after it straddles the
  // cut. Dropping three more bytes leaves 262140, and a four-byte character then ends exactly at
  // 262144 and is kept.
  const std::string a(kMax - 1, 'a');
  struct Case {
    const char* name;
    HTTPFixture::Response answer;
    std::optional<std::string> want;
    std::string error;
  } cases[] = {
      {"notes", HTTPFixture::Response::Text(200, "\n  # 1.4.0\n\n- faster\n\n"),
       "# 1.4.0\n\n- faster", ""},
      {"only blank lines", HTTPFixture::Response::Text(200, "\n \n\t\n"), "", ""},
      {"Unicode white space", HTTPFixture::Response::Text(200, "\u00a0\u3000 notes\u2029\u0085"),
       "notes", ""},
      {"missing", HTTPFixture::Response::Text(404, ""), std::nullopt, ""},
      {"forbidden", HTTPFixture::Response::Text(403, ""), std::nullopt, url + " answered 403"},
      {"server error", HTTPFixture::Response::Text(503, ""), std::nullopt, url + " answered 503"},
      {"over 256 KiB", HTTPFixture::Response::Text(200, std::string(300 << 10, 'n')),
       std::string(kMax, 'n'), ""},
      // 300 KiB whose limit falls after the first byte of a three-byte character, then after
      // the second.
      {"a character cut after one byte",
       HTTPFixture::Response::Text(200, a + "\u20ac" + std::string(40 << 10, 'b')), a, ""},
      {"a character cut after two bytes",
       HTTPFixture::Response::Text(200, a.substr(1) + "\u20ac" + std::string(40 << 10, 'b')),
       a.substr(1), ""},
      {"a four-byte character that fits",
       HTTPFixture::Response::Text(200, a.substr(3) + "\U0001F600" + std::string(40 << 10, 'b')),
       a.substr(3) + "\U0001F600", ""},
      {"invalid bytes",
       HTTPFixture::Response::Text(200, "ok \xff\xfe bad \xc3( \xed\xa0\x80 end \xe2\x82"),
       "ok \ufffd\ufffd bad \ufffd( \ufffd\ufffd\ufffd end \ufffd\ufffd", ""},
  };
  // A character split by the size limit is dropped, but bytes that were bad in the answer itself
  // are replaced one for one: the encoded surrogate \xed\xa0\x80 becomes three U+FFFD, and the
  // unfinished \xe2\x82 at the end becomes two.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/v1.4.0/release.md", c.answer);
    auto got = FetchNotes(Context::Background(), "1.4.0");
    EXPECT_THAT(lastHeaders(),
                ::testing::UnorderedElementsAre(std::pair{"user-agent", "zarnu/0.1.2"},
                                                std::pair{"accept", "text/markdown, text/plain"}));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Stops the test before an empty optional could be dereferenced. It also keeps two outcomes
    // apart: notes of blank lines give an empty text, a 404 gives no text.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_TRUE(base::ValidUTF8(**got));
    EXPECT_EQ(**got, *c.want);
  }
}

}  // namespace
}  // namespace zarnu::updater
