/*
 * Decodes a pipeline request, runs its statements on one SQLite connection and builds the JSON
 * reply as text. Serve dispatches the requests in order; run prepares, binds and steps one
 * statement and hands back an Outcome, so a failing statement becomes part of the reply. In a
 * batch the Outcomes of earlier steps are kept, and holds reads them to decide whether a later
 * step runs. The connection outlives a request, so data and settings changed by one are seen by
 * the next.
 */
#include "internal/dbcopy/fake_libsql_testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/hrana/wire.h"

namespace zarnu::dbcopy {

namespace {

using nlohmann::json;

struct Outcome {
  bool ok = false;
  std::string result;  // the execute result's JSON when ok
  std::string error;   // the message otherwise
};

// The message is escaped because SQLite's messages can quote parts of the SQL. The code is the
// same for each failure, including an argument that cannot be decoded.
std::string errorJSON(const std::string& message) {
  std::string out = R"({"message":)";
  base::AppendJSONString(out, message, base::JSONEscape::Minimal);
  out += R"(,"code":"SQLITE_ERROR"})";
  return out;
}

// SQLite numbers parameters from 1, so i is raised before its first use. On false, err is set and
// the statement still belongs to the caller, which must finalize it.
bool bindArgs(sqlite3_stmt* s, const json& args, std::string& err) {
  int i = 0;
  for (const auto& a : args) {
    ++i;
    auto v = hrana::detail::decodeValue(a);
    if (!v) {
      err = v.error().message();
      return false;
    }
    // The values are bound with copies: they go away before the statement runs.
    switch (v->kind()) {
      case hrana::Value::Kind::Null:
        sqlite3_bind_null(s, i);
        break;
      case hrana::Value::Kind::Integer:
        sqlite3_bind_int64(s, i, v->integer());
        break;
      case hrana::Value::Kind::Float:
        sqlite3_bind_double(s, i, v->real());
        break;
      case hrana::Value::Kind::Text:
        sqlite3_bind_text64(s, i, v->text().data(), v->text().size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
        break;
      case hrana::Value::Kind::Blob:
        sqlite3_bind_blob64(s, i, v->blob().data(), v->blob().size(), SQLITE_TRANSIENT);
        break;
    }
  }
  return true;
}

Outcome run(sqlite3* db, const json& stmt) {
  Outcome o;
  std::string sql = stmt.value("sql", "");
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    o.error = std::string("SQLite error: ") + sqlite3_errmsg(db);
    return o;
  }
  if (!bindArgs(s, stmt.value("args", json::array()), o.error)) {
    sqlite3_finalize(s);
    return o;
  }
  // The names are collected before the first step, so a query with no rows still reports its
  // columns. A plain INSERT has none and gives empty cols and rows.
  std::string cols = "[";
  int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    if (i > 0) cols += ',';
    cols += R"({"name":)";
    base::AppendJSONString(cols, sqlite3_column_name(s, i), base::JSONEscape::Minimal);
    cols += '}';
  }
  cols += ']';
  std::string rows = "[";
  int rc;
  bool first = true;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (!first) rows += ',';
    first = false;
    rows += '[';
    for (int i = 0; i < n; ++i) {
      if (i > 0) rows += ',';
      hrana::Value v;
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          v = hrana::Value(int64_t{sqlite3_column_int64(s, i)});
          break;
        case SQLITE_FLOAT:
          v = hrana::Value(sqlite3_column_double(s, i));
          break;
        case SQLITE_TEXT:
          v = hrana::Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                                       static_cast<size_t>(sqlite3_column_bytes(s, i))));
          break;
        case SQLITE_BLOB: {
          const void* p = sqlite3_column_blob(s, i);
          v = hrana::Value::Bytes(std::string(static_cast<const char*>(p),
                                              static_cast<size_t>(sqlite3_column_bytes(s, i))));
          break;
        }
        // Only SQL NULL is left here, and v stays as constructed.
        default:
          break;
      }
      (void)hrana::detail::encodeValue(v, rows);
    }
    rows += ']';
  }
  // The message must be read before the statement is finalized. Rows gathered so far are dropped:
  // a failure on the third row returns the error alone.
  if (rc != SQLITE_DONE) {
    o.error = std::string("SQLite error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return o;
  }
  sqlite3_finalize(s);
  rows += ']';
  o.ok = true;
  // The affected count is fixed at 0, even for statements that change rows.
  o.result = R"({"cols":)" + cols + R"(,"rows":)" + rows + R"(,"affected_row_count":0})";
  return o;
}

