#include "internal/hrana/hrana.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/text.h"
#include "internal/hrana/wire.h"
#include "internal/http/http.h"

namespace zarnu::hrana {

using detail::Condition;
using detail::RequestResult;

namespace {

// The value of ZARNU_HRANA_DECODER that reads pages through the JSON tree.
constexpr std::string_view kTreeDecoder = "tree";

// Every exchange, response body included, ends after this long.
constexpr auto kTimeout = std::chrono::seconds(300);
// An answer of unknown length is read in steps of at least this.
constexpr size_t kReadChunk = 64 * 1024;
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
  // One POST of a whole request body; the body of a 200 answer. The body is read from where it
  // lies, so a caller may keep its buffer for the next request.
  static Result<std::string> post(const Client& c, const Context& ctx, std::string_view body,
                                  std::string into = {}) {
    http::Request req;
    req.method = "POST";
    req.url = c.endpoint_;
    req.headers.Set("Content-Type", "application/json");
    if (!c.host_.empty()) req.headers.Set("Host", c.host_);
    if (!c.token_.empty()) req.headers.Set("Authorization", "Bearer " + c.token_);
    req.content_length = body.size();
    req.body_reader = [body](char* buf, size_t n) mutable -> Result<size_t> {
      n = std::min(n, body.size());
      std::memcpy(buf, body.data(), n);
      body.remove_prefix(n);
      return n;
    };

    auto resp = c.http_->Stream(ctx, std::move(req));
    if (!resp) return resp.error();
    auto answer = readBody(**resp, std::move(into));
    if (!answer) return answer.error();
    const int status = (*resp)->status;
    if (status != 200) {
      std::string shown(base::TrimSpace(*answer).substr(0, kBodyShown));
      if (status == 401 || status == 403) {
        return Errorf("the database refused the token (HTTP {}): {}", status, shown);
      }
      return Errorf("the database answered HTTP {}: {}", status, shown);
    }
    return answer;
  }

  // The whole body, read straight into a string of the announced length (body, whose memory is
  // used again when it has room): a page of several megabytes is neither copied nor grown step
  // by step on the way in.
  static Result<std::string> readBody(http::ResponseStream& s, std::string body) {
    uint64_t announced = 0;
    if (auto cl = s.headers.Get("Content-Length")) {
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), announced);
      if (ec != std::errc() || end != cl->data() + cl->size()) announced = 0;
    }
    body.resize(static_cast<size_t>(std::max<uint64_t>(announced, kReadChunk)));
    size_t used = 0;
    for (;;) {
      if (used == body.size()) {
        // All that was announced has come: the end is asked for apart, so that the body is not
        // doubled for a read that only finds it.
        char probe[256];
        auto n = s.Read(probe, sizeof probe);
        if (!n) return n.error();
        if (*n == 0) break;
        body.resize(body.size() * 2);
        std::memcpy(body.data() + used, probe, *n);
        used += *n;
        continue;
      }
      auto n = s.Read(body.data() + used, body.size() - used);
      if (!n) return n.error();
      if (*n == 0) break;
      used += *n;
    }
    body.resize(used);
    return body;
  }

  // The request body of the requests followed by a close request.
  static std::string body(const std::vector<std::string>& requests) {
    std::string body(kBodyStart);
    size_t size = body.size() + 32;
    for (const auto& r : requests) size += r.size() + 1;
    body.reserve(size);
    for (const auto& r : requests) {
      body += r;
      body += ',';
    }
    body += kBodyEnd;
    return body;
  }

  // One POST of the requests followed by a close request; the results come back unexamined,
  // one per request sent (close included).
  static Result<std::vector<RequestResult>> pipeline(const Client& c, const Context& ctx,
                                                     const std::vector<std::string>& requests) {
    auto answer = post(c, ctx, body(requests));
    if (!answer) return answer.error();
    return results(*answer, requests.size() + 1);
  }

  static Result<std::vector<RequestResult>> results(std::string_view answer, size_t sent) {
    auto results = detail::decodeResponse(answer);
    if (!results) return Errorf("reading the database's answer: {}", results.error());
    if (results->size() != sent) {
      return Errorf("the database answered {} results for {} requests", results->size(), sent);
    }
    return results;
  }

  // The outcome of every step of a request body holding one batch of steps statements.
  static Result<std::vector<detail::StepOutcome>> runBatch(const Client& c, const Context& ctx,
                                                           std::string_view body, size_t steps) {
    auto answer = post(c, ctx, body);
    if (!answer) return answer.error();
    auto results = Pipeline::results(*answer, 2);
    if (!results) return results.error();
    const RequestResult& r = results->front();
    if (r.type != "ok" || !r.has_response) {
      if (r.has_error) return Error(r.error);
      return Errorf("the database did not run the batch");
    }
    auto outcome = detail::decodeBatchResult(r.result);
    if (!outcome) return outcome.error();
    if (outcome->size() != steps) {
      return Errorf("the database answered {} steps for {} statements", outcome->size(), steps);
    }
    return outcome;
  }

  static constexpr std::string_view kBodyStart = R"({"baton":null,"requests":[)";
  static constexpr std::string_view kBodyEnd = R"({"type":"close"}]})";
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

