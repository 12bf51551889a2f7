/*
 * Carries scripted input to the code under test and ends the process at the first check that does
 * not hold. A script is cut into parts, each part becomes an Answer, and AnswerServer queues the
 * answers on a local server, behind a CONNECT relay when a TLS name is given. The RPC half starts
 * one server per process on a Unix socket, hands out connections to it and uses Exchange to probe
 * it. Process-wide state is the input name, the environment and that server, so
 * LLVMFuzzerInitialize has to run before the first input.
 */
#include "fuzz/kit.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zarnu::fuzz {

namespace {

std::string& inputName() {
  static std::string name;
  return name;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

void Fail(std::string_view what, const char* file, int line) {
  // A string_view need not end in a NUL byte, so the length goes along as the precision.
  std::fprintf(stderr, "%s:%d: check failed: %.*s\n", file, line, int(what.size()), what.data());
  if (!inputName().empty()) std::fprintf(stderr, "input: %s\n", inputName().c_str());
  std::fflush(stderr);
  std::abort();
}

void SetInputName(std::string name) { inputName() = std::move(name); }

}  // namespace zarnu::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("ZARNU_LOOPBACK_ONLY", "1", 1);
  // Clients differ in which spelling they read, so both go.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  return 0;
}

namespace zarnu::fuzz {

std::vector<std::string_view> Parts(std::string_view input, std::string_view sep, size_t most) {
  std::vector<std::string_view> out;
  // Adding to the size instead of subtracting from most keeps a most of 0 from wrapping around.
  // With most 3, "a,b,c,d" cut at "," gives "a", "b" and "c,d"; with 0 or 1 the input stays whole.
  // The parts point into the input's bytes, which must outlive them.
  while (out.size() + 1 < most) {
    size_t at = input.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + sep.size());
  }
  out.push_back(input);
  return out;
}

uint8_t TakeByte(std::string_view& input) {
  if (input.empty()) return 0;
  auto b = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

MemoryFile::MemoryFile(std::string_view bytes) {
  fd_ = ::memfd_create("zarnu-fuzz", MFD_CLOEXEC);
  ZARNU_FUZZ_CHECK(fd_ >= 0);
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    ZARNU_FUZZ_CHECK(n > 0);
    off += size_t(n);
  }
  // Opening this path gives a new file description that starts at offset 0, though fd_ itself
  // stands at the end after the writes. The path holds only in this process and while fd_ is open.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

std::vector<Answer> Answers(std::string_view input) {
  std::vector<Answer> out;
  // A script that ends in a separator holds no empty answer after it.
  for (std::string_view part : Parts(input, "\n--\n")) {
    Answer a;
    std::string_view rest = part;
    auto line = [&rest]() {
      size_t end = rest.find('\n');
      std::string_view l = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      return l;
    };
    // The three digits must be the whole line: "404" sets the status, while "404 Not Found" falls
    // through to the header loop and is dropped there for want of a colon.
    if (rest.size() >= 3 && rest[0] >= '2' && rest[0] <= '5' && std::isdigit(rest[1]) &&
        std::isdigit(rest[2]) && (rest.size() == 3 || rest[3] == '\n')) {
      a.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      line();
    }
    while (!rest.empty()) {
      std::string_view l = line();
      if (l.empty()) break;
      size_t colon = l.find(':');
      // A carriage return anywhere drops the line, so a line holding only "\r" does not end the
      // headers either.
      if (colon == 0 || colon == std::string_view::npos || l.find('\r') != std::string_view::npos) {
        continue;
      }
      std::string_view name = l.substr(0, colon);
      std::string_view value = l.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name.find_first_of(" \t") != std::string_view::npos ||
          equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
          equalFold(name, "Connection")) {
        continue;
      }
      a.headers.emplace_back(std::string(name), std::string(value));
    }
    a.body = std::string(rest);
    out.push_back(std::move(a));
  }
  return out;
}

AnswerServer::AnswerServer(const std::vector<Answer>& answers, std::string tls_name) {
  testutil::HTTPFixture::Options options;
  if (!tls_name.empty()) {
    options.tls = true;
    options.tls_names = {tls_name};
  }
  server_ = std::make_unique<testutil::HTTPFixture>(options);
  // The address is known only once the server exists, so $ORIGIN is filled in here and not when
  // the script is parsed.
  const std::string origin = server_->URL();
  for (const Answer& a : answers) {
    testutil::HTTPFixture::Response r;
    r.status = a.status;
    for (const auto& [name, value] : a.headers) {
      r.headers.emplace_back(name, replaceAll(value, "$ORIGIN", origin));
    }
    r.body = replaceAll(a.body, "$ORIGIN", origin);
    server_->Enqueue(std::move(r));
  }
  if (!tls_name.empty()) {
    proxy_ = std::make_unique<testutil::HTTPFixture>();
    proxy_->Handle("CONNECT", "", [this, target = tls_name + ":443"](const auto& req) {
      // A CONNECT to any other host or port gets 502, so only the scripted server is reachable
      // through this proxy.
      if (req.target != target) return testutil::HTTPFixture::Response::Text(502, "no route");
      auto ok = testutil::HTTPFixture::Response::Text(200, "");
      ok.tunnel_to = server_->Address();
      return ok;
    });
    env_.push_back(std::make_unique<testutil::ScopedEnv>("HTTPS_PROXY", proxy_->URL()));
    env_.push_back(
        std::make_unique<testutil::ScopedEnv>("SSL_CERT_FILE", server_->CAFile().string()));
  }
}

