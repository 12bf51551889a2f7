/*
 * Checks Client and TransactionBuilder from two sides. The Client and Transaction tests queue
 * canned answers on an HTTPFixture, make the calls, then compare the recorded requests and the
 * resulting errors with exact text. The Sqld tests run statements on a real server, each in a
 * database of its own where it needs one, to confirm that values, rollback and refusals behave as
 * the canned answers assume. Answers are used up in the order they were queued, so they must be
 * queued before the calls and in the same order.
 */
#include "internal/hrana/hrana.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/testutil/http_fixture.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::hrana {
namespace {

using nlohmann::json;
using testutil::HTTPFixture;

Context bg() { return Context::Background(); }

// EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions returning
// void.
Client clientFor(const std::string& url, const std::string& token = "") {
  auto c = New(url, token);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

// An answer of n execute results with no rows (and the close request's).
std::string okResults(int n) {
  std::string out = R"({"baton":null,"base_url":null,"results":[)";
  // The comma after each execute result is valid because the close result always follows. The
  // answer thus holds n + 1 results: okResults(0) has one, okResults(2) has three.
  for (int i = 0; i < n; ++i) {
    out += R"({"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[]}}},)";
  }
  out += R"({"type":"ok","response":{"type":"close"}}]})";
  return out;
}

// A batch answer with the given step results (true: a result) and step errors ("" for none).
std::string batchAnswer(const std::vector<bool>& results, const std::vector<std::string>& errors) {
  json r = json::array(), e = json::array();
  // A step without a result, or below without an error, is JSON null and not left out, so index i
  // in both arrays stands for step i of the batch.
  for (bool b : results) r.push_back(b ? json::parse(R"({"cols":[],"rows":[]})") : json());
  for (const auto& m : errors) e.push_back(m.empty() ? json() : json{{"message", m}});
  // nlohmann::json turns a braced list into an object only if every element is a pair starting
  // with a string. That makes "results" an array of two objects, the batch's and the close
  // request's.
  json body = {
      {"baton", nullptr},
      {"results",
       {{{"type", "ok"},
         {"response", {{"type", "batch"}, {"result", {{"step_results", r}, {"step_errors", e}}}}}},
        {{"type", "ok"}, {"response", {{"type", "close"}}}}}}};
  return body.dump();
}

TEST(Client, SendsOnePipelineRequest) {
  HTTPFixture server;
  // Two statements need three results, as the client adds a close request of its own.
  server.Enqueue(HTTPFixture::Response::JSON(200, okResults(2)));
  Client c = clientFor(server.URL("/db/"), "tok-123").WithHost("app.sqld");
  auto r = c.Execute(bg(), {Stmt{"CREATE TABLE t (a)", {}}, Stmt{"INSERT INTO t VALUES (?), (?)",
                                                                 {Value(true), Value::Bytes("")}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 2u);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The base URL ends in a slash, which must not show up twice in the path.
  EXPECT_EQ(reqs[0].path, "/db/v2/pipeline");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].Header("Host"), "app.sqld");
  // The j delimiter is needed because the SQL holds )" which would end a plain raw string. The
  // true sent above becomes the integer "1"; integers travel as strings, since a reader that takes
  // JSON numbers as doubles loses digits beyond 2^53. An empty blob keeps its type with an empty
  // "base64".
  EXPECT_EQ(
      reqs[0].body,
      R"j({"baton":null,"requests":[)j"
      R"j({"type":"execute","stmt":{"sql":"CREATE TABLE t (a)","args":[],"want_rows":true}},)j"
      R"j({"type":"execute","stmt":{"sql":"INSERT INTO t VALUES (?), (?)","args":[)j"
      R"j({"type":"integer","value":"1"},{"type":"blob","base64":""}],"want_rows":true}},)j"
      R"j({"type":"close"}]})j");
}

TEST(Client, WithoutTokenOrHost) {
  HTTPFixture server;
  server.Enqueue(HTTPFixture::Response::JSON(200, okResults(0)));
  Client base = clientFor(server.URL());
  // WithHost returns another client and leaves base as it was, so the request sent through base
  // below must not carry this host.
  Client other = base.WithHost("mastra.sqld");
  EXPECT_EQ(base.host(), "");
  EXPECT_EQ(other.host(), "mastra.sqld");
  auto r = base.Execute(bg(), {});
  ASSERT_TRUE(r) << r.error().message();
  // Even without statements a request goes out with just the close in it, and the close's result
  // is not handed to the caller.
  EXPECT_TRUE(r->empty());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_EQ(reqs[0].Header("Host"), server.Address());
  EXPECT_EQ(reqs[0].body, R"({"baton":null,"requests":[{"type":"close"}]})");
}

