// The transport behind Client: connections on Boost.Asio (TCP, TLS through OpenSSL, Unix
// sockets), responses parsed by Boost.Beast, addresses by Boost.URL.
//
// Every connection has an io_context of its own that the calling thread runs while it waits for
// one read, write, connect or handshake. A timer bounds each wait (the connect limit, the stall
// limit or the request's overall limit, whichever comes first), and the request's context
// cancels it from any thread by posting to that io_context. A connection belongs to one request
// at a time; idle ones wait in the client's pool.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/http/proxy.h"

namespace zarnu::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxIdlePerHost = 4;
constexpr size_t kMaxIdle = 16;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr uint32_t kHeaderLimit = 1 << 20;
// Beast keeps the length of a field's name and of its value in 16 bits, less two bytes.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;
constexpr size_t kRedirectDrain = 64 * 1024;
// Interim (1xx) answers taken before the final one.
constexpr int kMaxInterim = 5;

// CA bundles of the common Linux distributions, tried after OpenSSL's own default paths.
constexpr const char* kCABundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",
};

bool loopbackOnlyFromEnv() {
  const char* v = std::getenv("ZARNU_LOOPBACK_ONLY");
  return v != nullptr && std::string_view(v) == "1";
}

// ---- addresses

// A parsed request address.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // a name (lower case) or an IP address, without brackets
  uint16_t port = 0;
  std::string target;     // origin form: "/path?query"
  std::string authority;  // host[:port] as the Host field carries it
  std::string display;    // scheme://authority/path, for messages: no user info, no query
  std::string hostPort;   // host:port, the port always there (for CONNECT)
  std::string Absolute() const { return scheme + "://" + authority + target; }
};

// The address for a message when it cannot be parsed: no query, no user info.
std::string displayRaw(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto rest = url.substr(scheme + 3);
    auto at = rest.substr(0, rest.find('/')).rfind('@');
    if (at != std::string_view::npos) {
      return std::string(url.substr(0, scheme + 3)) + std::string(rest.substr(at + 1));
    }
  }
  return std::string(url);
}

Result<Target> parseTarget(std::string_view url) {
  auto r = urls::parse_uri(url);
  if (!r) return Errorf("{} is not a valid address", base::Quote(displayRaw(url)));
  urls::url_view u = *r;
  Target t;
  t.scheme = base::ToLower(u.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Errorf("unsupported scheme {} (only http and https)", base::Quote(t.scheme));
  }
  if (u.host_type() == urls::host_type::ipvfuture || u.host_address().empty()) {
    return Errorf("{} has no host", base::Quote(displayRaw(url)));
  }
  t.host = base::ToLower(u.host_address());
  bool v6 = u.host_type() == urls::host_type::ipv6;
  t.port = t.scheme == "https" ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    // Read here: Boost.URL 1.81's port_number() wraps a port past 65535 (99999 gives 34463).
    std::string_view p = u.port();
    unsigned long n = 0;
    for (char c : p) {
      if (c < '0' || c > '9' || n > 65535) break;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p.find_first_not_of("0123456789") != std::string_view::npos || n == 0 || n > 65535) {
      return Errorf("{} has an invalid port", base::Quote(displayRaw(url)));
    }
    t.port = static_cast<uint16_t>(n);
  }
  t.authority = v6 ? "[" + t.host + "]" : t.host;
  t.hostPort = t.authority + ":" + std::to_string(t.port);
  if (t.port != (t.scheme == "https" ? 443 : 80)) t.authority += ":" + std::to_string(t.port);
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  t.display = t.scheme + "://" + t.authority + t.target;
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// ---- waits

// What bounds one wait, for the message when it passes.
struct Limits {
  std::chrono::nanoseconds connect{0};
  std::chrono::nanoseconds stall{0};
  std::chrono::nanoseconds overall{0};
  std::optional<Steady::time_point> overallDeadline;
};

struct Wait {
  enum Kind { kConnect, kStall, kOverall };
  std::optional<Steady::time_point> until;
  Kind kind = kStall;
  std::chrono::nanoseconds length{0};
};

Wait makeWait(Wait::Kind kind, const Limits& l) {
  Wait w;
  w.kind = kind;
  w.length = kind == Wait::kConnect ? l.connect : l.stall;
  if (w.length > std::chrono::nanoseconds::zero()) {
    w.until = Steady::now() + std::chrono::duration_cast<Steady::duration>(w.length);
  }
  if (l.overallDeadline && (!w.until || *l.overallDeadline <= *w.until)) {
    w.until = l.overallDeadline;
    w.kind = Wait::kOverall;
    w.length = l.overall;
  }
  return w;
}

Error timeoutError(const Wait& w) {
  std::string d = base::FormatDuration(w.length);
  switch (w.kind) {
    case Wait::kConnect:
      return Error("timed out after " + d, ErrTimeout);
    case Wait::kStall:
      return Error("stalled: nothing moved for " + d, ErrTimeout);
    case Wait::kOverall:
      break;
  }
  return Error("request timed out after " + d, ErrTimeout);
}

