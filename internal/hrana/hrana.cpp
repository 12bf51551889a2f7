#include "internal/hrana/hrana.h"

#include <optional>

#include "internal/base/text.h"
#include "internal/hrana/wire.h"
#include "internal/http/http.h"

namespace zarnu::hrana {

using detail::Condition;
using detail::RequestResult;

namespace {

// Every exchange, response body included, ends after this long.
constexpr auto kTimeout = std::chrono::seconds(300);
// At most this much of a refusal's body goes into the message.
constexpr size_t kBodyShown = 300;

Result<std::string> executeRequest(const Stmt& s) {
  std::string out = R"({"type":"execute","stmt":)";
  if (auto r = detail::encodeStmt(s, out); !r) return r.error();
  out += '}';
  return out;
}

}  // namespace

// The round trip and the batch, kept out of the header.
struct Client::Pipeline {
  // One POST of the requests followed by a close request; the results come back unexamined,
  // one per request sent (close included).
  static Result<std::vector<RequestResult>> pipeline(const Client& c, const Context& ctx,
                                                     const std::vector<std::string>& requests) {
    std::string body = R"({"baton":null,"requests":[)";
    size_t size = body.size() + 32;
    for (const auto& r : requests) size += r.size() + 1;
    body.reserve(size);
    for (const auto& r : requests) {
      body += r;
      body += ',';
    }
    body += R"({"type":"close"}]})";
    const size_t sent = requests.size() + 1;

    http::Request req;
    req.method = "POST";
    req.url = c.endpoint_;
    req.headers.Set("Content-Type", "application/json");
    if (!c.host_.empty()) req.headers.Set("Host", c.host_);
    if (!c.token_.empty()) req.headers.Set("Authorization", "Bearer " + c.token_);
    req.body = std::move(body);

    auto resp = c.http_->Do(ctx, std::move(req));
    if (!resp) return resp.error();
    if (resp->status != 200) {
      std::string shown(base::TrimSpace(resp->body).substr(0, kBodyShown));
      if (resp->status == 401 || resp->status == 403) {
        return Errorf("the database refused the token (HTTP {}): {}", resp->status, shown);
      }
      return Errorf("the database answered HTTP {}: {}", resp->status, shown);
    }
    auto results = detail::decodeResponse(resp->body);
    if (!results) return Errorf("reading the database's answer: {}", results.error());
    if (results->size() != sent) {
      return Errorf("the database answered {} results for {} requests", results->size(), sent);
    }
    return results;
  }

  // One batch request of the statements, each with its condition; the outcome of every step.
  static Result<std::vector<detail::StepOutcome>> runBatch(
      const Client& c, const Context& ctx, const std::vector<const Stmt*>& statements,
      const std::vector<std::optional<Condition>>& conditions) {
    std::string req = R"({"type":"batch","batch":{"steps":[)";
    for (size_t i = 0; i < statements.size(); ++i) {
      if (i > 0) req += ',';
      req += R"({"stmt":)";
      if (auto r = detail::encodeStmt(*statements[i], req); !r) return r.error();
      if (conditions[i]) {
        req += R"(,"condition":)";
        detail::encodeCondition(*conditions[i], req);
      }
      req += '}';
    }
    req += "]}}";
    auto results = pipeline(c, ctx, {std::move(req)});
    if (!results) return results.error();
    const RequestResult& r = results->front();
    if (r.type != "ok" || !r.has_response) {
      if (r.has_error) return Error(r.error);
      return Errorf("the database did not run the batch");
    }
    auto steps = detail::decodeBatchResult(r.result);
    if (!steps) return steps.error();
    if (steps->size() != statements.size()) {
      return Errorf("the database answered {} steps for {} statements", steps->size(),
                    statements.size());
    }
    return steps;
  }
};

Client Client::WithHost(std::string host) const {
  Client c = *this;
  c.host_ = std::move(host);
  return c;
}

Result<std::vector<Rows>> Client::Execute(const Context& ctx,
                                          const std::vector<Stmt>& statements) const {
  std::vector<std::string> requests;
  requests.reserve(statements.size());
  for (const auto& s : statements) {
    auto r = executeRequest(s);
    if (!r) return r.error();
    requests.push_back(std::move(*r));
  }
  auto results = Pipeline::pipeline(*this, ctx, requests);
  if (!results) return results.error();
  std::vector<Rows> out;
  out.reserve(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    const RequestResult& r = (*results)[i];
    if (r.type != "ok" || !r.has_response) {
      return Errorf("{}: {}", detail::short_(statements[i].SQL),
                    r.has_error ? r.error : "no answer");
    }
    auto rows = detail::decodeResult(r.result);
    if (!rows) return rows.error();
    out.push_back(std::move(*rows));
  }
  return out;
}

Result<Rows> Client::Query(const Context& ctx, std::string sql, std::vector<Value> args) const {
  std::vector<Stmt> one;
  one.push_back(Stmt{std::move(sql), std::move(args)});
  auto r = Execute(ctx, one);
  if (!r) return r.error();
  return std::move(r->front());
}

Result<void> Client::Transaction(const Context& ctx, const std::vector<Stmt>& before,
                                 const std::vector<Stmt>& body) const {
  static const Stmt kBegin{"BEGIN", {}};
  static const Stmt kCommit{"COMMIT", {}};
  static const Stmt kRollback{"ROLLBACK", {}};
  std::vector<const Stmt*> steps;
  std::vector<std::optional<Condition>> conditions;
  auto add = [&](const Stmt& s) {
    // Each step runs only once the step before it has succeeded.
    if (steps.empty()) {
      conditions.push_back(std::nullopt);
    } else {
      conditions.push_back(detail::okCondition(static_cast<int>(steps.size() - 1)));
    }
    steps.push_back(&s);
  };
  for (const auto& s : before) add(s);
  add(kBegin);
  for (const auto& s : body) add(s);
  add(kCommit);
  const size_t commit = steps.size() - 1;
  steps.push_back(&kRollback);
  conditions.push_back(detail::notCondition(detail::okCondition(static_cast<int>(commit))));

  auto outcome = Pipeline::runBatch(*this, ctx, steps, conditions);
  if (!outcome) return outcome.error();
  // firstStepError: the lowest failed step up to COMMIT; what ROLLBACK reports never counts.
  for (size_t i = 0; i <= commit; ++i) {
    const auto& o = (*outcome)[i];
    if (o.has_error) return Errorf("{}: {}", detail::short_(steps[i]->SQL), o.error);
  }
  if (!(*outcome)[commit].has_result) {
    return Errorf("the database stopped the transaction before COMMIT");
  }
  return Ok();
}

Result<Client> New(std::string_view url, std::string token) {
  auto base = BaseURL(url);
  if (!base) return base.error();
  http::Options opts;
  opts.timeout = kTimeout;
  // The 300-second limit is the only one: a long statement may keep the line quiet for a
  // while, and answers are read whole whatever their size (callers bound them).
  opts.stall_timeout = std::chrono::nanoseconds(0);
  opts.max_body = 0;  // no limit
  auto h = http::Client::New(opts);
  if (!h) return h.error();
  Client c;
  c.endpoint_ = *base + "/v2/pipeline";
  c.token_ = std::move(token);
  c.http_ = std::make_shared<const http::Client>(std::move(*h));
  return c;
}

}  // namespace zarnu::hrana
