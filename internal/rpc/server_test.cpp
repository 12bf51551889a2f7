#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/rpc/rpc.h"
#include "internal/testutil/testutil.h"

namespace zarnu::rpc {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame.
const std::string kSettings("\0\0\0\x04\0\0\0\0\0", 9);
const std::string kEcho =
    "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
    "Content-Length: 2\r\n\r\nhi";

// A server of one procedure that echoes its request, on a socket of its own, with the header
// time limit lowered.
class Fixture {
 public:
  Fixture() {
    Router router;
    router.Register({"/t.v1.S/Echo", Idempotency::Unknown,
                     [](const Context&, Codec, std::string_view in) -> Result<std::string> {
                       return std::string(in);
                     }});
    ServerOptions o;
    o.read_header_timeout = milliseconds(300);
    server_ = std::make_unique<Server>(std::move(router), o);
    path_ = dir_ / "s.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    thread_ = std::thread([this, fd] { served_ = server_->Serve(fd); });
  }
  ~Fixture() {
    (void)Shutdown(milliseconds(2000));
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

  Result<void> Shutdown(milliseconds grace) {
    auto [ctx, cancel] = Context::Background().WithTimeout(grace);
    auto r = server_->Shutdown(ctx);
    cancel();
    return r;
  }

  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds_.push_back(fd);
    return fd;
  }

  Result<void> Served() {
    thread_.join();
    thread_ = std::thread([] {});
    return served_;
  }

 private:
  testutil::TempDir dir_;
  fs::path path_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<void> served_;
  std::vector<int> fds_;
};

void send(int fd, std::string_view data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

struct Read {
  std::string data;
  bool eof = false;  // the server closed the connection
  Clock::duration took{};
};

// Reads until the server closes the connection, until want bytes have come, or for at most
// limit.
Read readFor(int fd, milliseconds limit, size_t want = SIZE_MAX) {
  Read r;
  auto start = Clock::now();
  while (r.data.size() < want) {
    auto left = std::chrono::duration_cast<milliseconds>(limit - (Clock::now() - start));
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.eof = true;
      break;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  r.took = Clock::now() - start;
  return r;
}

// Whether the HTTP/2 frames in data hold one of type.
bool hasFrame(std::string_view data, uint8_t type) {
  while (data.size() >= 9) {
    size_t len = (static_cast<uint8_t>(data[0]) << 16) | (static_cast<uint8_t>(data[1]) << 8) |
                 static_cast<uint8_t>(data[2]);
    if (static_cast<uint8_t>(data[3]) == type) return true;
    if (data.size() < 9 + len) break;
    data.remove_prefix(9 + len);
  }
  return false;
}

TEST(ServerTest, DropsAConnectionWhoseHeaderDoesNotComeInTime) {
  Fixture f;
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"half a header", "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\n"},
      {"half the HTTP/2 preface", std::string(kPreface.substr(0, 12))},
      {"the preface without SETTINGS", std::string(kPreface)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = f.Connect();
    send(fd, c.sent);
    auto r = readFor(fd, milliseconds(5000));
    EXPECT_TRUE(r.eof);
    EXPECT_GE(r.took, milliseconds(200));
    EXPECT_LT(r.took, milliseconds(3000));
    if (c.name != "the preface without SETTINGS") {
      EXPECT_EQ(r.data, "");
    }
  }
}

// The header time limit is the only one: a kept-alive connection waits for its next request,
// a body may take its time, and an HTTP/2 connection that has sent its SETTINGS stays.
TEST(ServerTest, KnowsNoOtherTimeLimit) {
  Fixture f;
  int fd = f.Connect();
  send(fd, kEcho);
  auto first = readFor(fd, milliseconds(5000), 1);
  EXPECT_TRUE(first.data.starts_with("HTTP/1.1 200 OK\r\n")) << first.data;
  std::this_thread::sleep_for(milliseconds(700));
  send(fd, kEcho.substr(0, kEcho.size() - 2));
  std::this_thread::sleep_for(milliseconds(700));
  send(fd, "hi");
  auto second = readFor(fd, milliseconds(5000), 1);
  EXPECT_TRUE(second.data.starts_with("HTTP/1.1 200 OK\r\n")) << second.data;
  EXPECT_FALSE(second.eof);

  int h2 = f.Connect();
  send(h2, std::string(kPreface) + kSettings);
  auto idle = readFor(h2, milliseconds(900));
  EXPECT_FALSE(idle.eof);
  EXPECT_TRUE(hasFrame(idle.data, 0x4));  // the server's SETTINGS
}

TEST(ServerTest, AShutdownClosesIdleConnectionsAtOnce) {
  Fixture f;
  int h1 = f.Connect();
  send(h1, kEcho);
  auto answered = readFor(h1, milliseconds(5000), 1);
  ASSERT_TRUE(answered.data.starts_with("HTTP/1.1 200 OK\r\n")) << answered.data;
  readFor(h1, milliseconds(100));
  int h2 = f.Connect();
  send(h2, std::string(kPreface) + kSettings);
  readFor(h2, milliseconds(200));
  int fresh = f.Connect();

  auto start = Clock::now();
  EXPECT_TRUE(f.Shutdown(milliseconds(5000)));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(readFor(h1, milliseconds(1000)).eof);
  auto goaway = readFor(h2, milliseconds(1000));
  EXPECT_TRUE(goaway.eof);
  EXPECT_TRUE(hasFrame(goaway.data, 0x7)) << "no GOAWAY";
  EXPECT_TRUE(readFor(fresh, milliseconds(1000)).eof);
  EXPECT_TRUE(f.Served());
}

TEST(ServerTest, ServeAfterShutdownReturnsAtOnce) {
  Server s(Router{});
  auto [ctx, cancel] = Context::Background().WithTimeout(milliseconds(100));
  EXPECT_TRUE(s.Shutdown(ctx));
  cancel();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(s.Serve(fds[0]));
  ::close(fds[1]);
}

TEST(ServerTest, CodesOfErrors) {
  struct Case {
    Error err;
    Code code;
  };
  const Case cases[] = {
      {NewError(Code::NotFound, "x"), Code::NotFound},
      {Errorf("wrapped: {}", NewError(Code::Aborted, "busy")), Code::Aborted},
      {Error("plain"), Code::Unknown},
      {Errorf("waiting: {}", base::ErrDeadlineExceeded), Code::DeadlineExceeded},
      {base::ErrCanceled, Code::Canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(CodeOf(c.err), c.code);
  }
  EXPECT_EQ(CodeName(Code::FailedPrecondition), "failed_precondition");
}

}  // namespace
}  // namespace zarnu::rpc