// The outcome of one asynchronous operation.
struct Io {
  error_code ec;
  size_t n = 0;
  bool timedOut = false;
  bool cancelled = false;
};

// ---- connections

struct Conn {
  asio::io_context ioc;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::optional<local_stream::socket> local;
  beast::flat_buffer buf;
  std::string key;   // the pool's key
  std::string addr;  // the peer, for messages
  Steady::time_point idleSince;
  uint64_t gen = 0;
  bool ctxDone = false;
  // Last, so that it ends before the io_context it posts to.
  std::optional<Context::Registration> reg;

  // Ties the connection to a request's context: once the context is done, the wait in progress
  // (or the next one) ends.
  void Bind(const Context& ctx) {
    reg.reset();
    uint64_t g = ++gen;
    ctxDone = false;
    reg.emplace(ctx.OnDone([this, g] {
      asio::post(ioc, [this, g] {
        if (gen != g) return;
        ctxDone = true;
        CancelIo();
      });
    }));
  }
  void Unbind() {
    reg.reset();
    ++gen;
    ctxDone = false;
  }

  void CancelIo() {
    error_code ec;
    if (tls) {
      tls->next_layer().cancel(ec);
    } else if (plain) {
      plain->cancel(ec);
    } else if (local) {
      local->cancel(ec);
    }
  }

  int Fd() {
    if (tls) return tls->next_layer().native_handle();
    if (plain) return plain->native_handle();
    if (local) return local->native_handle();
    return -1;
  }

  // True when the peer has neither closed the idle connection nor sent anything on it.
  bool Idle() {
    pollfd p{Fd(), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
  }

  template <class Buffers, class Handler>
  void ReadSome(const Buffers& b, Handler&& h) {
    if (tls) {
      tls->async_read_some(b, std::forward<Handler>(h));
    } else if (plain) {
      plain->async_read_some(b, std::forward<Handler>(h));
    } else {
      local->async_read_some(b, std::forward<Handler>(h));
    }
  }
  template <class Buffers, class Handler>
  void WriteSome(const Buffers& b, Handler&& h) {
    if (tls) {
      tls->async_write_some(b, std::forward<Handler>(h));
    } else if (plain) {
      plain->async_write_some(b, std::forward<Handler>(h));
    } else {
      local->async_write_some(b, std::forward<Handler>(h));
    }
  }

  // Starts one operation (start gets a handler of (error_code, size_t)) and runs the
  // io_context on this thread until it completes, `until` passes, or the context is done.
  template <class Start>
  Io Run(std::optional<Steady::time_point> until, Start&& start) {
    Io io;
    bool done = false;
    start([&io, &done](error_code ec, size_t n) {
      done = true;
      io.ec = ec;
      io.n = n;
    });
    std::optional<asio::steady_timer> timer;
    bool timerDone = true;
    if (until) {
      timer.emplace(ioc, *until);
      timerDone = false;
      timer->async_wait([this, &io, &done, &timerDone](error_code ec) {
        timerDone = true;
        if (!ec && !done) {
          io.timedOut = true;
          CancelIo();
        }
      });
    }
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    if (!done) io.ec = asio::error::operation_aborted;  // cannot happen: the operation is pending
    if (timer) {
      timer->cancel();
      while (!timerDone && ioc.run_one() > 0) {
      }
    }
    io.cancelled = ctxDone;
    return io;
  }
};

// The error of a failed wait: the context's, the time limit's, or the system's.
Error waitError(const Context& ctx, const Io& io, const Wait& w) {
  if (io.cancelled || ctx.Done()) {
    if (auto err = ctx.Err()) return *err;
  }
  if (io.timedOut) return timeoutError(w);
  return Error(io.ec.message());
}

// Writes all of data; counts what went out in `written`.
Result<void> writeAll(Conn& c, const Context& ctx, const Limits& l, std::string_view data,
                      size_t& written, const Wait* fixed = nullptr) {
  while (!data.empty()) {
    if (auto err = ctx.Err()) return *err;
    Wait w = fixed ? *fixed : makeWait(Wait::kStall, l);
    Io io = c.Run(w.until, [&](auto h) { c.WriteSome(asio::buffer(data.data(), data.size()), h); });
    if (io.ec) return waitError(ctx, io, w);
    data.remove_prefix(io.n);
    written += io.n;
  }
  return Ok();
}

// Reads what arrives into the connection's buffer; false at the end of the stream.
Result<bool> readMore(Conn& c, const Context& ctx, const Limits& l, const Wait* fixed = nullptr) {
  if (auto err = ctx.Err()) return *err;
  Wait w = fixed ? *fixed : makeWait(Wait::kStall, l);
  auto space = c.buf.prepare(kChunk);
  Io io = c.Run(w.until, [&](auto h) { c.ReadSome(space, h); });
  c.buf.commit(io.n);
  if (io.ec && !io.timedOut && !io.cancelled &&
      (io.ec == asio::error::eof || io.ec == ssl::error::stream_truncated)) {
    return false;
  }
  if (io.ec) return waitError(ctx, io, w);
  return true;
}

// A response parser that refuses a field Beast cannot hold, in the header or in a chunked
// body's trailer: Beast throws std::length_error for one, this parser fails with header_limit
// and FieldTooLong() instead.
template <class Body>
class FieldParser final : public bhttp::response_parser<Body> {
 public:
  bool FieldTooLong() const { return tooLong_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      tooLong_ = true;
      ec = bhttp::error::header_limit;
      return;
    }
    this->get().insert(name, nameString, value);
  }

