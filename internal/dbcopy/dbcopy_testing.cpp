/*
 * Helpers for tests that copy databases: they fill and read databases over Hrana or as local
 * SQLite files, and watch the traffic between a client and a server. Forward turns a fixture into
 * a proxy in front of a real server, and SentRequests later decodes the requests that the fixture
 * recorded. Failures are reported to the running test, but an ASSERT here returns only from the
 * helper, so the calling test goes on.
 */
#include "internal/dbcopy/dbcopy_testing.h"

#include "internal/base/text.h"
#include "internal/http/http.h"

namespace zarnu::dbcopy::testing {

using testutil::HTTPFixture;

void Forward(HTTPFixture& fixture, const std::string& base, Override override) {
  auto client = http::Client::New(http::Options{});
  ASSERT_TRUE(client) << client.error().message();
  // The handler shares ownership of the client, which must outlive this call.
  auto shared = std::make_shared<http::Client>(std::move(*client));
  fixture.Handle("", "/", [shared, base, override](const HTTPFixture::Request& req) {
    if (override) {
      // Parsing does not throw: a body that is not JSON reaches the override as a discarded value.
      // When the override returns no answer, the request is forwarded unchanged in body.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (auto answer = override(body)) return *answer;
    }
    http::Request out;
    out.method = req.method;
    out.url = base + req.target;
    for (const auto& [k, v] : req.headers) {
      if (base::EqualFold(k, "Host") || base::EqualFold(k, "Content-Type") ||
          base::EqualFold(k, "Authorization")) {
        out.headers.Set(k, v);
      }
    }
    out.body = req.body;
    auto resp = shared->Do(Context::Background(), std::move(out));
    // An unreachable server becomes a 502 with the error text as its body, so the client under
    // test sees an HTTP failure.
    if (!resp) return HTTPFixture::Response::Text(502, resp.error().message());
    HTTPFixture::Response answer;
    answer.status = resp->status;
    if (auto ct = resp->headers.Get("Content-Type"))
      answer.headers.push_back({"Content-Type", *ct});
    answer.body = std::move(resp->body);
    return answer;
  });
}

std::vector<Sent> SentRequests(const HTTPFixture& fixture) {
  std::vector<Sent> out;
  for (const auto& req : fixture.Requests()) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      ADD_FAILURE() << "not a pipeline request: " << req.body.substr(0, 200);
      continue;
    }
    // Each pipeline entry gives one Sent, with sql and args matched by index. A batch of three
    // steps followed by a close gives one Sent with three statements.
    for (const auto& r : body["requests"]) {
      Sent s;
      s.type = r.value("type", "");
      if (s.type == "close") continue;
      if (s.type == "execute") {
        s.sql.push_back(r["stmt"]["sql"]);
        s.args.push_back(r["stmt"]["args"]);
      } else {
        for (const auto& step : r["batch"]["steps"]) {
          s.sql.push_back(step["stmt"]["sql"]);
          s.args.push_back(step["stmt"]["args"]);
        }
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

hrana::Client ClientFor(const std::string& url, const std::string& host) {
  auto c = hrana::New(url, "");
  EXPECT_TRUE(c) << c.error().message();
  return host.empty() ? *c : c->WithHost(host);
}

void RunSQL(const hrana::Client& db, const std::vector<std::string>& statements) {
  std::vector<hrana::Stmt> stmts;
  for (const auto& s : statements) stmts.push_back(hrana::Stmt{s, {}});
  auto r = db.Execute(Context::Background(), stmts);
  ASSERT_TRUE(r) << r.error().message();
}

std::vector<hrana::Row> Rows(const hrana::Client& db, const std::string& sql) {
  auto r = db.Query(Context::Background(), sql);
  EXPECT_TRUE(r) << r.error().message();
  // A failed query also returns no rows, but has already failed the test.
  return r ? r->Rows : std::vector<hrana::Row>{};
}

std::vector<hrana::Row> LocalRows(const std::filesystem::path& path, const std::string& sql) {
  auto db = Local::Open(Context::Background(), path, Local::Mode::Existing);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return {};
  auto rows = (*db)->Query(sql);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<hrana::Row>{};
}

void MakeFile(const std::filesystem::path& path, const std::vector<std::string>& statements) {
  auto db = Local::Open(Context::Background(), path, Local::Mode::Create);
  ASSERT_TRUE(db) << db.error().message();
  // Statements run one by one and stop at the first failure, which the message names.
  for (const auto& s : statements) {
    auto r = (*db)->Exec(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message();
  }
  ASSERT_TRUE((*db)->Close());
}

}  // namespace zarnu::dbcopy::testing
