// The counting relay in front of a test engine (engine_proxy.h): one thread accepts, two per
// connection copy the bytes, the one towards the engine reading the requests as it goes.
#include "internal/testutil/engine_proxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace {

using base::Result;

// Start binds this name and Host builds the address from it, so a client finds the socket just
// where the relay listens.
constexpr std::string_view kSocketName = "engine.sock";

// Serves both ends of the relay: with listen it binds and listens on path, without it connects to
// path. The caller owns the descriptor returned; on failure it is closed here.
Result<int> unixSocket(const std::filesystem::path& path, bool listen) {
  sockaddr_un addr{};
  // sun_path is a fixed array that also needs room for the closing zero, so a path of exactly its
  // size is refused too. On Linux it has 108 bytes, which leaves 107 for the path.
  if (path.string().size() >= sizeof addr.sun_path) {
    return base::Errorf("{} is too long for a Unix socket", path);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  int r = listen ? ::bind(fd, a, sizeof addr) : ::connect(fd, a, sizeof addr);
  if (r == 0 && listen) r = ::listen(fd, 64);
  if (r != 0) {
    // Kept before close, which may change errno.
    int e = errno;
    ::close(fd);
    return base::ErrnoError(listen ? "listen" : "connect", path, e);
  }
  return fd;
}

// Repeats send until all n bytes are gone, since one call may take fewer than it was offered.
// False means the connection can take no more.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // whole test program; with it send returns an error.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads the HTTP requests of one connection from the bytes a client sends, in pieces as they
// come: each request's head is recorded, its body (by Content-Length or chunked) skipped.
class requestReader {
 public:
  // A state machine whose state and unread bytes outlive the call, so a head cut in two by recv is
  // recorded once its end arrives. A state either uses up bytes and moves on or returns to wait
  // for more; two requests in one piece are thus both recorded in one call.
  template <class Record>
  void Feed(std::string_view data, Record&& record) {
    if (state_ == State::Raw) return;
    buf_.append(data);
    for (;;) {
      switch (state_) {
        case State::Head: {
          auto end = buf_.find("\r\n\r\n");
          if (end == std::string::npos) return;
          // head gets a view into buf_, so the bytes are erased after it returns.
          head(std::string_view(buf_).substr(0, end), record);
          buf_.erase(0, end + 4);
          break;
        }
        // A body and a chunk are both counted down without being kept. With Content-Length 10 and
        // 4 bytes here, remaining_ drops to 6 and the next call goes on from there.
        case State::Body:
        case State::ChunkData: {
          size_t n = std::min(remaining_, buf_.size());
          buf_.erase(0, n);
          remaining_ -= n;
          if (remaining_ > 0) return;
          state_ = state_ == State::Body ? State::Head : State::ChunkSize;
          break;
        }
        case State::ChunkSize:
        case State::Trailer: {
          auto end = buf_.find("\r\n");
          if (end == std::string::npos) return;
          std::string line = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          if (state_ == State::Trailer) {
            if (line.empty()) state_ = State::Head;
            break;
          }
          // Hexadecimal, and reading stops at the first other character, so an extension is
          // ignored: "1a;x=y" gives 26. A size of 0 marks the last chunk, after which trailer
          // lines run up to an empty one.
          size_t size = std::strtoul(line.c_str(), nullptr, 16);
          if (size == 0) {
            state_ = State::Trailer;
          } else {
            remaining_ = size + 2;  // the data and its line end
            state_ = State::ChunkData;
          }
          break;
        }
        case State::Raw:
          // Reached when the head just read asked for an upgrade: what follows it in the buffer is
          // not HTTP. Later calls return at the top.
          buf_.clear();
          return;
      }
    }
  }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, Trailer, Raw };

  // Records "GET /v1.41/info" from "GET /v1.41/info HTTP/1.1", then chooses from the headers how
  // the rest of the request is to be skipped. Without a body the state stays Head.
  template <class Record>
  void head(std::string_view text, Record&& record) {
    auto lines = base::Split(text, "\r\n");
    if (lines.empty()) return;
    auto words = base::Split(lines[0], " ");
    if (words.size() >= 2) record(words[0] + " " + words[1]);
    size_t length = 0;
    bool chunked = false, upgrade = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(base::TrimSpace(std::string_view(lines[i]).substr(0, colon)));
      std::string value = lower(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
      if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && base::Contains(value, "chunked")) chunked = true;
      if (name == "connection" && base::Contains(value, "upgrade")) upgrade = true;
    }
    // The order matters: an upgrade ends the reading whatever else is declared, and chunked
    // overrides a Content-Length, as in HTTP.
    if (upgrade) {
      state_ = State::Raw;
    } else if (chunked) {
      state_ = State::ChunkSize;
    } else if (length > 0) {
      remaining_ = length;
      state_ = State::Body;
    }
  }

  State state_ = State::Head;
  std::string buf_;
  size_t remaining_ = 0;
};

// The path of a request target: without its query and without the API version in front.
std::string_view pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  // "/v1.41/info?x=1" becomes "/info", while "/volumes" stays whole because no digit follows the
  // "v".
  if (target.size() > 2 && target.starts_with("/v") && std::isdigit(target[2])) {
    auto slash = target.find('/', 1);
    if (slash != std::string_view::npos) target = target.substr(slash);
  }
  return target;
}

}  // namespace

