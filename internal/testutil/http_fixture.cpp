/*
 * Runs an in-process HTTP server for tests, over plain TCP, TLS with certificates made on the
 * spot, and optionally a Unix socket. The constructor sets up TLS and the listeners; each listener
 * thread accepts connections and gives each one its own thread, which reads requests, records them
 * and writes scripted answers. An answer comes from the queue first, then from the best matching
 * route, else it is a 404. Tests and server threads share the recorded requests, queue and routes
 * under one mutex. Stopping raises a flag, wakes blocked sockets and joins the listeners before
 * the connection threads.
 */
#include "internal/testutil/http_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using local_stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;

namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- the test CA

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates. X509_add_ext stores a copy, so ext is freed whether or not adding worked; -1
// appends at the end.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuer (itself when null) with issuerKey.
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert x(X509_new());
  // X.509 counts versions from zero, so 2 means v3, the version that permits extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Validity starts an hour ago, so a small clock difference does not make the certificate not yet
  // valid, and ends after seven days.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Extensions come after the public key and names, since "hash" digests the key already set on
  // the certificate and "keyid" reads the issuer's identifier.
  for (const auto& [nid, value] : extensions) {
    if (!addExtension(x.get(), issuer ? issuer : x.get(), nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers every field set above. Without an issuer key
  // the certificate signs itself, as the CA does.
  if (X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return x;
}

// Writes the certificate when cert is set, otherwise the key, unencrypted. fclose is evaluated
// first so that the file is closed even after a failed write, and so that an error in flushing
// buffered data also counts.
bool writePEM(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// "/p?q" or "http://host/p?q" into its path and query.
void splitTarget(const std::string& target, std::string& path, std::string& query) {
  std::string_view t = target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? "/" : t.substr(slash);
  }
  auto q = t.find('?');
  path = std::string(t.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
}

// Copies bytes both ways between two sockets until one side closes or stop is set.
void relay(int a, int b, const std::atomic<bool>& stop) {
  // One thread serves both directions. The 50 ms poll timeout bounds how long a set stop flag goes
  // unnoticed while both sides are idle.
  char buf[16384];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int r = ::poll(p, 2, 50);
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error is also passed to read, which delivers bytes still waiting before it
      // reports the end.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      int to = i == 0 ? b : a;
      // write may accept fewer bytes than offered, so the rest is sent again from the offset
      // reached.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

// Gives the first match in the order received; a header that is present but empty yields an empty
// string, not nullopt.
std::optional<std::string> HTTPFixture::Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

// The whole value must match exactly, including the case of "Bearer" and the single space.
bool HTTPFixture::Request::HasBearer(std::string_view token) const {
  auto auth = Header("Authorization");
  return auth && *auth == "Bearer " + std::string(token);
}

HTTPFixture::Response HTTPFixture::Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HTTPFixture::Response HTTPFixture::Response::JSON(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The body stays empty, so Serve announces a Content-Length of 0.
HTTPFixture::Response HTTPFixture::Response::Redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Serve keeps the connection open without writing anything, so the client runs into its own
// timeout.
HTTPFixture::Response HTTPFixture::Response::NoAnswer() {
  Response r;
  r.no_answer = true;
  return r;
}

// mu guards requests, queue, routes, connections, openFds and threads; listeners is touched only
// by the constructor and Stop. The io_context is never run, as the sockets use blocking calls, and
// it is declared before the acceptors so that it outlives them.
struct HTTPFixture::Impl {
  TempDir dir;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<local_stream::acceptor> unixAcceptor;
  std::optional<ssl::context> tls;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> requests;
  std::deque<Response> queue;
  // An empty method matches any request method; prefix is compared with the path without its
  // query.
  struct Route {
    std::string method, prefix;
    Handler handler;
  };
  std::vector<Route> routes;
  int connections = 0;
  // Sockets of connections still being served, which Stop shuts down to wake their threads.
  std::set<int> openFds;
  std::vector<std::thread> threads;
  std::vector<std::thread> listeners;

  // The handler is copied under the lock but called after it is released, so it may call the
  // fixture's own locking methods, and a slow one does not block other connections.
  Response Answer(const Request& r) {
    Handler h;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        Response resp = std::move(queue.front());
        queue.pop_front();
        return resp;
      }
      const Route* best = nullptr;
      for (const auto& route : routes) {
        if (!route.method.empty() && route.method != r.method) continue;
        if (r.path.compare(0, route.prefix.size(), route.prefix) != 0) continue;
        // The longest prefix wins; on a tie a route with a method beats one without. With "" and
        // GET both on "/a", a GET of "/a/b" gets the GET route whichever was registered first.
        if (!best || route.prefix.size() > best->prefix.size() ||
            (route.prefix.size() == best->prefix.size() && best->method.empty())) {
          best = &route;
        }
      }
      if (best) h = best->handler;
    }
    if (h) return h(r);
    return Response::Text(404, "not found\n");
  }

  // Waits until the peer closes the connection or the fixture stops.
  void Hold(int fd) {
    // Bytes that arrive are read from the raw socket and dropped, also under TLS, since only the
    // end of the connection matters here.
    char buf[4096];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0) return;
      if (r > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Handles one connection's requests in turn. buf lives outside the loop because a read may take
  // in bytes of the next request, which the next round must still find.
  template <class Stream>
  void Serve(Stream& s, int fd, int id, bool viaUnix, const std::string& sni = "") {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> p;
      // Beast's default limits are far smaller and would reject large test requests; these allow 1
      // MiB of headers and 1 GiB of body.
      p.header_limit(1 << 20);
      p.body_limit(std::uint64_t{1} << 30);
      error_code ec;
      bhttp::read(s, buf, p, ec);
      if (ec) return;
      auto& msg = p.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      splitTarget(req.target, req.path, req.query);
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
      req.body = std::move(msg.body());
      req.connection = id;
      req.unix_socket = viaUnix;
      req.tls_server_name = sni;
      {
        // The request is recorded before it is answered, so WaitForRequests can see it even while
        // a handler blocks or the answer is withheld.
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      cv.notify_all();

      Response resp = Answer(req);
      if (resp.hang_up) return;
      if (resp.raw) {
        // The callback writes bytes directly, with no status line or framing added, and learns
        // from false that the client is gone or the fixture is stopping. The connection ends
        // afterwards because its state is no longer known.
        resp.raw([&](std::string_view bytes) {
          if (stopping) return false;
          error_code wec;
          asio::write(s, asio::buffer(bytes.data(), bytes.size()), wec);
          return !wec;
        });
        return;
      }
      if (resp.no_answer) return Hold(fd);
      std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status)));
      std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
      bool hasLength = false;
      for (const auto& [n, v] : resp.headers) {
        head += n + ": " + v + "\r\n";
        if (equalFold(n, "Content-Length")) hasLength = true;
      }
      bool chunked = !resp.chunks.empty();
      // A successful CONNECT has no body: the bytes after its head already belong to the tunnel,
      // so no Content-Length is added.
      bool tunnel = req.method == "CONNECT" && resp.status / 100 == 2;
      // Chunks take precedence over body. Otherwise the length is added unless the answer set one
      // itself or its status permits no body.
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!hasLength && !tunnel && resp.status != 204 && resp.status / 100 != 1 &&
                 resp.status != 304) {
        head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      }
      if (resp.close) head += "Connection: close\r\n";
      head += "\r\n";
      bool head_only = req.method == "HEAD";
      // The head announces the full length but only part follows: body "hello" with stall_after 2
      // sends Content-Length: 5 and "he", then waits. The value may not exceed the body size, as
      // substr throws beyond it.
      if (resp.stall_after) {
        asio::write(s, asio::buffer(head + resp.body.substr(0, *resp.stall_after)), ec);
        return Hold(fd);
      }
      if (!chunked) {
        // A HEAD answer keeps the Content-Length of the body it leaves out.
        asio::write(s, asio::buffer(head_only ? head : head + resp.body), ec);
      } else {
        asio::write(s, asio::buffer(head), ec);
        for (size_t i = 0; !ec && i < resp.chunks.size(); ++i) {
          // The hook runs between chunks, not before the first, so a test can check that earlier
          // chunks arrived before later ones are sent.
          if (i > 0 && resp.before_chunk) resp.before_chunk(i);
          const auto& c = resp.chunks[i];
          if (c.empty()) continue;  // an empty chunk would end the body
          char size[32];
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", c.size());
          asio::write(s, asio::buffer(std::string(size) + c + "\r\n"), ec);
        }
        if (!ec) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
      }
      if (ec) return;
      if (tunnel && !resp.tunnel_to.empty()) return Tunnel(fd, resp.tunnel_to, buf);
      // keep_alive reflects the request's HTTP version and Connection header, so a client asking
      // to close is obeyed even if the answer does not say so.
      if (resp.close || !p.keep_alive()) return;
    }
  }

  void Tunnel(int fd, const std::string& to, beast::flat_buffer& pending) {
    // Splitting at the last colon leaves IPv6 hosts intact: "::1:8080" gives "::1" and 8080.
    auto colon = to.rfind(':');
    if (colon == std::string::npos) return;
    error_code ec;
    auto addr = asio::ip::make_address(to.substr(0, colon), ec);
    if (ec || !addr.is_loopback()) {
      ADD_FAILURE() << "the fixture tunnels only to loopback addresses, not " << to;
      return;
    }
    tcp::socket up(ioc);
    up.connect(tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(to.substr(colon + 1)))), ec);
    if (ec) return;
    // The client may send tunnel bytes right behind its CONNECT, and those are already in the
    // buffer. relay reads only from the socket, so they must go first.
    if (pending.size() > 0) asio::write(up, pending.data(), ec);
    relay(fd, up.native_handle(), stopping);
  }

  // Runs one accepted connection on its own thread.
  template <class Socket>
  void Start(Socket sock, bool viaUnix) {
    // Checking the flag, registering the fd and storing the thread happen under one lock; the new
    // thread's Finish therefore cannot erase the fd before it is inserted.
    std::lock_guard lock(mu);
    if (stopping) return;
    int id = ++connections;
    int fd = sock.native_handle();
    openFds.insert(fd);
    threads.emplace_back([this, s = std::move(sock), fd, id, viaUnix]() mutable {
      // The Unix socket speaks plain HTTP even when TLS is on. A failed handshake still counts as
      // a connection but records no request.
      if (tls && !viaUnix) {
        ssl::stream<Socket> stream(std::move(s), *tls);
        error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        if (!ec) Serve(stream, fd, id, viaUnix, sni ? sni : "");
        Finish(fd);
      } else {
        Serve(s, fd, id, viaUnix);
        Finish(fd);
      }
    });
  }

  // Forgets the fd before its socket closes, so that Stop never shuts down a reused number.
  void Finish(int fd) {
    std::lock_guard lock(mu);
    openFds.erase(fd);
  }

  template <class Acceptor>
  void Accept(Acceptor& a, bool viaUnix) {
    for (;;) {
      error_code ec;
      auto sock = a.accept(ec);
      // The flag is tested before the error because Stop's shutdown makes accept fail. Interrupted
      // or aborted accepts are retried; other errors end the listener.
      if (stopping) return;
      if (ec) {
        if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
        return;
      }
      Start(std::move(sock), viaUnix);
    }
  }
};

