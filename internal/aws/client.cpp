/*
 * Turns calls in the Query, JSON and S3 REST protocols into signed HTTP requests, and turns failed
 * answers into errors that carry an APIError. Query, JSON and REST each settle the body and its
 * SHA-256 once, then hand the shared send loop two callbacks: one builds a fresh request, the
 * other decides whether an answer is a failure. The loop fetches credentials, builds, signs and
 * sends, in that order, for each attempt, and the code found in the answer helps decide on a
 * retry. Answers are parsed for the caller only after the loop has accepted them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "internal/aws/aws.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::aws {

namespace {

using Json = nlohmann::json;

// Counts the first attempt too, so a call waits at most twice.
constexpr int kMaxAttempts = 3;
// With three attempts the waits stay below 1 s and 2 s, so this cap would matter only if
// kMaxAttempts grew to seven or more.
constexpr auto kMaxBackoff = std::chrono::seconds(20);

// The codes of AWS's standard retry mode: throttling, then transient failures.
bool retryableCode(std::string_view code) {
  // Compared whole and case-sensitively, so a code must reach here without its prefix or suffix;
  // jsonFailure strips those first.
  static const char* kCodes[] = {"Throttling",
                                 "ThrottlingException",
                                 "ThrottledException",
                                 "RequestThrottledException",
                                 "TooManyRequestsException",
                                 "ProvisionedThroughputExceededException",
                                 "TransactionInProgressException",
                                 "RequestLimitExceeded",
                                 "BandwidthLimitExceeded",
                                 "LimitExceededException",
                                 "RequestThrottled",
                                 "SlowDown",
                                 "PriorRequestNotComplete",
                                 "EC2ThrottledException",
                                 "RequestTimeout",
                                 "RequestTimeoutException",
                                 "InternalError"};
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

// A random wait below 1 s before the second attempt, below 2 s before the third, …, at most
// 20 s.
Duration backoff(int failed) {
  // One generator per thread, because several threads may back off at once and the engine has no
  // locking of its own.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // failed counts the attempts made so far and must be at least 1, or the shift is undefined. 1
  // gives 1 s, 2 gives 2 s, 3 gives 4 s, and 6 would give 32 s, cut to 20 s.
  Duration cap =
      std::min<Duration>(std::chrono::seconds(1) * (int64_t{1} << (failed - 1)), kMaxBackoff);
  // The distribution includes both ends, hence the minus one to stay below the cap.
  std::uniform_int_distribution<int64_t> pick(0, cap.count() - 1);
  return Duration(pick(rng));
}

// A transport failure worth another attempt: not one the caller or the sandbox caused.
bool retryableTransport(const Context& ctx, const Error& err) {
  // Checked before the error itself, since a done context can surface as an ordinary transport
  // failure.
  if (ctx.Done()) return false;
  return !err.Is(http::ErrNotLoopback) && !err.Is(http::ErrBodyTooLarge) &&
         !err.Is(base::ErrCanceled) && !err.Is(base::ErrDeadlineExceeded);
}

std::string requestIDOf(const http::Headers& h) {
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-requestid"}) {
    if (auto v = h.Get(name); v && !v->empty()) return *v;
  }
  return "";
}

// "<op>: HTTP <status> <code>: <message> (request <id>)", with the APIError.
Error apiError(std::string_view op, int status, APIError e, std::string_view body) {
  // The status always comes from the HTTP answer, so the parsers leave it unset.
  e.Status = status;
  std::string text = fmt::format("{}: HTTP {}", op, status);
  if (!e.Code.empty()) text += " " + e.Code;
  if (!e.Message.empty()) {
    text += ": " + e.Message;
  } else if (e.Code.empty()) {
    // An answer in no format of AWS's (a proxy's page, say): its first line tells the most.
    std::string_view first = base::TrimSpace(body);
    // Without a newline find gives npos and the minimum is 200, so a one-line page is cut at 200
    // bytes.
    first = first.substr(0, std::min(first.find('\n'), size_t{200}));
    if (!first.empty()) text += ": " + std::string(base::TrimSpace(first));
  }
  if (!e.RequestID.empty()) text += " (request " + e.RequestID + ")";
  // The text must be complete by now, as e is moved into the error as its detail.
  return Error(std::move(text)).With(std::move(e));
}

// The <Error> element of a Query or S3 answer, if the body is one.
std::optional<APIError> xmlError(std::string_view body) {
  // The document lives only in this function; the fields are copied into strings before it goes.
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  // A null node is harmless in pugixml: its name is empty and its children are null, so an empty
  // document simply ends in nullopt.
  pugi::xml_node err = std::string_view(root.name()) == "Error" ? root : root.child("Error");
  // Some answers nest it once more: <ErrorResponse><Errors><Error>.
  if (!err) err = root.child("Errors").child("Error");
  if (!err) return std::nullopt;
  APIError e;
  e.Code = err.child_value("Code");
  e.Message = err.child_value("Message");
  e.RequestID = err.child_value("RequestId");
  // The id may stand beside the Error element rather than inside it, and it is spelled two ways.
  if (e.RequestID.empty()) e.RequestID = root.child_value("RequestId");
  if (e.RequestID.empty()) e.RequestID = root.child_value("RequestID");
  return e;
}

Error xmlFailure(std::string_view op, const http::Response& r) {
  APIError e;
  if (auto parsed = xmlError(r.body)) e = std::move(*parsed);
  // An answer without a body, as to a HEAD request, has no code to read; this gives callers of
  // ErrorCode something to test.
  if (e.Code.empty() && r.status == 404 && base::TrimSpace(r.body).empty()) e.Code = "NotFound";
  if (e.RequestID.empty()) e.RequestID = requestIDOf(r.headers);
  return apiError(op, r.status, std::move(e), r.body);
}

Error jsonFailure(std::string_view op, const http::Response& r) {
  APIError e;
  // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
  // str returns "" for every key and the headers and raw body still make an error.
  Json j = Json::parse(r.body, nullptr, false);
  auto str = [&](const char* k) {
    if (!j.is_object()) return std::string();
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto t = r.headers.Get("X-Amzn-ErrorType"); t && !t->empty()) {
    // "ThrottlingException:extra" becomes "ThrottlingException"; without a colon the whole value
    // is kept.
    e.Code = t->substr(0, t->find(':'));
  } else {
    std::string type = str("__type");
    if (type.empty()) type = str("code");
    auto hash = type.rfind('#');
    // "some.api#NotFoundException" becomes "NotFoundException", the form retryableCode and callers
    // compare with.
    e.Code = hash == std::string::npos ? type : type.substr(hash + 1);
  }
  e.Message = str("message");
  if (e.Message.empty()) e.Message = str("Message");
  if (e.Code.empty() && r.status == 404 && base::TrimSpace(r.body).empty()) e.Code = "NotFound";
  e.RequestID = requestIDOf(r.headers);
  return apiError(op, r.status, std::move(e), r.body);
}

// Dots are refused as well as capitals: "my.bucket" stays in the path, because a wildcard
// certificate covers just one label in front of the service's host.
bool validHostLabel(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

// An object key escaped for the path: every byte but the unreserved ones and "/".
std::string escapeKey(std::string_view key) {
  std::string out;
  // Going byte by byte keeps each "/" as a separator, and a multi-byte UTF-8 character is escaped
  // one byte after another.
  for (char c : key) out += c == '/' ? std::string("/") : http::Escape(std::string_view(&c, 1));
  return out;
}

std::string withQuery(std::string url, const Params& query) {
  if (!query.empty()) url += "?" + http::EncodeQuery(query);
  return url;
}

std::string compact(const Json& j) {
  // Invalid UTF-8 in a string is replaced; the default handler would throw out of the call.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// An empty result does not prove a transport failure: an APIError may hold no code either.
std::string ErrorCode(const Error& err) {
  const APIError* e = err.Find<APIError>();
  return e != nullptr ? e->Code : std::string();
}

// Follows the first child of each name and never goes back to try a later sibling.
std::string XML::Text(std::string_view path) const {
  pugi::xml_node n = node_;
  for (const auto& part : base::Split(path, "/")) {
    if (!n) break;
    n = n.child(part.c_str());
  }
  return n ? n.child_value() : std::string();
}

Result<BodySource> FileBody(const std::filesystem::path& path, std::string sha256_hex) {
  std::error_code ec;
  // The size is taken now and the hash is the caller's, so the file must stay unchanged until the
  // last attempt has been sent.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::ErrnoError("stat", path, ec.value());
  BodySource b;
  b.Length = size;
  b.SHA256 = std::move(sha256_hex);
  // Captures the path by value, so the source can outlive this call. Each Open makes a new
  // descriptor, which starts a retry at the first byte.
  b.Open = [path]() -> Result<http::BodyReader> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::ErrnoError("open", path, errno);
    // Copies of the reader share this descriptor and its read position; the last one to go closes
    // it.
    auto owner = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    return http::BodyReader([owner, path](char* buf, size_t n) -> Result<size_t> {
      for (;;) {
        ssize_t k = ::read(*owner, buf, n);
        // Zero is the end of the file; a short read is passed on as it is.
        if (k >= 0) return static_cast<size_t>(k);
        if (errno != EINTR) return base::ErrnoError("read", path, errno);
      }
    });
  };
  return b;
}

Result<Client> Client::New(const Config& config, std::string_view service,
                           std::string_view explicit_url) {
  if (!config.Credentials) return Errorf("no AWS credentials are configured for {}", service);
  auto ep = Endpoint(service, config.Region, explicit_url);
  if (!ep) return ep.error();
  http::Options opts;
  opts.user_agent = "zarnu";
  // AWS's redirects are answers to read (a bucket in another region), never to follow: the
  // signature would not hold there.
  opts.max_redirects = 0;
  auto h = http::Client::New(opts);
  if (!h) return h.error();
  Client c;
  c.http_ = std::make_shared<const http::Client>(std::move(*h));
  c.credentials_ = config.Credentials;
  // The clock is not owned, so one given in the config must outlive the client and its copies.
  c.clock_ = config.clock != nullptr ? config.clock : &base::SystemClock();
  c.service_ = std::string(service);
  // Taken from the endpoint, not the config: IAM is signed for us-east-1 whatever region is
  // configured.
  c.region_ = ep->SigningRegion;
  c.endpoint_ = std::move(*ep);
  return c;
}

// payload_sha256 must be the hash of the body that build produces each time. failure returns
// nullopt to accept an answer, or the error that describes it.
Result<http::Response> Client::send(
    const Context& ctx, std::string_view operation,
    const std::function<Result<http::Request>()>& build, std::string_view payload_sha256,
    const std::function<std::optional<Error>(const http::Response&)>& failure) const {
  for (int attempt = 1;; ++attempt) {
    // Asked for on every attempt, so credentials that expire during a wait are replaced before the
    // next signature.
    auto creds = credentials_->Retrieve(ctx);
    if (!creds) return Errorf("{}: {}", operation, creds.error());
    // Rebuilt each time because the request is moved into Do and a streamed body is used up by
    // reading. A build that fails, such as a file that cannot be opened, ends the call without a
    // retry.
    auto req = build();
    if (!req) return Errorf("{}: {}", operation, req.error());
    if (auto s = Sign(*req, *creds, region_, endpoint_.SigningName, clock_->Now(), payload_sha256);
        !s) {
      return Errorf("{}: {}", operation, s.error());
    }
    auto resp = http_->Do(ctx, std::move(*req));
    std::optional<Error> err;
    bool again = false;
    if (!resp) {
      err = Errorf("{}: {}", operation, resp.error());
      again = retryableTransport(ctx, resp.error());
    } else {
      err = failure(*resp);
      if (!err) return std::move(*resp);
      const APIError* e = err->Find<APIError>();
      // The code counts whatever the status: a 400 with "Throttling" is tried again, a 400 with an
      // unlisted code is final.
      again =
          resp->status >= 500 || resp->status == 429 || (e != nullptr && retryableCode(e->Code));
    }
    // err is set here on both paths, since an accepted answer has already returned.
    if (!again || attempt >= kMaxAttempts) return *err;
    // A context that ends during the wait ends the call with the context's error.
    if (auto s = clock_->Sleep(ctx, backoff(attempt)); !s) {
      return Errorf("{}: {} (after {})", operation, s.error(), *err);
    }
  }
}

Result<XML> Client::Query(const Context& ctx, std::string_view action, std::string_view version,
                          const Params& params) const {
  Params all = {{"Action", std::string(action)}, {"Version", std::string(version)}};
  all.insert(all.end(), params.begin(), params.end());
  const std::string body = http::EncodeQuery(all);
  const std::string sha = base::SHA256Hex(body);
  auto resp = send(
      ctx, action,
      [&]() -> Result<http::Request> {
        http::Request r;
        r.method = "POST";
        r.url = endpoint_.URL + "/";
        r.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        r.body = body;
        return r;
      },
      sha,
      [&](const http::Response& r) -> std::optional<Error> {
        if (r.status / 100 == 2) return std::nullopt;
        return xmlFailure(action, r);
      });
  if (!resp) return resp.error();
  // Shared with the returned XML, whose node points into this document.
  auto doc = std::make_shared<pugi::xml_document>();
  if (!doc->load_buffer(resp->body.data(), resp->body.size())) {
    return Errorf("{}: the answer is not XML", action);
  }
  // A missing element gives a null node, not an error; Text then returns "".
  pugi::xml_node result = doc->document_element().child((std::string(action) + "Result").c_str());
  return XML(doc, result);
}

Result<Json> Client::JSON(const Context& ctx, const JSONCall& call) const {
  std::string op = call.Operation;
  // "AmazonSQS.CreateQueue" gives "CreateQueue". Without a dot, rfind's npos plus one wraps to 0
  // and the whole target is used.
  if (op.empty() && !call.Target.empty()) op = call.Target.substr(call.Target.rfind('.') + 1);
  if (op.empty()) op = call.Method + " " + call.Path;
  std::string body;
  if (!call.Target.empty()) {
    // The JSON 1.0 protocol expects an object even when there are no parameters, whereas a
    // REST-JSON call with a null body sends nothing.
    body = call.Body.is_null() ? "{}" : compact(call.Body);
  } else if (!call.Body.is_null()) {
    body = compact(call.Body);
  }
  const std::string sha = base::SHA256Hex(body);
  auto resp = send(
      ctx, op,
      [&]() -> Result<http::Request> {
        http::Request r;
        if (!call.Target.empty()) {
          r.method = "POST";
          r.url = endpoint_.URL + "/";
          r.headers.Set("Content-Type", "application/x-amz-json-1.0");
          r.headers.Set("X-Amz-Target", call.Target);
        } else {
          r.method = call.Method;
          r.url = withQuery(endpoint_.URL + (call.Path.starts_with('/') ? "" : "/") + call.Path,
                            call.Query);
          if (!call.Body.is_null()) r.headers.Set("Content-Type", "application/json");
        }
        r.body = body;
        return r;
      },
      sha,
      [&](const http::Response& r) -> std::optional<Error> {
        if (r.status / 100 == 2) return std::nullopt;
        return jsonFailure(op, r);
      });
  if (!resp) return resp.error();
  // Tested before parsing, because an empty text is not valid JSON and would be reported as a bad
  // answer.
  if (base::TrimSpace(resp->body).empty()) return Json();
  Json j = Json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return Errorf("{}: the answer is not JSON", op);
  return j;
}

Result<RESTResponse> Client::REST(const Context& ctx, const RESTCall& call) const {
  const std::string op = call.Operation.empty() ? call.Method : call.Operation;
  std::string url;
  if (call.Bucket.empty()) {
    url = endpoint_.URL + "/" + escapeKey(call.Key);
  } else if (!endpoint_.Custom && validHostLabel(call.Bucket)) {
    auto scheme = endpoint_.URL.find("://");
    // Splits after "://" and puts the bucket in front of the host: for https the find gives 5, 8
    // characters are kept, and bucket "logs" is added as "logs.".
    url = endpoint_.URL.substr(0, scheme + 3) + call.Bucket + "." +
          endpoint_.URL.substr(scheme + 3) + "/" + escapeKey(call.Key);
  } else {
    url = endpoint_.URL + "/" + escapeKey(call.Bucket);
    // A call on the bucket itself gets no trailing slash.
    if (!call.Key.empty()) url += "/" + escapeKey(call.Key);
  }
  url = withQuery(std::move(url), call.Query);
  // A streamed body is not read for its hash; the source's SHA256 is trusted to match what Open
  // delivers.
  const std::string sha = call.Stream ? call.Stream->SHA256 : base::SHA256Hex(call.Body);
  auto resp = send(
      ctx, op,
      [&]() -> Result<http::Request> {
        http::Request r;
        r.method = call.Method;
        r.url = url;
        // Copied afresh, so the signature headers of an earlier attempt do not carry over.
        r.headers = call.Headers;
        r.stall_timeout = call.StallTimeout;
        if (call.Stream) {
          auto reader = call.Stream->Open();
          if (!reader) return reader.error();
          r.body_reader = std::move(*reader);
          r.content_length = call.Stream->Length;
        } else {
          r.body = call.Body;
        }
        return r;
      },
      sha,
      [&](const http::Response& r) -> std::optional<Error> {
        if (r.status / 100 == 2) {
          // S3 may answer 200 and put the failure in the body.
          if (r.status == 200 && base::TrimSpace(r.body).starts_with("<")) {
            pugi::xml_document doc;
            if (doc.load_buffer(r.body.data(), r.body.size()) &&
                std::string_view(doc.document_element().name()) == "Error") {
              // The error keeps status 200, so send retries it only for a listed code such as
              // "InternalError" or "SlowDown".
              return xmlFailure(op, r);
            }
          }
          return std::nullopt;
        }
        return xmlFailure(op, r);
      });
  if (!resp) return resp.error();
  return RESTResponse{resp->status, std::move(resp->headers), std::move(resp->body)};
}

}  // namespace zarnu::aws