Result<Page> Client::QueryPage(const Context& ctx, std::string sql, std::vector<Value> args,
                               std::string buffer) const {
  if (const char* d = std::getenv("ZARNU_HRANA_DECODER"); d != nullptr && d == kTreeDecoder) {
    auto rows = Query(ctx, std::move(sql), std::move(args));
    if (!rows) return rows.error();
    return detail::pageOfRows(std::move(*rows));
  }
  Stmt s{std::move(sql), std::move(args)};
  auto req = executeRequest(s);
  if (!req) return req.error();
  auto answer = Pipeline::post(*this, ctx, Pipeline::body({std::move(*req)}), std::move(buffer));
  if (!answer) return answer.error();
  return detail::decodePage(std::move(*answer), 2, s.SQL);
}

Result<void> Client::Transaction(const Context& ctx, const std::vector<Stmt>& before,
                                 const std::vector<Stmt>& body) const {
  TransactionBuilder tx(before);
  for (const auto& s : body) {
    if (auto r = tx.Add(s); !r) return r.error();
  }
  return tx.Run(ctx, *this);
}

// The request is the body of a pipeline call holding one batch request: the steps of before
// and BEGIN stay at its start, the body's steps follow, and Run appends COMMIT, ROLLBACK and the
// close request, sends it and cuts it back to the start.
TransactionBuilder::TransactionBuilder(std::vector<Stmt> before) {
  request_ = std::string(Client::Pipeline::kBodyStart);
  request_ += R"({"type":"batch","batch":{"steps":[)";
  static const Stmt kBegin{"BEGIN", {}};
  before.push_back(kBegin);
  for (const auto& s : before) {
    if (auto r = Add(s); !r && !broken_) broken_ = r.error();
  }
  first_ = steps_.size();
  prefix_ = request_.size();
}

void TransactionBuilder::Reserve(size_t bytes) {
  kept_ = bytes;
  request_.reserve(bytes);
}

// Step n is {"stmt":…} and, after the first step, "ok" on the step before as its condition.
void TransactionBuilder::openStep() {
  if (!steps_.empty()) request_ += ',';
  request_ += R"({"stmt":)";
  steps_.push_back(request_.size());
}

void TransactionBuilder::closeStep(std::optional<detail::Condition> condition) {
  if (condition) {
    request_ += R"(,"condition":)";
    detail::encodeCondition(*condition, request_);
  }
  request_ += '}';
}

std::optional<detail::Condition> TransactionBuilder::afterPrevious() const {
  if (steps_.size() < 2) return std::nullopt;
  return detail::okCondition(static_cast<int>(steps_.size() - 2));
}

Result<void> TransactionBuilder::Add(const Stmt& s) {
  const size_t size = request_.size();
  openStep();
  if (auto r = detail::encodeStmt(s, request_); !r) {
    request_.resize(size);
    steps_.pop_back();
    return r.error();
  }
  closeStep(afterPrevious());
  return Ok();
}

Result<void> TransactionBuilder::Run(const Context& ctx, const Client& c) {
  const size_t commit = steps_.size();
  openStep();
  request_ += R"({"sql":"COMMIT","args":[],"want_rows":true})";
  closeStep(afterPrevious());
  openStep();
  request_ += R"({"sql":"ROLLBACK","args":[],"want_rows":true})";
  closeStep(detail::notCondition(detail::okCondition(static_cast<int>(commit))));
  request_ += "]}},";
  request_ += Client::Pipeline::kBodyEnd;

  auto outcome = broken_ ? Result<std::vector<detail::StepOutcome>>(*broken_)
                         : Client::Pipeline::runBatch(c, ctx, request_, commit + 2);
  // firstStepError: the lowest failed step up to COMMIT; what ROLLBACK reports never counts.
  std::optional<Error> err;
  if (!outcome) {
    err = outcome.error();
  } else {
    for (size_t i = 0; i <= commit && !err; ++i) {
      const auto& o = (*outcome)[i];
      if (!o.has_error) continue;
      // The statement's SQL, read back from the request it went in.
      auto sql = detail::readJSONString(std::string_view(request_).substr(steps_[i] + 7));
      err = Errorf("{}: {}", detail::short_(sql ? *sql : std::string()), o.error);
    }
    if (!err && !(*outcome)[commit].has_result) {
      err = Errorf("the database stopped the transaction before COMMIT");
    }
  }

  // Back to the statements before the body, keeping the buffer unless a large transaction grew
  // it far beyond what was asked for.
  request_.resize(prefix_);
  steps_.resize(first_);
  if (request_.capacity() > 4 * std::max(kept_, prefix_)) {
    std::string fresh;
    fresh.reserve(std::max(kept_, prefix_));
    fresh = request_;
    request_ = std::move(fresh);
  }
  if (err) return *err;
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