TEST(Client, AnswerFailures) {
  // White space is trimmed before the text is cut to 300 bytes. Cutting first would count the two
  // leading spaces and leave only 298 x's.
  std::string longBody = "  " + std::string(1000, 'x') + "\n";
  // Query sends two requests, the execute and the close. okResults(0) answers just one of them,
  // which gives the "1 results for 2 requests" of the first case.
  struct Case {
    std::string name;
    HTTPFixture::Response answer;
    std::string want;
  } cases[] = {
      {"one result too few", HTTPFixture::Response::JSON(200, okResults(0)),
       "the database answered 1 results for 2 requests"},
      {"403 with a long body", HTTPFixture::Response::Text(403, longBody),
       "the database refused the token (HTTP 403): " + std::string(300, 'x')},
      {"401", HTTPFixture::Response::Text(401, "Unauthorized\n"),
       "the database refused the token (HTTP 401): Unauthorized"},
      {"404", HTTPFixture::Response::Text(404, " namespace not found "),
       "the database answered HTTP 404: namespace not found"},
      {"not JSON", HTTPFixture::Response::JSON(200, "<html>"),
       "reading the database's answer: the answer is not JSON"},
      {"statement error",
       HTTPFixture::Response::JSON(
           200, R"({"results":[{"type":"error","error":{"message":"SQLite error: no such table: )"
                R"(t","code":"SQLITE_UNKNOWN"}},{"type":"ok","response":{"type":"close"}}]})"),
       "SELECT * FROM t: SQLite error: no such table: t"},
      {"no answer",
       HTTPFixture::Response::JSON(200, R"({"results":[{"type":"ok"},{"type":"ok"}]})"),
       "SELECT * FROM t: no answer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    server.Enqueue(c.answer);
    // The line break and indentation in the SQL check that messages name a statement on one line,
    // as "SELECT * FROM t".
    auto r = clientFor(server.URL()).Query(bg(), "SELECT *\n  FROM t");
    ASSERT_FALSE(r);
    // The whole message is compared. For broken JSON the in-place reader behind QueryPage adds a
    // reason and a byte position, so that wanted text holds for Query only.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Client, RefusesValuesBeforeSending) {
  HTTPFixture server;
  Client c = clientFor(server.URL());
  auto r = c.Query(bg(), "SELECT ?", {Value(std::nan(""))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "NaN cannot be sent to libSQL");
  // The second argument is the statements to run before BEGIN, the third the body of the
  // transaction.
  auto t = c.Transaction(bg(), {}, {Stmt{"SELECT ?", {Value(-INFINITY)}}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "-Inf cannot be sent to libSQL");
  // No answer is queued: both values must be refused while the request is being built, before
  // anything reaches the server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Client, CancelledContextEndsTheRequest) {
  HTTPFixture server;
  server.Enqueue(HTTPFixture::Response::NoAnswer());
  auto [ctx, cancel] = bg().WithCancel();
  // Waiting for the request first makes the cancel hit a call that is already in flight, not one
  // that never started. cancel is copied by an init capture because before C++20 a lambda cannot
  // capture a structured binding.
  std::thread stopper([&, cancel = cancel] {
    server.WaitForRequests(1);
    cancel();
  });
  auto r = clientFor(server.URL()).Query(ctx, "SELECT 1");
  // Joined before the assertions: ASSERT_FALSE returns on failure, and destroying a thread that is
  // still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
}

TEST(Transaction, StepsAndConditions) {
  HTTPFixture server;
  // Three steps for an empty body: BEGIN and COMMIT gave results, ROLLBACK was skipped and so has
  // neither result nor error.
  server.Enqueue(HTTPFixture::Response::JSON(200, batchAnswer({true, true, false}, {"", "", ""})));
  server.Enqueue(HTTPFixture::Response::JSON(
      200, batchAnswer({true, true, true, true, true, false}, {"", "", "", "", "", ""})));
  Client c = clientFor(server.URL());
  ASSERT_TRUE(c.Transaction(bg(), {}, {}));
  ASSERT_TRUE(c.Transaction(
      bg(), {Stmt{"PRAGMA foreign_keys = OFF", {}}},
      {Stmt{"INSERT INTO t VALUES (?)", {Value(1)}}, Stmt{"INSERT INTO t VALUES (2)", {}}}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto steps = [](const std::string& body) {
    return json::parse(body)["requests"][0]["batch"]["steps"];
  };
  auto st = [](const std::string& sql) {
    return json{{"sql", sql}, {"args", json::array()}, {"want_rows", true}};
  };
  // Conditions refer to steps by their index in the batch, so statements placed before BEGIN shift
  // all the numbers after them.
  auto ok = [](int i) { return json{{"type", "ok"}, {"step", i}}; };
  auto notOk = [&](int i) { return json{{"type", "not"}, {"cond", ok(i)}}; };
  // ROLLBACK hangs on COMMIT not having succeeded, which covers a failed COMMIT as well as a
  // skipped one. The extra parentheses keep the macro from splitting the braced list at its
  // commas.
  EXPECT_EQ(steps(reqs[0].body), (json{{{"stmt", st("BEGIN")}},
                                       {{"stmt", st("COMMIT")}, {"condition", ok(0)}},
                                       {{"stmt", st("ROLLBACK")}, {"condition", notOk(1)}}}));
  json insert = st("INSERT INTO t VALUES (?)");
  insert["args"] = json::array({{{"type", "integer"}, {"value", "1"}}});
  EXPECT_EQ(steps(reqs[1].body),
            (json{{{"stmt", st("PRAGMA foreign_keys = OFF")}},
                  {{"stmt", st("BEGIN")}, {"condition", ok(0)}},
                  {{"stmt", insert}, {"condition", ok(1)}},
                  {{"stmt", st("INSERT INTO t VALUES (2)")}, {"condition", ok(2)}},
                  {{"stmt", st("COMMIT")}, {"condition", ok(3)}},
                  {{"stmt", st("ROLLBACK")}, {"condition", notOk(4)}}}));
  EXPECT_EQ(json::parse(reqs[1].body)["requests"][1], (json{{"type", "close"}}));
}

TEST(Transaction, Failures) {
  // The steps are BEGIN 0, the inserts 1 and 2, COMMIT 3 and ROLLBACK 4, so an error at index 2
  // names the second insert. An empty want means success: once COMMIT has a result, an error from
  // ROLLBACK does not count.
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"a body statement failed",
       batchAnswer({true, true, false, false, true}, {"", "", "UNIQUE constraint failed", "", ""}),
       "INSERT INTO t VALUES (2): UNIQUE constraint failed"},
      {"only ROLLBACK reported an error",
       batchAnswer({true, true, true, true, false}, {"", "", "", "", "no transaction is active"}),
       ""},
      {"COMMIT did not run", batchAnswer({true, true, true, false, false}, {"", "", "", "", ""}),
       "the database stopped the transaction before COMMIT"},
      {"steps missing", batchAnswer({true, true}, {"", ""}),
       "the database answered 2 steps for 5 statements"},
      {"batch refused",
       R"({"results":[{"type":"error","error":{"message":"batch too large"}},{"type":"ok"}]})",
       "batch too large"},
      {"batch not run", R"({"results":[{"type":"error"},{"type":"ok"}]})",
       "the database did not run the batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    server.Enqueue(HTTPFixture::Response::JSON(200, c.answer));
    auto r = clientFor(server.URL())
                 .Transaction(bg(), {},
                              {Stmt{"INSERT INTO t VALUES (1)", {}},
                               Stmt{"INSERT INTO t\n  VALUES (2)", {}}});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Transaction, BuilderStartsAgainAfterEachRun) {
  HTTPFixture server;
  server.Enqueue(HTTPFixture::Response::JSON(
      200,
      batchAnswer({true, true, false, false, true}, {"", "", "UNIQUE constraint failed", "", ""})));
  server.Enqueue(HTTPFixture::Response::JSON(
      200, batchAnswer({true, true, true, true, false}, {"", "", "", "", ""})));
  server.Enqueue(HTTPFixture::Response::JSON(
      200, batchAnswer({true, true, true, true, false}, {"", "", "", "", ""})));
  Client c = clientFor(server.URL());
  const std::vector<Stmt> before{Stmt{"PRAGMA foreign_keys = OFF", {}}};
  TransactionBuilder tx(before);
  tx.Reserve(1 << 20);
  // Quotes and a line break in the SQL and quotes in the value must survive JSON escaping, and the
  // SQL must also survive being read back for the error message.
  ASSERT_TRUE(tx.Add(Stmt{"INSERT INTO \"t\"\nVALUES (?)", {Value("it's \"1\"")}}));
  // A statement that cannot be sent leaves the body as it was.
  auto nan = tx.Add(Stmt{"INSERT INTO t VALUES (?)", {Value(std::nan(""))}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "NaN cannot be sent to libSQL");
  EXPECT_EQ(tx.size(), 1u);
  // The failing statement is named as it was sent, read back from the request.
  auto failed = tx.Run(bg(), c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "INSERT INTO \"t\" VALUES (?): UNIQUE constraint failed");
  // The body is dropped after a failed run too, so a retry has to add its statements again.
  EXPECT_TRUE(tx.empty());
  // The next run holds only its own statements, byte for byte what Transaction sends.
  const Stmt second{"INSERT INTO t VALUES (2)", {}};
  ASSERT_TRUE(tx.Add(second));
  ASSERT_TRUE(tx.Run(bg(), c));
  ASSERT_TRUE(c.Transaction(bg(), before, {second}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Equal bodies also show that the statements before BEGIN stay with the builder from run to run.
  EXPECT_EQ(reqs[1].body, reqs[2].body);
  auto steps = json::parse(reqs[0].body)["requests"][0]["batch"]["steps"];
  // Five steps, not six: nothing of the refused NaN statement got into the request.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[2]["stmt"]["args"][0]["value"], "it's \"1\"");
}

// Against the real server.

TEST(Sqld, ValuesRoundTrip) {
  ZARNU_SQLD_OR_SKIP(server);
  auto db = server->NewDatabase();
  ASSERT_TRUE(db) << db.error().message();
  // The server picks the database by the Host header, so the name of the new database is set as
  // the client's host.
  Client c = clientFor(server->URL()).WithHost(*db);
  std::string bytes;
  // Every byte value once, including NUL and bytes that are not valid UTF-8, which only a blob can
  // carry.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The integer limits would lose digits if read as doubles, and the text needs multi-byte
  // characters and several kinds of escapes. Null, empty text and empty blob must come back as
  // three different values.
  Row values = {Value(),
                Value(std::numeric_limits<int64_t>::max()),
                Value(std::numeric_limits<int64_t>::min()),
                Value(false),
                Value(0.1),
                Value(-2.5e-300),
                Value(1e300),
                Value("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01"),
                Value(""),
                Value::Bytes(bytes),
                Value::Bytes("")};
  auto r = c.Query(bg(), "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?", values);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rows.size(), 1u);
  Row want = values;
  // A bool is sent as an integer, so false comes back as 0.
  want[3] = Value(0);
  EXPECT_EQ(r->Rows[0], want);
  EXPECT_EQ(r->Columns.size(), 11u);

  // The in-place reader reads the same, and fails as Query does.
  auto page = c.QueryPage(bg(), "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?", values);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  // A page's values point into its answer; Copy makes a Row that owns its bytes and can be
  // compared with want.
  EXPECT_EQ(page->Copy(0), want);
  EXPECT_EQ(page->Columns(), r->Columns);
  // Read again into the memory of the first page, which has room for it.
  std::string buffer = std::move(*page).Recycle();
  // Checking the page after the move is well defined, because Recycle resets it to an empty Page.
  // Values taken from the page earlier must not be used once its buffer is reused.
  EXPECT_TRUE(page->empty());
  const char* memory = buffer.data();
  auto again =
      c.QueryPage(bg(), "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?", values, std::move(buffer));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Copy(0), want);
  // On char pointers EXPECT_EQ compares addresses, not text. They match only if the buffer was
  // moved all the way through and was never reallocated.
  EXPECT_EQ(std::move(*again).Recycle().data(), memory);
  auto missing = c.Query(bg(), "SELECT * FROM missing");
  auto missingPage = c.QueryPage(bg(), "SELECT * FROM missing");
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missingPage);
  EXPECT_EQ(missingPage.error().message(), missing.error().message());
}

TEST(Sqld, StatementsAndTransactions) {
  ZARNU_SQLD_OR_SKIP(server);
  auto db = server->NewDatabase();
  ASSERT_TRUE(db) << db.error().message();
  Client c = clientFor(server->URL()).WithHost(*db);
  auto r = c.Execute(
      bg(), {Stmt{"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}},
             Stmt{"INSERT INTO t VALUES (1, 'a')", {}}, Stmt{"SELECT id, v AS value FROM t", {}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[2].Columns, (std::vector<std::string>{"id", "value"}));
  EXPECT_EQ((*r)[2].Rows, (std::vector<Row>{{Value(1), Value("a")}}));

  auto bad = c.Execute(bg(), {Stmt{"SELECT 1", {}}, Stmt{"SELECT * FROM nope", {}}});
  ASSERT_FALSE(bad);
  // The error names the statement that failed, not the first one sent.
  EXPECT_EQ(bad.error().message(), "SELECT * FROM nope: SQLite error: no such table: nope");

  // The second body statement fails: nothing of the transaction stays.
  std::string longInsert = "INSERT INTO t (id, v)\n VALUES (1, '" + std::string(200, 'x') + "')";
  auto t = c.Transaction(bg(), {Stmt{"PRAGMA foreign_keys = OFF", {}}},
                         {Stmt{"INSERT INTO t VALUES (2, 'b')", {}}, Stmt{longInsert, {}},
                          Stmt{"INSERT INTO t VALUES (3, 'c')", {}}});
  ASSERT_FALSE(t);
  // Names of statements are cut at 120 characters: the part up to the opening quote is 34 long
  // once the line break is folded, and 86 x's fill the rest. The three bytes after it are an
  // ellipsis in UTF-8.
  EXPECT_EQ(t.error().message(), "INSERT INTO t (id, v) VALUES (1, '" + std::string(86, 'x') +
                                     "\xe2\x80\xa6: SQLite error: UNIQUE constraint failed: t.id");
  auto rows = c.Query(bg(), "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  // Row 2 had been inserted before the failure and was rolled back; the insert of row 3 was
  // skipped.
  EXPECT_EQ(rows->Rows, (std::vector<Row>{{Value(1)}}));

  ASSERT_TRUE(
      c.Transaction(bg(), {}, {Stmt{"INSERT INTO t VALUES (?, ?)", {Value(2), Value("b")}}}));
  rows = c.Query(bg(), "SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().message();
  // Row 1 from the start and the new row 2, whose id is free again after the rollback.
  EXPECT_EQ(rows->Rows, (std::vector<Row>{{Value(2)}}));
  ASSERT_TRUE(c.Transaction(bg(), {}, {}));
}

TEST(Sqld, UnknownNamespace) {
  ZARNU_SQLD_OR_SKIP(server);
  auto r = clientFor(server->URL()).WithHost("missing.sqld").Query(bg(), "SELECT 1");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the rest of the message is the server's own text.
  EXPECT_EQ(r.error().message().rfind("the database answered HTTP 404: ", 0), 0u)
      << r.error().message();
}

TEST(Sqld, Token) {
  ZARNU_SQLD_OR_SKIP(server, testutil::SqldOptions{.auth = true});
  auto db = server->NewDatabase();
  ASSERT_TRUE(db) << db.error().message();
  // A missing token and a wrong one must both give HTTP 401, and the same query with the server's
  // token must work, so the refusals come from the token and not from the host or the statement.
  auto refused = clientFor(server->URL()).WithHost(*db).Query(bg(), "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("the database refused the token (HTTP 401): ", 0), 0u)
      << refused.error().message();
  auto wrong = clientFor(server->URL(), "not-a-token").WithHost(*db).Query(bg(), "SELECT 1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message().rfind("the database refused the token (HTTP 401): ", 0), 0u);
  auto ok = clientFor(server->URL(), server->Token()).WithHost(*db).Query(bg(), "SELECT 1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Rows, (std::vector<Row>{{Value(1)}}));
}

}  // namespace
}  // namespace zarnu::hrana