// Shared by the accepting thread, the copying threads and the public methods. mu guards closing,
// conns, requests, hook and the closing of descriptors.
struct EngineProxy::state {
  struct conn {
    int client = -1;
    int engine = -1;
    int open = 2;  // directions still copying
    std::thread up, down;
  };

  TempDir dir;
  DockerEngine engine;
  int listener = -1;
  std::thread acceptor;
  mutable std::mutex mu;
  bool closing = false;
  // A list, because the threads of a connection hold a reference to its element, which must not
  // move when others are added. Finished connections stay until the destructor joins their
  // threads.
  std::list<conn> conns;
  std::vector<std::string> requests;
  std::function<bool(const std::string&)> hook;

  // One direction of c; the bytes towards the engine go through reader.
  void copy(conn& c, int from, int to, requestReader* reader) {
    char buf[64 * 1024];
    bool dropped = false;
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (reader) {
        reader->Feed(std::string_view(buf, static_cast<size_t>(n)), [&](std::string r) {
          // The hook is copied under the lock and called outside it, so that it may itself call
          // Requests or Count, which take mu.
          std::function<bool(const std::string&)> h;
          {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back(r);
            h = hook;
          }
          if (h && !h(r)) dropped = true;
        });
      }
      if (dropped || !writeAll(to, buf, static_cast<size_t>(n))) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    // A dropped request ends its connection before any of its bytes go on.
    if (dropped) ::shutdown(from, SHUT_RDWR);
    // After an ordinary end just the writing side is shut, so an engine that has read the whole
    // request can still send its answer the other way.
    if (to >= 0) ::shutdown(to, dropped ? SHUT_RDWR : SHUT_WR);
    // The direction that ends last closes both descriptors, as the other may still be reading or
    // writing until then. This happens under mu, so the destructor cannot shut down a number
    // already closed and given out again.
    if (--c.open == 0) {
      ::close(c.client);
      ::close(c.engine);
      c.client = c.engine = -1;
    }
  }

  void accept() {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      auto upstream = unixSocket(engine.Socket(), false);
      std::lock_guard<std::mutex> lock(mu);
      // closing is read under the lock the destructor sets it under; a connection added after its
      // sweep would keep its threads waiting. When the engine cannot be reached, the client is
      // just closed and the relay goes on.
      if (!upstream || closing) {
        ::close(client);
        if (upstream) ::close(*upstream);
        if (closing) return;
        continue;
      }
      conn& c = conns.emplace_back();
      c.client = client;
      c.engine = *upstream;
      c.up = std::thread([this, &c] {
        requestReader reader;
        copy(c, c.client, c.engine, &reader);
      });
      c.down = std::thread([this, &c] { copy(c, c.engine, c.client, nullptr); });
    }
  }
};

EngineProxy::EngineProxy(std::unique_ptr<state> s) : s_(std::move(s)) {}

Result<std::unique_ptr<EngineProxy>> EngineProxy::Start(const DockerEngine& engine) {
  auto s = std::make_unique<state>();
  s->engine = engine;
  auto fd = unixSocket(s->dir / std::string(kSocketName), true);
  if (!fd) return base::Errorf("starting the engine relay: {}", fd.error());
  s->listener = *fd;
  // The thread keeps the address of the state, which stays the same when its ownership moves into
  // the proxy.
  state* raw = s.get();
  s->acceptor = std::thread([raw] { raw->accept(); });
  return std::unique_ptr<EngineProxy>(new EngineProxy(std::move(s)));
}

EngineProxy::~EngineProxy() {
  {
    // The lock is released before the joins, since the threads need mu to finish.
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closing = true;
    ::shutdown(s_->listener, SHUT_RDWR);
    // Shut down, not closed: this wakes the threads blocked in recv, and they do the closing.
    for (auto& c : s_->conns) {
      if (c.client >= 0) ::shutdown(c.client, SHUT_RDWR);
      if (c.engine >= 0) ::shutdown(c.engine, SHUT_RDWR);
    }
  }
  // Joined first: after this conns no longer grows, so the loop below can walk it without the
  // lock.
  s_->acceptor.join();
  ::close(s_->listener);
  for (auto& c : s_->conns) {
    c.up.join();
    c.down.join();
  }
}

std::string EngineProxy::Host() const {
  return "unix://" + (s_->dir / std::string(kSocketName)).string();
}

DockerEngine EngineProxy::Engine() const {
  return DockerEngine{Host(), s_->engine.dir, s_->engine.driver};
}

std::vector<std::string> EngineProxy::Requests() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->requests;
}

size_t EngineProxy::Count(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return static_cast<size_t>(
      std::count_if(s_->requests.begin(), s_->requests.end(), [&](const std::string& r) {
        // A recorded request has a space, put there by head, so the target begins right behind it.
        auto space = r.find(' ');
        return std::string_view(r).substr(0, space) == method &&
               pathOf(std::string_view(r).substr(space + 1)) == path;
      }));
}

// A request that has already copied the old hook may still call it after this returns.
void EngineProxy::OnRequest(std::function<bool(const std::string& request)> hook) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->hook = std::move(hook);
}

void EngineProxy::Clear() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->requests.clear();
}

}  // namespace zarnu::testutil