AnswerServer::~AnswerServer() {
  // The proxy's handler uses server_, so the proxy stops first.
  if (proxy_) proxy_->Stop();
  server_->Stop();
}

bool Exchange(int fd, std::string_view send, bool half_close, std::chrono::milliseconds idle,
              std::string& received) {
  bool shut = false;
  auto shutWhenSent = [&] {
    if (send.empty() && half_close && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
  };
  shutWhenSent();
  char buf[65536];
  for (;;) {
    // POLLOUT is asked for only while bytes remain: an idle socket is nearly always writable, so
    // poll would return at once and idle would never run out.
    pollfd p{fd, short(POLLIN | (send.empty() ? 0 : POLLOUT)), 0};
    // The wait starts afresh on each round, so idle bounds a silence and not the whole exchange.
    int r = ::poll(&p, 1, int(idle.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A hang-up or error also goes to recv, which hands over bytes still queued before it reports
    // the end. A reset therefore counts as closed, too.
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received.append(buf, size_t(n));
    }
    if (!send.empty() && (p.revents & POLLOUT)) {
      // POLLOUT promises some room, not room for everything. A blocking send could wait on a peer
      // that is itself waiting for its answer to be read.
      ssize_t n = ::send(fd, send.data(), send.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The peer stopped reading: what it answers is still to be read.
        send = {};
      } else if (n > 0) {
        send.remove_prefix(size_t(n));
      }
      shutWhenSent();
    }
  }
}

rpc::Router RPCRouter() {
  rpc::Router router;
  const std::string service = "/zarnu.fuzz.v1.FuzzService/";
  router.Register({service + "Echo", rpc::Idempotency::NoSideEffects,
                   [](const Context&, rpc::Codec, std::string_view request) -> Result<std::string> {
                     return std::string(request);
                   }});
  router.Register({service + "Fail", rpc::Idempotency::Unknown,
                   [](const Context&, rpc::Codec, std::string_view) -> Result<std::string> {
                     return rpc::NewError(rpc::Code::InvalidArgument, "no such item: \"a b\"");
                   }});
  router.Register({service + "Large", rpc::Idempotency::Unknown,
                   [](const Context&, rpc::Codec, std::string_view) -> Result<std::string> {
                     return std::string(64 * 1024, 'z');
                   }});
  return router;
}

namespace {

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server and its folder live until the process exits: the exit stops the server, so that no
// connection is still served while the process's statics go, and removes the folder.
struct rpcServer {
  // Members are destroyed in reverse order, so the folder, declared first, outlasts the server
  // whose socket lies in it.
  testutil::TempDir dir;
  std::string path = (dir / "rpc.sock").string();
  rpc::Server server{RPCRouter(), rpc::ServerOptions{.read_header_timeout = std::chrono::seconds(2),
                                                     .max_message_bytes = 1 << 16,
                                                     .compress_min_bytes = 16}};
  std::thread serving;
  rpcServer() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ZARNU_FUZZ_CHECK(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ZARNU_FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    // Listening starts before the thread does, so a client can connect at once and waits in the
    // backlog until Serve accepts it.
    ZARNU_FUZZ_CHECK(::listen(fd, 64) == 0);
    serving = std::thread([this, fd] { (void)server.Serve(fd); });
  }
  ~rpcServer() {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
    (void)server.Shutdown(ctx);
    cancel();
    // Destroying a thread that is still joinable would terminate the process; the join returns
    // once Serve has ended.
    serving.join();
  }
};

// std::atexit takes a plain function pointer, so its lambda cannot capture the server and finds it
// here.
rpcServer* theRPCServer = nullptr;

}  // namespace

int ConnectRPC() {
  static rpcServer* server = [] {
    theRPCServer = new rpcServer();
    std::atexit([] { delete theRPCServer; });
    return theRPCServer;
  }();
  static unsigned calls = 0;
  // Calls 1, 257, 513 and so on probe first, which spreads the cost of a second connection.
  if (calls++ % 256 == 0) {
    int probe = connectTo(server->path);
    ZARNU_FUZZ_CHECK(probe >= 0);
    std::string answer;
    bool closed =
        Exchange(probe, "GET /nothing HTTP/1.1\r\nHost: zarnu\r\nConnection: close\r\n\r\n", true,
                 std::chrono::seconds(5), answer);
    ::close(probe);
    // An unregistered path must give 404, and the server must close as asked: Exchange returns
    // false if it goes silent for five seconds instead.
    ZARNU_FUZZ_CHECK(closed && answer.starts_with("HTTP/1.1 404 "));
  }
  // The caller owns the descriptor and closes it.
  return connectTo(server->path);
}

}  // namespace zarnu::fuzz