  bool tooLong_ = false;
};

Error fieldTooLong(const std::string& addr) {
  return Error(addr + " answered with a header field longer than 64 KiB", ErrFieldTooLong);
}

// Feeds the parser what the connection holds: the bytes it used, its own failure in ec, or what
// the library threw as an error.
template <class P>
Result<size_t> feed(P& p, const beast::flat_buffer& buf, error_code& ec) {
  try {
    return p.put(buf.data(), ec);
  } catch (const std::exception& e) {
    return Errorf("parsing the answer: {}", e.what());
  }
}

// Reads a response header into p. `received` tells whether any byte arrived.
template <class P>
Result<void> readHeader(Conn& c, const Context& ctx, const Limits& l, P& p, bool& received,
                        const Wait* fixed = nullptr) {
  for (;;) {
    if (c.buf.size() > 0) {
      error_code ec;
      auto used = feed(p, c.buf, ec);
      if (!used) return used.error();
      c.buf.consume(*used);
      if (!ec && p.is_header_done()) return Ok();
      if (p.FieldTooLong()) return fieldTooLong(c.addr);
      if (ec && ec != bhttp::error::need_more) {
        return Errorf("malformed response: {}", ec.message());
      }
    }
    auto more = readMore(c, ctx, l, fixed);
    if (!more) return more.error();
    if (!*more) {
      return Error(received ? "connection closed in the middle of the response header"
                            : "connection closed before the response arrived");
    }
    received = true;
  }
}

using Parser = FieldParser<bhttp::buffer_body>;

std::unique_ptr<Parser> newParser(bool head) {
  auto p = std::make_unique<Parser>();
  p->header_limit(kHeaderLimit);
  p->body_limit(boost::none);
  if (head) p->skip(true);
  return p;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// How a request reaches its server.
struct Route {
  enum Kind { kUnix, kDirect, kProxy, kTunnel };
  Kind kind = kDirect;
  std::string key;
  std::string host;  // where to connect: the server, or the proxy
  uint16_t port = 0;
  std::string proxyAuth;     // Proxy-Authorization value, if the proxy setting has a user
  std::string proxyDisplay;  // the proxy, for messages
  bool tls = false;          // TLS with the server (directly or through the tunnel)
};

}  // namespace

// ---- the client

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Options opts;
  detail::ProxyConfig proxy;
  bool loopbackOnly = false;

  std::mutex tlsMu;
  std::shared_ptr<ssl::context> tlsCtx;
  std::optional<Error> tlsErr;

  std::mutex poolMu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  size_t idleCount = 0;

  Result<std::shared_ptr<ssl::context>> TLSContext();
  Result<Route> RouteFor(const Target& t) const;
  Result<std::vector<tcp::endpoint>> Resolve(const Context& ctx, const std::string& host,
                                             uint16_t port, const Wait& w) const;
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Limits& l, const Route& r,
                                     const Target& t);
  Result<std::unique_ptr<ResponseStream>> RoundTrip(const Context& ctx, const Limits& l,
                                                    const Request& req, const Target& t);
  // One exchange and the redirects that it leads to.
  Result<std::unique_ptr<ResponseStream>> Follow(const Context& ctx, Request req);
  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(std::unique_ptr<Conn> c);
};

namespace {

Result<std::shared_ptr<ssl::context>> buildTLSContext(const TLSOptions& o) {
  try {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    error_code ec;
    if (!o.ca_file.empty()) {
      c->load_verify_file(o.ca_file, ec);
      if (ec) return Errorf("loading the CA certificates {}: {}", o.ca_file, ec.message());
    } else {
      c->set_default_verify_paths(ec);
      if (std::getenv("SSL_CERT_FILE") == nullptr) {
        for (const char* f : kCABundles) {
          std::error_code fec;
          if (!std::filesystem::exists(f, fec)) continue;
          c->load_verify_file(f, ec);
          if (!ec) break;
        }
      }
    }
    if (o.cert_file.empty() != o.key_file.empty()) {
      return Error("a client certificate needs both its certificate and its key file");
    }
    if (!o.cert_file.empty()) {
      c->use_certificate_chain_file(o.cert_file, ec);
      if (ec) return Errorf("loading the client certificate {}: {}", o.cert_file, ec.message());
      c->use_private_key_file(o.key_file, ssl::context::pem, ec);
      if (ec) return Errorf("loading the client key {}: {}", o.key_file, ec.message());
    }
    return c;
  } catch (const std::exception& e) {
    return Errorf("setting up TLS: {}", e.what());
  }
}

}  // namespace

