// ApplySchema against the real sqld and against the HTTP fixture for the answers sqld never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ses/ses.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::ses {
namespace {

using ::testing::HasSubstr;
using testutil::HTTPFixture;

// Covers the three schemes that are rewritten, the two that stay, and URLs with no, one and two
// trailing slashes.
TEST(PipelineURL, SchemesAndSlashes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"libsql://db-acme.turso.io//", "https://db-acme.turso.io/v2/pipeline"},
      {"wss://db.acme.test/", "https://db.acme.test/v2/pipeline"},
      {"ws://127.0.0.1:8080", "http://127.0.0.1:8080/v2/pipeline"},
      {"https://db.acme.test", "https://db.acme.test/v2/pipeline"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v2/pipeline"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipelineURL(c.in), c.out) << c.in;
}

// Both statements carry IF NOT EXISTS, which lets the test run the script twice on one database.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY, name TEXT);\n"
    "CREATE INDEX IF NOT EXISTS tokens_name ON tokens (name);";

// sqld picks the namespace by the first label of the Host header: "127" for 127.0.0.1.
TEST(ApplySchema, RunsOnSqldWithAndWithoutAToken) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with a token" : "without a token");
    ZARNU_SQLD_OR_SKIP(server, {.auth = auth});
    ASSERT_TRUE(server->CreateNamespace("127"));
    const auto ctx = Context::Background();
    secrets::Secret token(server->Token());
    std::string url = server->URL() + "/";
    auto applied = ApplySchema(ctx, url, token, kSchema);
    ASSERT_TRUE(applied) << applied.error().message() << server->Log();
    // Again: the script is written to run on an existing schema.
    ASSERT_TRUE(ApplySchema(ctx, url, token, kSchema));
    // Writing a row proves that the script really created the table and was not merely accepted.
    ASSERT_TRUE(ApplySchema(ctx, url, token, "INSERT INTO tokens VALUES ('a@acme.test', 'A')"));
    // sqld reports a failed statement inside an answer with status 200, so this error has to come
    // out of the result list; a failed status would give the other message.
    auto failed = ApplySchema(ctx, url, token, "INSERT INTO missing VALUES (1)");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("applying the schema: "));
    EXPECT_THAT(failed.error().message(), HasSubstr("no such table: missing"));
    if (auth) {
      // An empty token sends no Authorization header at all, which a server that wants one answers
      // with 401.
      auto refused = ApplySchema(ctx, url, secrets::Secret(), kSchema);
      ASSERT_FALSE(refused);
      EXPECT_THAT(refused.error().message(), HasSubstr("the database answered 401: "));
    }
  }
}

// Each case queues one answer and checks both sides of the exchange: what ApplySchema makes of the
// answer, and the request that it sent for it.
TEST(ApplySchema, SendsOneRequestAndReadsEveryAnswer) {
  HTTPFixture server;
  struct Case {
    std::string name;
    HTTPFixture::Response answer;
    std::string token;
    std::string error;  // empty: success
  } cases[] = {
      {"fine",
       HTTPFixture::Response::JSON(200,
                                   R"({"baton":null,"results":[{"type":"ok"},{"type":"ok"}]})"),
       "tok", ""},
      {"no results", HTTPFixture::Response::JSON(200, "{}"), "", ""},
      {"the close failed",
       HTTPFixture::Response::JSON(
           200,
           R"({"results":[{"type":"ok"},{"type":"error","error":{"message":"stream gone"}}]})"),
       "", "applying the schema: stream gone"},
      {"refused", HTTPFixture::Response::Text(401, "\n\n  Unauthorized: bad token \n\n"), "tok",
       "the database answered 401: Unauthorized: bad token"},
      {"no JSON", HTTPFixture::Response::Text(200, "<html>"), "", "<any>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.answer);
    // One server takes the requests of all cases, so the count is compared with its value just
    // before the call.
    size_t before = server.RequestCount();
    // The ws scheme and the doubled slash take the URL rewriting through a real request; the
    // target below must come out without either.
    auto r = ApplySchema(Context::Background(), "ws://" + server.Address() + "//",
                         secrets::Secret(c.token), "CREATE TABLE t (a);");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // "<any>" asks for some error without fixing its text, because the wording is the JSON
      // parser's own.
      if (c.error != "<any>") {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
    ASSERT_EQ(server.RequestCount(), before + 1);
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v2/pipeline");
    // Compared as text, so the order of the keys counts too: "sql" comes before "type".
    EXPECT_EQ(req.body,
              R"({"requests":[{"sql":"CREATE TABLE t (a);","type":"sequence"},{"type":"close"}]})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    if (c.token.empty()) {
      EXPECT_FALSE(req.Header("Authorization"));
    } else {
      EXPECT_TRUE(req.HasBearer(c.token));
    }
  }
}

TEST(ApplySchema, UsesWhatArrivedOfACutAnswerAndNoMoreThanOneMebibyte) {
  HTTPFixture server;
  HTTPFixture::Response cut;
  cut.raw = [](const std::function<bool(std::string_view)>& send) {
    // The header promises 500 bytes, but the JSON that follows is complete after 57, and then the
    // connection has nothing more to give.
    send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
        R"({"results":[{"type":"error","error":{"message":"half"}}]})");
  };
  server.Enqueue(cut);
  auto r = ApplySchema(Context::Background(), server.URL(), secrets::Secret(), "SELECT 1");
  ASSERT_FALSE(r);
  // The part that arrived is whole JSON, so the database's own error is reported and not the
  // broken transfer.
  EXPECT_EQ(r.error().message(), "applying the schema: half");

  // An error text longer than the limit: the answer is cut there and no longer decodes.
  std::string big = R"({"results":[{"type":"error","error":{"message":")" +
                    std::string(2u << 20, 'x') + R"("}}]})";
  server.Enqueue(HTTPFixture::Response::JSON(200, big));
  auto large = ApplySchema(Context::Background(), server.URL(), secrets::Secret(), "SELECT 1");
  ASSERT_FALSE(large);
  // The cut at 1 MiB falls inside the string of 2 MiB, so the closing quote and brackets are lost.
  // The error must be the parser's, with nothing of the half-read message taken for the
  // database's.
  EXPECT_THAT(large.error().message(), ::testing::Not(HasSubstr("applying the schema")));
}

}  // namespace
}  // namespace zarnu::ses