// As the real server does, a blob argument without "base64" makes the whole request unreadable.
bool readable(const json& j) {
  // Searches objects and arrays at any depth, so one bad argument inside a batch step rejects the
  // request before any of its statements runs.
  if (j.is_object()) {
    if (j.value("type", "") == "blob" && !j.contains("base64") && !j.contains("sql")) return false;
    for (const auto& [k, v] : j.items()) {
      if (!readable(v)) return false;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (!readable(v)) return false;
    }
  }
  return true;
}

// A skipped step is nullopt and counts as neither ok nor error. If step 1 was skipped, "ok" and
// "error" on step 1 are both false, while "not" around either is true.
bool holds(const json& cond, const std::vector<std::optional<Outcome>>& done) {
  std::string type = cond.value("type", "");
  if (type == "ok" || type == "error") {
    size_t step = cond.value("step", size_t{0});
    if (step >= done.size() || !done[step]) return false;
    return done[step]->ok == (type == "ok");
  }
  if (type == "not") return !holds(cond.at("cond"), done);
  // An unexpected condition fails the running test without stopping it, and the false result makes
  // the caller skip the step, unless an enclosing "not" turns it round.
  ADD_FAILURE() << "a condition the load never sends: " << cond.dump();
  return false;
}

}  // namespace

FakeLibSQL::FakeLibSQL(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "opening " << path;
}

FakeLibSQL::~FakeLibSQL() { sqlite3_close_v2(db_); }

testutil::HTTPFixture::Response FakeLibSQL::Serve(const testutil::HTTPFixture::Request& req) {
  // Held until the reply is built, so the steps of a batch never mix with another request's
  // statements.
  std::lock_guard lock(mu_);
  if (req.method != "POST" || req.path != "/v2/pipeline") {
    return testutil::HTTPFixture::Response::Text(404, "not found");
  }
  // With exceptions off, malformed JSON gives a discarded value, which is tested next.
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.contains("requests") || !body.contains("baton") ||
      !body["baton"].is_null() || !readable(body)) {
    return testutil::HTTPFixture::Response::Text(400, "invalid pipeline request");
  }
  std::string results = "[";
  bool first = true;
  for (const auto& r : body["requests"]) {
    if (!first) results += ',';
    first = false;
    std::string type = r.value("type", "");
    if (type == "close") {
      results += R"({"type":"ok","response":{"type":"close"}})";
    } else if (type == "execute") {
      Outcome o = run(db_, r.at("stmt"));
      if (o.ok) {
        results += R"({"type":"ok","response":{"type":"execute","result":)" + o.result + "}}";
      } else {
        results += R"({"type":"error","error":)" + errorJSON(o.error) + "}";
      }
    } else if (type == "batch") {
      // Gets one entry for each step, skipped ones included, so a condition's step number is an
      // index into it.
      std::vector<std::optional<Outcome>> done;
      std::string stepResults = "[", stepErrors = "[";
      size_t i = 0;
      for (const auto& step : r.at("batch").at("steps")) {
        if (i++ > 0) {
          stepResults += ',';
          stepErrors += ',';
        }
        if (step.contains("condition") && !holds(step["condition"], done)) {
          done.push_back(std::nullopt);
          stepResults += "null";
          stepErrors += "null";
          continue;
        }
        Outcome o = run(db_, step.at("stmt"));
        // Both arrays get an entry for each step. If step 0 succeeds, step 1 fails and step 2
        // requires step 1 to be ok, the results are [result, null, null] and the errors [null,
        // error, null].
        stepResults += o.ok ? o.result : "null";
        stepErrors += o.ok ? "null" : errorJSON(o.error);
        done.push_back(std::move(o));
      }
      results += R"({"type":"ok","response":{"type":"batch","result":{"step_results":)" +
                 stepResults + R"(],"step_errors":)" + stepErrors + "]}}}";
    } else {
      // The reply built so far is discarded, but the effects of statements already run remain.
      return testutil::HTTPFixture::Response::Text(400, "unknown request type " + type);
    }
  }
  results += ']';
  return testutil::HTTPFixture::Response::JSON(
      200, R"({"baton":null,"base_url":null,"results":)" + results + "}");
}

}  // namespace zarnu::dbcopy