Result<std::shared_ptr<ssl::context>> Client::Impl::TLSContext() {
  std::lock_guard lock(tlsMu);
  if (!tlsCtx && !tlsErr) {
    auto c = buildTLSContext(opts.tls);
    if (c) {
      tlsCtx = *c;
    } else {
      tlsErr = c.error();
    }
  }
  if (tlsErr) return *tlsErr;
  return tlsCtx;
}

Result<Route> Client::Impl::RouteFor(const Target& t) const {
  Route r;
  if (!opts.unix_socket.empty()) {
    if (t.scheme == "https") return Error("https over a Unix socket is not supported");
    r.kind = Route::kUnix;
    r.key = "unix " + opts.unix_socket;
    return r;
  }
  r.tls = t.scheme == "https";
  std::string setting = proxy.ProxyFor(t.scheme, t.host, t.port);
  if (setting.empty()) {
    r.kind = Route::kDirect;
    r.host = t.host;
    r.port = t.port;
    r.key = t.scheme + " " + t.authority;
    return r;
  }
  std::string withScheme = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  if (!base::ToLower(withScheme).starts_with("http://")) {
    return Errorf("proxy {}: only http:// proxies are supported",
                  base::Quote(displayRaw(withScheme)));
  }
  auto p = parseTarget(withScheme);
  if (!p) return Errorf("proxy setting: {}", p.error());
  r.host = p->host;
  r.port = p->port;
  r.proxyDisplay = "http://" + p->authority;
  auto u = urls::parse_uri(withScheme);
  if (u && u->has_userinfo()) {
    r.proxyAuth =
        "Basic " + base::EncodeBase64(std::string(u->user()) + ":" + std::string(u->password()));
  }
  if (t.scheme == "http") {
    r.kind = Route::kProxy;
    r.key = "proxy " + p->authority;
  } else {
    r.kind = Route::kTunnel;
    r.key = "tunnel " + p->authority + " " + t.hostPort;
  }
  return r;
}

Result<std::vector<tcp::endpoint>> Client::Impl::Resolve(const Context& ctx,
                                                         const std::string& host, uint16_t port,
                                                         const Wait& w) const {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  if (loopbackOnly && !base::EqualFold(host, "localhost")) {
    return Errorf("looking up {}: {}", host, ErrNotLoopback);
  }
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a cancelled request
  // stops waiting for it.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    std::vector<tcp::endpoint> eps;
  };
  auto lk = std::make_shared<Lookup>();
  std::thread([lk, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    int err = errno;
    std::vector<tcp::endpoint> eps;
    // Nothing may leave this thread: what the copy throws (out of memory) fails the look-up.
    try {
      for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        ep.port(port);
        if (std::find(eps.begin(), eps.end(), ep) == eps.end()) eps.push_back(ep);
      }
    } catch (const std::exception&) {
      rc = EAI_MEMORY;
      eps.clear();
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard lock(lk->mu);
    lk->done = true;
    lk->rc = rc;
    lk->err = err;
    lk->eps = std::move(eps);
    lk->cv.notify_all();
  }).detach();
  auto reg = ctx.OnDone([lk] {
    std::lock_guard lock(lk->mu);
    lk->cv.notify_all();
  });
  std::unique_lock lock(lk->mu);
  auto ready = [&] { return lk->done || ctx.Done(); };
  if (w.until) {
    lk->cv.wait_until(lock, *w.until, ready);
  } else {
    lk->cv.wait(lock, ready);
  }
  if (!lk->done) {
    if (auto err = ctx.Err()) return Errorf("looking up {}: {}", host, *err);
    return Errorf("looking up {}: {}", host, timeoutError(w));
  }
  if (lk->rc != 0) {
    std::string why = lk->rc == EAI_SYSTEM ? std::strerror(lk->err) : ::gai_strerror(lk->rc);
    return Errorf("looking up {}: {}", host, why);
  }
  if (lk->eps.empty()) return Errorf("looking up {}: no address", host);
  return lk->eps;
}

