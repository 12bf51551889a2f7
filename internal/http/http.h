// An HTTP/1.1 client for the tool's peers: http and https (verified against the system's CA
// store, or a given CA), Unix-domain sockets, time-outs, streamed bodies, redirects, the
// operator's proxy settings and a small pool of kept-alive connections. The types here are
// plain; the transport stays in the .cpp files.
//
// Errors name the request ("GET http://host/path: …", the query left out) and the step that
// failed ("connecting to 10.0.0.1:443: …"). A cancelled context aborts a request promptly and the
// error wraps base::ErrCanceled or base::ErrDeadlineExceeded. At most five interim (1xx) answers
// are taken before the response; one more fails the request ("more than 5 interim (1xx)
// answers"), so that a broken peer cannot keep it going for ever. A header or trailer field
// longer than the parser can hold (65,533 bytes of name or value) fails with ErrFieldTooLong
// ("127.0.0.1:8080 answered with a header field longer than 64 KiB"); a header, a chunk header
// or a trailer beyond 1 MiB fails as well. No exception of the libraries underneath leaves a call.
//
// When the environment holds ZARNU_LOOPBACK_ONLY=1 (every test does), the client reaches only
// 127.0.0.0/8 and ::1 (proxies included): other addresses, and names other than "localhost",
// fail with ErrNotLoopback before any packet is sent. Unix sockets are not affected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::http {

// Fixed errors, recognised by err.Is().
extern const Error ErrTimeout;       // the connect, stall or overall time limit passed
extern const Error ErrBodyTooLarge;  // a response body above the cap
extern const Error ErrNotLoopback;   // an address refused under ZARNU_LOOPBACK_ONLY=1
extern const Error ErrFieldTooLong;  // an answer's header or trailer field above 64 KiB

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the field, if present.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Produces a streamed request body: fills buf with up to n bytes and returns how many; 0 ends
// the body.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Where a redirect may lead (Request::redirect_targets).
enum class RedirectTargets {
  // Any http or https address.
  Any,
  // https addresses, and http ones only to "localhost" or a loopback IP address (127.0.0.0/8,
  // ::1): for a caller that fetches only over https, so that no hop leaves https for an address
  // whose answers others on the way could change.
  SecureOrLoopback,
};

struct Request {
  std::string method = "GET";
  // An absolute address, "http://host[:port]/path?query" or "https://…". With a Unix-socket
  // client the host only fills the Host header.
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is read from here instead: sent with content_length when it is known,
  // else chunked. A streamed body is not sent again on a redirect.
  BodyReader body_reader;
  std::optional<uint64_t> content_length;
  // Checked on every redirect: one to an address outside these fails the request ("redirect to
  // "http://…": only https addresses, and http ones on loopback, are followed"), with the
  // redirect's status, before anything is sent there.
  RedirectTargets redirect_targets = RedirectTargets::Any;
  // The stall limit of this request (Options::stall_timeout) when it differs from the client's:
  // one whose answer takes its peer longer to prepare.
  std::optional<std::chrono::nanoseconds> stall_timeout;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
};

// A response whose body is read as it arrives. The context given to Stream() and the client's
// time limits also govern the reads. Dropping the stream before the end of the body closes its
// connection; a body read to its end hands the connection back to the client's pool. One thread
// at a time.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  // Up to n bytes of the body into buf (n > 0); 0 at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The rest of the body; fails with ErrBodyTooLarge ("response body exceeds N bytes") when it
  // is longer than max bytes (0: no limit).
  virtual Result<std::string> ReadAll(size_t max);
};

struct TLSOptions {
  std::string ca_file;    // PEM certificates to trust instead of the system's store
  std::string cert_file;  // client certificate (PEM), with key_file
  std::string key_file;
  bool skip_verify = false;  // no check of the server's certificate (DOCKER_TLS_VERIFY unset)
};

struct Options {
  // When set, every request goes to this Unix-domain socket.
  std::string unix_socket;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // A request fails when no byte moves in either direction for this long (0: no limit).
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(60);
  // The whole request, body included (0: no limit beyond the context's).
  std::chrono::nanoseconds timeout{0};
  // Do() fails with ErrBodyTooLarge, never truncates, when a body is larger (0: no limit).
  size_t max_body = 64u << 20;
  // Redirects followed (http and https only); one more is an error ("stopped after 10
  // redirects"); 0 returns the redirect itself. 301, 302 and 303 turn into a GET without body
  // (a HEAD stays one), 307 and 308 keep the method and body; a 307 or 308 to a request with a
  // streamed body is returned as it is. Authorization and Cookie fields are dropped on a
  // redirect to another host.
  int max_redirects = 10;
  std::string user_agent;
  TLSOptions tls;
  // Honour HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their lower-case forms), read when the
  // client is made. localhost and loopback addresses are never proxied, nor Unix sockets.
  bool use_proxy_env = true;
};

// A failed exchange's HTTP status, where one arrived.
struct StatusDetail {
  int status = 0;
};

// A client; copies share one connection pool. Safe to use from several threads at once.
class Client {
 public:
  // Fails when the TLS files cannot be loaded.
  static Result<Client> New(Options options);

  // One exchange, the whole body read (within max_body). Any status is a response; only
  // transport failures, time-outs and an oversized body are errors.
  Result<Response> Do(const Context& ctx, Request request) const;
  // One exchange that returns once the response's header has arrived.
  Result<std::unique_ptr<ResponseStream>> Stream(const Context& ctx, Request request) const;

  const Options& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "a=1&b=two%20words": form encoding of a query, in the order given.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);
// Percent-encodes a path segment or query component.
std::string Escape(std::string_view s);

// Whether url is an https address, or an http one to "localhost" or a loopback IP address
// (127.0.0.0/8, ::1): an address whose answers no one between here and the peer can change. Any
// other scheme, and a text that is no address, is not.
bool SecureOrLoopback(std::string_view url);

}  // namespace zarnu::http