HTTPFixture::HTTPFixture() : HTTPFixture(Options{}) {}

// Setup problems are reported as test failures rather than thrown, and construction ends early;
// Stop copes with acceptors that were never created.
HTTPFixture::HTTPFixture(Options options)
    : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  auto& im = *impl_;
  if (options_.tls) {
    Key caKey(EVP_EC_gen("P-256"));
    Key leafKey(EVP_EC_gen("P-256"));
    Key clientKey(EVP_EC_gen("P-256"));
    Cert ca = makeCert(caKey.get(), "zarnu test CA", nullptr, nullptr, 1,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
    std::string san;
    // Names that parse as IP addresses need another entry type than host names: "localhost" and
    // "::1" give "DNS:localhost,IP:::1".
    for (const auto& n : options_.tls_names) {
      error_code bad;
      asio::ip::make_address(n, bad);
      san += (san.empty() ? "" : ",") + std::string(bad ? "DNS:" : "IP:") + n;
    }
    Cert leaf = makeCert(leafKey.get(), "localhost", ca.get(), caKey.get(), 2,
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, san},
                          {NID_authority_key_identifier, "keyid"}});
    Cert client = makeCert(clientKey.get(), "zarnu test client", ca.get(), caKey.get(), 3,
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "clientAuth"},
                            {NID_authority_key_identifier, "keyid"}});
    if (!ca || !leaf || !client) {
      ADD_FAILURE() << "making the fixture's test certificates failed";
      return;
    }
    // Clients need these as files; the CA's and the server's private keys stay in memory.
    ca_file_ = im.dir / "ca.pem";
    client_cert_file_ = im.dir / "client.pem";
    client_key_file_ = im.dir / "client-key.pem";
    if (!writePEM(ca_file_, ca.get(), nullptr) ||
        !writePEM(client_cert_file_, client.get(), nullptr) ||
        !writePEM(client_key_file_, nullptr, clientKey.get())) {
      ADD_FAILURE() << "writing the fixture's test certificates failed";
      return;
    }
    im.tls.emplace(ssl::context::tls_server);
    SSL_CTX* c = im.tls->native_handle();
    // OpenSSL takes its own references here, so leaf and leafKey may be freed at the end of this
    // block.
    if (SSL_CTX_use_certificate(c, leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(c, leafKey.get()) != 1) {
      ADD_FAILURE() << "loading the fixture's certificate failed";
      return;
    }
    if (options_.require_client_cert) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca.get());
      // VERIFY_PEER alone would let in a client that presents no certificate; the second flag
      // makes the handshake fail then.
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }

  error_code ec;
  im.acceptor.emplace(im.ioc);
  // Port 0 lets the system pick a free one, so parallel tests do not collide. Each step below runs
  // only if the ones before it succeeded.
  tcp::endpoint ep(asio::ip::make_address(options_.address, ec), 0);
  if (!ec) im.acceptor->open(ep.protocol(), ec);
  if (!ec) im.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor->bind(ep, ec);
  if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ADD_FAILURE() << "the HTTP fixture cannot listen on " << options_.address << ": "
                  << ec.message();
    return;
  }
  // The chosen port is known only after bind. Since listen has already run, clients may connect as
  // soon as the constructor returns.
  port_ = im.acceptor->local_endpoint().port();
  im.listeners.emplace_back([&im] { im.Accept(*im.acceptor, false); });

  if (options_.unix_socket) {
    socket_path_ = im.dir / "http.sock";
    im.unixAcceptor.emplace(im.ioc);
    local_stream::endpoint uep(socket_path_.string());
    im.unixAcceptor->open(uep.protocol(), ec);
    if (!ec) im.unixAcceptor->bind(uep, ec);
    if (!ec) im.unixAcceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      ADD_FAILURE() << "the HTTP fixture cannot listen on " << socket_path_ << ": " << ec.message();
      return;
    }
    im.listeners.emplace_back([&im] { im.Accept(*im.unixAcceptor, true); });
  }
}