Result<std::unique_ptr<Conn>> Client::Impl::Dial(const Context& ctx, const Limits& l,
                                                 const Route& r, const Target& t) {
  auto conn = std::make_unique<Conn>();
  conn->key = r.key;
  conn->Bind(ctx);
  // One deadline for the whole set-up: look-up, connect, tunnel and handshake.
  const Wait w = makeWait(Wait::kConnect, l);

  if (r.kind == Route::kUnix) {
    conn->addr = opts.unix_socket;
    conn->local.emplace(conn->ioc);
    // Asio throws for a path that does not fit a socket address (108 bytes with its NUL).
    local_stream::endpoint ep;
    try {
      ep = local_stream::endpoint(opts.unix_socket);
    } catch (const boost::system::system_error& e) {
      return Errorf("connecting to {}: {}", opts.unix_socket, e.code().message());
    }
    Io io = conn->Run(w.until, [&](auto h) {
      conn->local->async_connect(ep, [h](error_code ec) mutable { h(ec, 0); });
    });
    if (io.ec) return Errorf("connecting to {}: {}", opts.unix_socket, waitError(ctx, io, w));
    return conn;
  }

  std::string prefix = r.kind == Route::kDirect ? "" : "proxy ";
  auto eps = Resolve(ctx, r.host, r.port, w);
  if (!eps) {
    if (prefix.empty()) return eps.error();
    return Errorf("connecting to proxy {}: {}", r.proxyDisplay, eps.error());
  }
  if (loopbackOnly) {
    for (const auto& ep : *eps) {
      if (!detail::IsLoopbackAddress(ep.address().to_string())) {
        return Errorf("connecting to {}{}: {}", prefix, formatEndpoint(ep), ErrNotLoopback);
      }
    }
  }
  std::optional<Error> last;
  for (const auto& ep : *eps) {
    conn->plain.emplace(conn->ioc);
    error_code ec;
    conn->plain->open(ep.protocol(), ec);
    Io io;
    if (ec) {
      io.ec = ec;
    } else {
      io = conn->Run(w.until, [&](auto h) {
        conn->plain->async_connect(ep, [h](error_code e) mutable { h(e, 0); });
      });
    }
    if (!io.ec) {
      conn->addr = prefix + formatEndpoint(ep);
      last.reset();
      break;
    }
    last = Errorf("connecting to {}{}: {}", prefix, formatEndpoint(ep), waitError(ctx, io, w));
    conn->plain.reset();
    if (io.timedOut || io.cancelled || ctx.Done()) break;
  }
  if (last) return *last;
  error_code ignored;
  conn->plain->set_option(tcp::no_delay(true), ignored);

  if (r.kind == Route::kTunnel) {
    std::string head = "CONNECT " + t.hostPort + " HTTP/1.1\r\nHost: " + t.hostPort + "\r\n";
    if (!r.proxyAuth.empty()) head += "Proxy-Authorization: " + r.proxyAuth + "\r\n";
    if (!opts.user_agent.empty()) head += "User-Agent: " + opts.user_agent + "\r\n";
    head += "\r\n";
    size_t written = 0;
    if (auto sent = writeAll(*conn, ctx, l, head, written, &w); !sent) {
      return Errorf("asking proxy {} for a tunnel to {}: {}", r.proxyDisplay, t.hostPort,
                    sent.error());
    }
    FieldParser<bhttp::empty_body> p;
    p.skip(true);
    bool received = false;
    if (auto got = readHeader(*conn, ctx, l, p, received, &w); !got) {
      return Errorf("asking proxy {} for a tunnel to {}: {}", r.proxyDisplay, t.hostPort,
                    got.error());
    }
    int status = p.get().result_int();
    if (status / 100 != 2) {
      return Errorf("proxy {} refused the tunnel to {}: {} {}", r.proxyDisplay, t.hostPort, status,
                    std::string(p.get().reason()))
          .With(StatusDetail{status});
    }
    conn->addr = t.hostPort + " through proxy " + r.proxyDisplay;
  }

  if (r.tls) {
    auto tlsCtx = TLSContext();
    if (!tlsCtx) return tlsCtx.error();
    conn->tls.emplace(std::move(*conn->plain), **tlsCtx);
    conn->plain.reset();
    SSL* s = conn->tls->native_handle();
    bool ip = detail::IsIPAddress(t.host);
    if (!opts.tls.skip_verify) {
      SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
      }
    } else {
      SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
    }
    if (!ip) SSL_set_tlsext_host_name(s, t.host.c_str());
    Io io = conn->Run(w.until, [&](auto h) {
      conn->tls->async_handshake(ssl::stream_base::client, [h](error_code e) mutable { h(e, 0); });
    });
    if (io.ec) {
      long verify = SSL_get_verify_result(s);
      if (verify != X509_V_OK && !io.timedOut && !io.cancelled) {
        return Errorf("tls handshake with {} at {}: certificate verify failed: {}", t.host,
                      conn->addr, X509_verify_cert_error_string(verify));
      }
      return Errorf("tls handshake with {} at {}: {}", t.host, conn->addr, waitError(ctx, io, w));
    }
  }
  return conn;
}

std::unique_ptr<Conn> Client::Impl::TakeIdle(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lock(poolMu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& v = it->second;
    auto now = Steady::now();
    while (!v.empty() && !found) {
      auto c = std::move(v.back());
      v.pop_back();
      --idleCount;
      if (now - c->idleSince > kIdleTimeout || !c->Idle()) {
        stale.push_back(std::move(c));
      } else {
        found = std::move(c);
      }
    }
    if (v.empty()) idle.erase(it);
  }
  return found;
}

void Client::Impl::PutIdle(std::unique_ptr<Conn> c) {
  c->Unbind();
  c->idleSince = Steady::now();
  std::lock_guard lock(poolMu);
  auto& v = idle[c->key];
  if (v.size() >= kMaxIdlePerHost || idleCount >= kMaxIdle) return;  // c closes
  v.push_back(std::move(c));
  ++idleCount;
}

