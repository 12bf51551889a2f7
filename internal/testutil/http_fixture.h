// A local HTTP server for tests: it listens on 127.0.0.1 (and optionally on a Unix socket),
// plain or with TLS under a test CA it makes at start-up, records every request and answers with
// scripted handlers or canned answers. It stands in for the cloud APIs and release sites that
// the clients talk to.
//
//   testutil::HTTPFixture server;
//   server.Handle("POST", "/v1/items", [](const auto& req) {
//     return testutil::HTTPFixture::Response::JSON(201, R"({"id":"a"})");
//   });
//   ... client requests server.URL("/v1/items") ...
//   auto reqs = server.Requests();
//
// Every connection is served on a thread of its own; handlers run there, one request at a time
// per connection. Tests that use it add TEST_DEPS http_fixture; the stand-ins for the cloud
// APIs (cloudflare_fixture.h, google_fixture.h, resend_fixture.h, ses_fixture.h,
// gateway_fixture.h) and the release site (release_fixture.h) are built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnu::testutil {

class HTTPFixture {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    // As sent: "/path?query", the absolute form through a proxy ("http://host/path"), or
    // "host:port" for CONNECT.
    std::string target;
    std::string path;    // the target's path, without the query (still percent-encoded)
    std::string query;   // the raw query, without "?"
    Fields headers;      // in the order received
    std::string body;    // decoded from chunked transfer where it was chunked
    int connection = 0;  // which connection it came on (1, 2, … in order of acceptance)
    bool unix_socket = false;
    std::string tls_server_name;  // the name the client sent for SNI ("" for none)

    // The first value of a header field (names compare case-insensitively).
    std::optional<std::string> Header(std::string_view name) const;
    // True when the Authorization header is "Bearer " and token; a test asserts on the result
    // so that no token shows in its failure message.
    bool HasBearer(std::string_view token) const;
  };

  struct Response {
    int status = 200;
    Fields headers;
    std::string body;
    // When not empty: sent with Transfer-Encoding: chunked, one chunk per element (body unused).
    std::vector<std::string> chunks;
    // Runs on the server's thread before chunk i (i >= 1) goes out, so that a test can hold the
    // rest of a body back. It must return before the fixture can stop.
    std::function<void(size_t i)> before_chunk;
    // Never answers: the connection stays open until the client closes it or the fixture stops.
    bool no_answer = false;
    // Sends the header (with the full Content-Length) and this many bytes of the body, then
    // stalls like no_answer.
    std::optional<size_t> stall_after;
    // Closes the connection after this answer (with "Connection: close").
    bool close = false;
    // Closes the connection at once, without an answer, as a server does with an idle
    // connection that it drops just when the request arrives.
    bool hang_up = false;
    // When set, writes the whole answer itself, byte for byte, and the connection closes when
    // it returns: a peer that breaks the protocol (endless interim answers, a body that drips).
    // send returns false once the client has gone or the fixture stops.
    std::function<void(const std::function<bool(std::string_view bytes)>& send)> raw;
    // For a CONNECT request answered with 2xx: relays the connection to this address
    // ("127.0.0.1:port", loopback only), as a forward proxy's tunnel does.
    std::string tunnel_to;

    static Response Text(int status, std::string body);
    static Response JSON(int status, std::string body);
    // An answer with a Location field.
    static Response Redirect(int status, std::string location);
    static Response NoAnswer();
  };

  using Handler = std::function<Response(const Request&)>;

  struct Options {
    bool tls = false;
    // The names the server's certificate carries; IP addresses among them go in as such.
    std::vector<std::string> tls_names = {"localhost", "127.0.0.1", "::1"};
    // The TLS server asks for a client certificate under the test CA (see client_cert_file).
    bool require_client_cert = false;
    // Also listens on a Unix socket (socket_path), without TLS.
    bool unix_socket = false;
    // The IPv4 address it listens on: loopback, or an address of a network namespace that the
    // test made for itself (one that reaches nothing beyond this machine).
    std::string address = "127.0.0.1";
  };

  // Starts listening; a failure fails the test.
  HTTPFixture();
  explicit HTTPFixture(Options options);
  HTTPFixture(const HTTPFixture&) = delete;
  HTTPFixture& operator=(const HTTPFixture&) = delete;
  // Stops.
  ~HTTPFixture();

  // "http://127.0.0.1:PORT" (https with TLS; the address it listens on) followed by path.
  std::string URL(std::string_view path = "") const;
  // "127.0.0.1:PORT" (the address it listens on).
  std::string Address() const;
  uint16_t Port() const { return port_; }
  // The test CA's certificate (PEM), for clients to trust; with TLS only.
  const std::filesystem::path& CAFile() const { return ca_file_; }
  // A client certificate and key (PEM) under the test CA; with TLS only.
  const std::filesystem::path& ClientCertFile() const { return client_cert_file_; }
  const std::filesystem::path& ClientKeyFile() const { return client_key_file_; }
  const std::filesystem::path& SocketPath() const { return socket_path_; }

  // Answers requests whose method is method (empty: any) and whose path starts with prefix. The
  // longest matching prefix wins, then a handler for the method over one for any; registering
  // the same pair again replaces the handler. Unmatched requests get 404 "not found".
  void Handle(std::string method, std::string prefix, Handler handler);
  // Canned answers, served in order before any handler.
  void Enqueue(Response response);

  // Every request so far, in the order they arrived.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n requests have arrived; false after timeout.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Connections accepted so far.
  int Connections() const;

  // Stops listening, closes every connection and waits for the server's threads.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Options options_;
  uint16_t port_ = 0;
  std::filesystem::path ca_file_, client_cert_file_, client_key_file_, socket_path_;
};

}  // namespace zarnu::testutil