HTTPFixture::~HTTPFixture() { Stop(); }

void HTTPFixture::Stop() {
  auto& im = *impl_;
  // Only the first call does the work, so a test may stop the fixture before its destructor does.
  if (im.stopping.exchange(true)) return;
  // shutdown() wakes a thread blocked in accept() or read() on the socket.
  if (im.acceptor) ::shutdown(im.acceptor->native_handle(), SHUT_RDWR);
  if (im.unixAcceptor) ::shutdown(im.unixAcceptor->native_handle(), SHUT_RDWR);
  // With the listeners joined, no new connection can be added while the lists below are emptied.
  for (auto& t : im.listeners) t.join();
  im.listeners.clear();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(im.mu);
    for (int fd : im.openFds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each takes mu in Finish and
    // would otherwise deadlock with this one.
    threads.swap(im.threads);
  }
  for (auto& t : threads) t.join();
  error_code ec;
  if (im.acceptor) im.acceptor->close(ec);
  if (im.unixAcceptor) im.unixAcceptor->close(ec);
}

// The path is appended as given, so it should start with a slash.
std::string HTTPFixture::URL(std::string_view path) const {
  return std::string(options_.tls ? "https://" : "http://") + Address() + std::string(path);
}

std::string HTTPFixture::Address() const { return options_.address + ":" + std::to_string(port_); }

// Registering the same method and prefix again replaces the handler for later requests; a call
// already running keeps its copy.
void HTTPFixture::Handle(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.prefix == prefix) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(prefix), std::move(handler)});
}

// Queued answers go out once each, first in first out, to whichever request comes next, ahead of
// any route.
void HTTPFixture::Enqueue(Response response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

std::vector<HTTPFixture::Request> HTTPFixture::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t HTTPFixture::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// n counts all requests since construction, not since this call, so it returns at once if enough
// have come; false means the timeout passed first.
bool HTTPFixture::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Counts accepted connections on both listeners, including those already closed, so a test can
// tell reuse from reconnecting.
int HTTPFixture::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace zarnu::testutil