namespace {

class StreamImpl final : public ResponseStream {
 public:
  StreamImpl(std::shared_ptr<Client::Impl> client, std::unique_ptr<Conn> conn,
             std::unique_ptr<Parser> parser, Context ctx, Limits limits, std::string what,
             bool reusable)
      : client_(std::move(client)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        ctx_(std::move(ctx)),
        limits_(limits),
        what_(std::move(what)),
        reusable_(reusable) {
    auto& msg = parser_->get();
    status = msg.result_int();
    reason = std::string(msg.reason());
    for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
    parser_->eager(true);
    if (parser_->is_done()) finish();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    try {
      return readBody(buf, n);
    } catch (const std::exception& e) {
      // As in Client::Stream: nothing the libraries throw leaves the package.
      return fail(Error(e.what()));
    }
  }

  Result<std::string> ReadAll(size_t max) override {
    if (auto cl = parser_->content_length(); max != 0 && cl && *cl > max && conn_) {
      conn_.reset();
      return tooLarge(max);
    }
    std::string out;
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) return out;
      if (max != 0 && out.size() + *n > max) {
        conn_.reset();
        return tooLarge(max);
      }
      out.append(buf.data(), *n);
    }
  }

 private:
  Result<size_t> readBody(char* buf, size_t n) {
    if (failed_) return *failed_;
    if (!conn_ || n == 0) return size_t{0};
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    for (;;) {
      if (conn_->buf.size() > 0) {
        error_code ec;
        auto used = feed(*parser_, conn_->buf, ec);
        if (!used) return fail(used.error());
        conn_->buf.consume(*used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (parser_->FieldTooLong()) {
          std::string addr = conn_->addr;
          conn_.reset();
          failed_ = Errorf("{}: {}", what_, fieldTooLong(addr)).With(StatusDetail{status});
          return *failed_;
        }
        if (ec) return fail(Errorf("malformed response body: {}", ec.message()));
        size_t got = n - body.size;
        if (parser_->is_done()) {
          finish();
          return got;
        }
        if (got > 0) return got;
      }
      // The parser holds on to a chunk header or the trailer until its end has come; the
      // header's limit bounds what it may hold.
      if (conn_->buf.size() >= kHeaderLimit) {
        return fail(Error("a chunk header or the trailer is longer than 1 MiB"));
      }
      auto more = readMore(*conn_, ctx_, limits_);
      if (!more) return fail(more.error());
      if (!*more) {
        error_code ec;
        parser_->put_eof(ec);
        if (ec) return fail(Error("connection closed before the end of the response body"));
        size_t got = n - body.size;
        finish();
        return got;
      }
    }
  }

  Error tooLarge(size_t max) const {
    return Error(fmt::format("{}: response body exceeds {} bytes", what_, max), ErrBodyTooLarge)
        .With(StatusDetail{status});
  }

  Error fail(const Error& err) {
    std::string addr = conn_ ? conn_->addr : "";
    conn_.reset();
    failed_ = Errorf("{}: reading the response body from {}: {}", what_, addr, err)
                  .With(StatusDetail{status});
    return *failed_;
  }

  // The body is complete: the connection goes back to the pool when it can carry another
  // request.
  void finish() {
    if (!conn_) return;
    auto c = std::move(conn_);
    if (reusable_ && parser_->keep_alive() && c->buf.size() == 0) {
      client_->PutIdle(std::move(c));
    }
  }

  std::shared_ptr<Client::Impl> client_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  Context ctx_;
  Limits limits_;
  std::string what_;
  bool reusable_;
  std::optional<Error> failed_;
};

// The request line and header fields.
Result<std::string> requestHead(const Request& req, const Target& t, const Route& r,
                                const Options& o) {
  if (!isToken(req.method)) return Errorf("invalid method {}", base::Quote(req.method));
  std::string h =
      req.method + " " + (r.kind == Route::kProxy ? t.Absolute() : t.target) + " HTTP/1.1\r\n";
  auto host = req.headers.Get("Host");
  h += "Host: " + (host ? *host : t.authority) + "\r\n";
  for (const auto& [name, value] : req.headers.All()) {
    if (!isToken(name)) return Errorf("invalid header field name {}", base::Quote(name));
    // The value may be a secret: name the field only.
    if (!isFieldValue(value)) return Errorf("header field {} holds a line break", name);
    if (base::EqualFold(name, "Host") || base::EqualFold(name, "Content-Length") ||
        base::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    h += name + ": " + value + "\r\n";
  }
  if (!o.user_agent.empty() && !req.headers.Has("User-Agent")) {
    h += "User-Agent: " + o.user_agent + "\r\n";
  }
  if (r.kind == Route::kProxy && !r.proxyAuth.empty() && !req.headers.Has("Proxy-Authorization")) {
    h += "Proxy-Authorization: " + r.proxyAuth + "\r\n";
  }
  if (req.body_reader) {
    if (req.content_length) {
      h += "Content-Length: " + std::to_string(*req.content_length) + "\r\n";
    } else {
      h += "Transfer-Encoding: chunked\r\n";
    }
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    h += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  h += "\r\n";
  return h;
}

// Sends the head and the body; `written` counts the bytes that went out.
Result<void> sendRequest(Conn& c, const Context& ctx, const Limits& l, const std::string& head,
                         const Request& req, size_t& written) {
  auto sendErr = [&](const Error& e) { return Errorf("sending the request to {}: {}", c.addr, e); };
  if (!req.body_reader) {
    Result<void> sent = req.body.size() <= kChunk ? writeAll(c, ctx, l, head + req.body, written)
                                                  : writeAll(c, ctx, l, head, written);
    if (sent && req.body.size() > kChunk) sent = writeAll(c, ctx, l, req.body, written);
    if (!sent) return sendErr(sent.error());
    return Ok();
  }
  if (auto sent = writeAll(c, ctx, l, head, written); !sent) return sendErr(sent.error());
  const bool chunked = !req.content_length;
  uint64_t total = 0;
  std::string buf(kChunk, '\0');
  std::string frame;
  for (;;) {
    if (req.content_length && total == *req.content_length) break;
    auto n = req.body_reader(buf.data(), buf.size());
    if (!n) return Errorf("reading the request body: {}", n.error());
    if (*n == 0) break;
    total += *n;
    if (req.content_length && total > *req.content_length) {
      return Errorf("the request body is longer than its content length of {} bytes",
                    *req.content_length);
    }
    std::string_view data(buf.data(), *n);
    if (chunked) {
      frame = fmt::format("{:x}\r\n", *n);
      frame.append(data);
      frame += "\r\n";
      data = frame;
    }
    if (auto sent = writeAll(c, ctx, l, data, written); !sent) return sendErr(sent.error());
  }
  if (req.content_length && total < *req.content_length) {
    return Errorf("the request body ended after {} of its {} bytes", total, *req.content_length);
  }
  if (chunked) {
    if (auto sent = writeAll(c, ctx, l, "0\r\n\r\n", written); !sent) return sendErr(sent.error());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<ResponseStream>> Client::Impl::RoundTrip(const Context& ctx, const Limits& l,
                                                                const Request& req,
                                                                const Target& t) {
  auto route = RouteFor(t);
  if (!route) return route.error();
  auto head = requestHead(req, t, *route, opts);
  if (!head) return head.error();
  bool wantsClose = false;
  for (const auto& v : req.headers.Values("Connection")) {
    if (base::Contains(base::ToLower(v), "close")) wantsClose = true;
  }
  const bool replayable = !req.body_reader && idempotent(req.method);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? TakeIdle(route->key) : nullptr;
    const bool reused = conn != nullptr;
    if (conn) {
      conn->Bind(ctx);
    } else {
      auto d = Dial(ctx, l, *route, t);
      if (!d) return d.error();
      conn = std::move(*d);
    }
    // A kept-alive connection that the server closed just before this request went out is
    // tried once more on a fresh one, where that cannot run the request twice.
    auto retry = [&](const Error& e, bool nothingSent) {
      return reused && !ctx.Done() && !e.Is(ErrTimeout) && (nothingSent || replayable);
    };
    size_t written = 0;
    if (auto sent = sendRequest(*conn, ctx, l, *head, req, written); !sent) {
      if (retry(sent.error(), written == 0)) continue;
      return sent.error();
    }
    auto parser = newParser(req.method == "HEAD");
    bool received = false;
    for (int interim = 0;; ++interim) {
      auto got = readHeader(*conn, ctx, l, *parser, received);
      if (!got) {
        if (retry(got.error(), false) && !received) break;
        if (got.error().Is(ErrFieldTooLong)) return got.error();
        return Errorf("reading the response from {}: {}", conn->addr, got.error());
      }
      int status = parser->get().result_int();
      if (status >= 200 || status == 101) {
        // After 101 the connection speaks another protocol: it never goes back to the pool.
        std::string what = req.method + " " + t.display;
        return std::unique_ptr<ResponseStream>(
            std::make_unique<StreamImpl>(shared_from_this(), std::move(conn), std::move(parser),
                                         ctx, l, std::move(what), !wantsClose && status != 101));
      }
      // An interim answer: the real one follows. A peer that sends nothing else is cut off.
      if (interim == kMaxInterim) {
        return Errorf("reading the response from {}: more than {} interim (1xx) answers",
                      conn->addr, kMaxInterim);
      }
      parser = newParser(req.method == "HEAD");
    }
  }
}

Result<Client> Client::New(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  impl->loopbackOnly = loopbackOnlyFromEnv();
  if (impl->opts.use_proxy_env && impl->opts.unix_socket.empty()) {
    impl->proxy = detail::ProxyConfig::FromEnvironment();
  }
  const auto& tls = impl->opts.tls;
  if (!tls.ca_file.empty() || !tls.cert_file.empty() || !tls.key_file.empty()) {
    // Files the caller named fail here; the system's store loads on the first https request.
    auto c = impl->TLSContext();
    if (!c) return c.error();
  }
  return Client(std::move(impl));
}

const Options& Client::options() const { return impl_->opts; }

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether no one on the way to t can change its answers: https, or http on loopback.
bool secureOrLoopback(const Target& t) {
  return t.scheme == "https" || t.host == "localhost" || detail::IsLoopbackAddress(t.host);
}

// Whether credentials for `from` may go to `to`: the same host or one of its sub-domains.
bool sameSite(const std::string& from, const std::string& to) {
  return to == from ||
         (to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.');
}

}  // namespace

Result<std::unique_ptr<ResponseStream>> Client::Impl::Follow(const Context& ctx, Request req) {
  auto t = parseTarget(req.url);
  if (!t) return Errorf("{} {}: {}", req.method, displayRaw(req.url), t.error());
  if (auto err = ctx.Err()) return Errorf("{} {}: {}", req.method, t->display, *err);
  Limits l;
  l.connect = opts.connect_timeout;
  l.stall = opts.stall_timeout;
  l.overall = opts.timeout;
  if (l.overall > std::chrono::nanoseconds::zero()) {
    l.overallDeadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(l.overall);
  }
  for (int redirects = 0;; ++redirects) {
    auto r = RoundTrip(ctx, l, req, *t);
    if (!r) return Errorf("{} {}: {}", req.method, t->display, r.error());
    auto& s = *r;
    if (!isRedirect(s->status) || opts.max_redirects <= 0) return std::move(s);
    auto location = s->headers.Get("Location");
    if (!location) return std::move(s);
    if (req.body_reader && (s->status == 307 || s->status == 308)) return std::move(s);
    const int status = s->status;
    if (redirects >= opts.max_redirects) {
      return Errorf("{} {}: stopped after {} redirects", req.method, t->display, redirects)
          .With(StatusDetail{status});
    }
    auto ref = urls::parse_uri_reference(*location);
    urls::url next;
    auto base = urls::parse_uri(req.url);
    if (!ref || !base || !urls::resolve(*base, *ref, next)) {
      return Errorf("{} {}: redirect to {}: not a valid address", req.method, t->display,
                    base::Quote(displayRaw(*location)))
          .With(StatusDetail{status});
    }
    next.remove_fragment();
    auto scheme = base::ToLower(next.scheme());
    if (scheme != "http" && scheme != "https") {
      return Errorf("{} {}: redirect to {}: only http and https addresses are followed", req.method,
                    t->display, base::Quote(displayRaw(next.buffer())))
          .With(StatusDetail{status});
    }
    auto nt = parseTarget(next.buffer());
    if (!nt) {
      return Errorf("{} {}: redirect: {}", req.method, t->display, nt.error())
          .With(StatusDetail{status});
    }
    if (req.redirect_targets == RedirectTargets::SecureOrLoopback && !secureOrLoopback(*nt)) {
      return Errorf(
                 "{} {}: redirect to {}: only https addresses, and http ones on loopback, are "
                 "followed",
                 req.method, t->display, base::Quote(nt->display))
          .With(StatusDetail{status});
    }
    (void)s->ReadAll(kRedirectDrain);  // lets the connection go back to the pool
    s.reset();
    if ((status == 301 || status == 302 || status == 303) && req.method != "GET" &&
        req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.body_reader = nullptr;
      req.content_length.reset();
      req.headers.Del("Content-Type");
    }
    if (!sameSite(t->host, nt->host)) {
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
    }
    // A Host field set by the caller names the first server; it stays for a relative redirect
    // only.
    if (ref->has_authority()) req.headers.Del("Host");
    req.url = std::string(next.buffer());
    t = std::move(nt);
  }
}

Result<std::unique_ptr<ResponseStream>> Client::Stream(const Context& ctx, Request req) const {
  const std::string what = req.method + " " + displayRaw(req.url);
  try {
    return impl_->Follow(ctx, std::move(req));
  } catch (const std::exception& e) {
    // The last guard at the package's edge: a library call that has no error_code form (a timer
    // of Asio's, a TLS stream's set-up) or that runs out of memory ends the request, never the
    // process.
    return Errorf("{}: {}", what, e.what());
  }
}

Result<Response> Client::Do(const Context& ctx, Request request) const {
  auto s = Stream(ctx, std::move(request));
  if (!s) return s.error();
  auto body = (*s)->ReadAll(impl_->opts.max_body);
  if (!body) return body.error();
  Response r;
  r.status = (*s)->status;
  r.reason = std::move((*s)->reason);
  r.headers = std::move((*s)->headers);
  r.body = std::move(*body);
  return r;
}

bool SecureOrLoopback(std::string_view url) {
  auto t = parseTarget(url);
  if (!t) return false;
  return t->scheme == "https" || base::EqualFold(t->host, "localhost") ||
         detail::IsLoopbackAddress(t->host);
}

}  // namespace zarnu::http
