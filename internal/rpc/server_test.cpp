/*
 * Drives the RPC server from outside, over Unix-domain sockets, checking how it answers, refuses,
 * times out and shuts down. A fixture runs the server on a thread of its own and hands out client
 * sockets; the tests write raw HTTP/1.1 text or hand-built HTTP/2 frames to them and look at the
 * bytes that come back and at whether and when the connection ends. HTTP/2 requests go through a
 * header compressor and a frame builder, and the answers through a matching frame parser and
 * decompressor; both compression states belong to one connection and depend on the order of its
 * header blocks. The last two tests need no fixture: one calls a server directly, the other checks
 * how errors map to codes.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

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
// The two-byte body ends the string, so tests can hold back the body, or its last byte, by cutting
// one or two characters off the end.
const std::string kEcho =
    "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
    "Content-Length: 2\r\n\r\nhi";

// A server of one procedure that echoes its request, on a socket of its own, with the header
// and body time limits lowered (by default).
class Fixture {
 public:
  // When the constructor returns the socket is already listening, so a test may connect at once:
  // the kernel queues the connection even if the server thread has not yet run.
  explicit Fixture(milliseconds readHeaderTimeout = milliseconds(300),
                   milliseconds readBodyTimeout = milliseconds(1500)) {
    Router router;
    router.Register({"/t.v1.S/Echo", Idempotency::Unknown,
                     [](const Context&, Codec, std::string_view in) -> Result<std::string> {
                       return std::string(in);
                     }});
    ServerOptions o;
    o.read_header_timeout = readHeaderTimeout;
    o.read_body_timeout = readBodyTimeout;
    server_ = std::make_unique<Server>(std::move(router), o);
    path_ = dir_ / "s.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than its size is copied, so the path stays
    // null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    // The result is stored by the server thread, so it may be read only after that thread has been
    // joined.
    thread_ = std::thread([this, fd] { served_ = server_->Serve(fd); });
  }
  // Shutdown has to come before the join, because it is what makes Serve return. Its result is
  // dropped, since a test may have shut the server down already. The client sockets are closed
  // last, so the server has to finish while the clients still hold their ends open.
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

  // The fixture keeps the descriptor and closes it in its destructor, so callers must not close it
  // themselves.
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds_.push_back(fd);
    return fd;
  }

  // Blocks until Serve has returned, so call Shutdown first.
  Result<void> Served() {
    thread_.join();
    // Joining a thread twice throws, so an empty thread takes its place and leaves the destructor
    // something to join.
    thread_ = std::thread([] {});
    return served_;
  }

 private:
  // Declared first and so destroyed last: the directory holding the socket outlives the server.
  testutil::TempDir dir_;
  fs::path path_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<void> served_;
  std::vector<int> fds_;
};

void send(int fd, std::string_view data) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would kill
  // the test process. The assertion leaves only this helper on failure, and the calling test goes
  // on. Empty data passes, as 0 bytes sent equals 0 asked for.
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Sends what the server takes of data before it closes the connection.
void sendUntilClosed(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // A failed send is the expected end here, not a test failure: the server may close while data
    // is still on its way.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct Read {
  std::string data;
  bool eof = false;  // the server closed the connection
  // Set however the read ended, so tests can check how long the server kept the connection.
  Clock::duration took{};
};

// Reads until the server closes the connection, until want bytes have come, or for at most
// limit.
Read readFor(int fd, milliseconds limit, size_t want = SIZE_MAX) {
  Read r;
  auto start = Clock::now();
  // The size is checked between reads, so more than want bytes can come back. With want at 1, the
  // call returns after the first chunk, of up to 4096 bytes.
  while (r.data.size() < want) {
    // Worked out anew each round so that limit bounds the whole call; a server that trickles bytes
    // cannot stretch it.
    auto left = std::chrono::duration_cast<milliseconds>(limit - (Clock::now() - start));
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error ends the read with eof still false, which tests take as the
    // connection being open.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // A receive error counts as the end too: a peer that closes with unread input can show up as a
    // reset instead of an orderly end.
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
  // The data must start at a frame boundary, since each step jumps from one 9-byte frame header to
  // the next.
  while (data.size() >= 9) {
    // The length is 24 bits, high byte first, and does not count the header: bytes 00 00 06 mean
    // the next frame starts 15 bytes on. The casts keep bytes above 0x7f from being sign-extended.
    size_t len = (static_cast<uint8_t>(data[0]) << 16) | (static_cast<uint8_t>(data[1]) << 8) |
                 static_cast<uint8_t>(data[2]);
    // Tested before the length, so a frame whose payload is cut off still counts.
    if (static_cast<uint8_t>(data[3]) == type) return true;
    if (data.size() < 9 + len) break;
    data.remove_prefix(9 + len);
  }
  return false;
}

// One HTTP/2 frame.
std::string frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  std::string f;
  // The length field has three bytes, so the payload must be shorter than 16 MiB. A DATA frame of
  // "x" on stream 1 comes out as 00 00 01, 00, 00, 00 00 00 01 and then the x, ten bytes in all.
  const size_t n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f.append(payload);
  return f;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// An HTTP/2 header compressor, one per connection.
class Deflater {
 public:
  Deflater() { EXPECT_EQ(nghttp2_hd_deflate_new(&d_, 4096), 0); }
  ~Deflater() { nghttp2_hd_deflate_del(d_); }
  // A copy would free the same compressor twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  nghttp2_hd_deflater* get() const { return d_; }

 private:
  nghttp2_hd_deflater* d_ = nullptr;
};

// A header block on stream as HTTP/2 sends it: HEADERS, then CONTINUATION frames of at most the
// default frame size; with END_STREAM when nothing follows.
std::string headerFrames(nghttp2_hd_deflater* deflater, int32_t stream, const Fields& fields,
                         bool endStream) {
  // The entries point into the strings of fields without copying them, so fields must stay
  // unchanged until the block is compressed. The casts are there because nghttp2's struct takes
  // non-const pointers.
  std::vector<nghttp2_nv> nv;
  for (const auto& [k, v] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  // Sized for the worst case first, then cut down to what the compressor wrote.
  std::string block(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()), '\0');
  auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(block.data()), block.size(),
                                 nv.data(), nv.size());
  EXPECT_GE(n, 0);
  block.resize(n < 0 ? 0 : static_cast<size_t>(n));
  std::string out;
  constexpr size_t kFrame = 16384;
  // Testing for at == 0 gives even an empty block its HEADERS frame. A block of 40,000 bytes
  // becomes HEADERS with 16,384, CONTINUATION with 16,384 and CONTINUATION with 7,232, and only
  // the last carries END_HEADERS.
  for (size_t at = 0; at == 0 || at < block.size(); at += kFrame) {
    bool last = at + kFrame >= block.size();
    uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
    // END_STREAM belongs on the HEADERS frame even when CONTINUATION frames follow, as those do
    // not define the flag.
    if (at == 0 && endStream) flags |= NGHTTP2_FLAG_END_STREAM;
    out += frame(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                 std::string_view(block).substr(at, kFrame));
  }
  return out;
}

// What the server sent on an HTTP/2 connection: the :status of each stream answered.
struct H2Answers {
  // Keyed by stream, so its size counts streams answered, and a trailer without :status changes
  // nothing.
  std::map<int32_t, int> status;
  bool goaway = false;
  bool eof = false;
};

// Reads the server's frames until want streams are answered, the connection ends, or limit.
H2Answers readAnswers(int fd, size_t want, milliseconds limit) {
  H2Answers a;
  nghttp2_hd_inflater* inflater = nullptr;
  // The decompressor starts empty and learns from each block, so a connection's answers must be
  // read from its first header block on, within a single call.
  nghttp2_hd_inflate_new(&inflater);
  std::string data;
  std::string block;
  auto start = Clock::now();
  while (a.status.size() < want && !a.eof) {
    auto left = std::chrono::duration_cast<milliseconds>(limit - (Clock::now() - start));
    if (left.count() <= 0) break;
    // Short slices let the frames be parsed as they come; a single read of the whole limit would
    // return only once that time was up or the connection closed.
    auto r = readFor(fd, std::min(left, milliseconds(100)));
    data += r.data;
    a.eof = r.eof;
    while (data.size() >= 9) {
      size_t len = (static_cast<uint8_t>(data[0]) << 16) | (static_cast<uint8_t>(data[1]) << 8) |
                   static_cast<uint8_t>(data[2]);
      // An incomplete frame stays in data until a later read brings the rest.
      if (data.size() < 9 + len) break;
      auto type = static_cast<uint8_t>(data[3]);
      auto flags = static_cast<uint8_t>(data[4]);
      // The top bit of the stream number is reserved and masked off.
      int32_t stream = ((static_cast<uint8_t>(data[5]) & 0x7f) << 24) |
                       (static_cast<uint8_t>(data[6]) << 16) |
                       (static_cast<uint8_t>(data[7]) << 8) | static_cast<uint8_t>(data[8]);
      std::string payload = data.substr(9, len);
      data.erase(0, 9 + len);
      if (type == NGHTTP2_GOAWAY) a.goaway = true;
      if (type != NGHTTP2_HEADERS && type != NGHTTP2_CONTINUATION) continue;
      if (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PADDED)) {
        ADD_FAILURE() << "padded HEADERS";
        continue;
      }
      // The priority fields, four bytes of dependency and one of weight, come before the header
      // block and would spoil the decoding.
      if (type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PRIORITY)) payload.erase(0, 5);
      // One buffer is enough, because HTTP/2 lets no other frame come between a HEADERS frame and
      // its CONTINUATION frames.
      block += payload;
      if (!(flags & NGHTTP2_FLAG_END_HEADERS)) continue;
      auto* in = reinterpret_cast<uint8_t*>(block.data());
      size_t inlen = block.size();
      for (;;) {
        nghttp2_nv nv;
        int out = 0;
        // The final argument says that the input holds the whole block. Each call yields at most
        // one field and reports how much input it used, hence the loop.
        auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &out, in, inlen, 1);
        if (used < 0) {
          ADD_FAILURE() << "the server's header block does not decode";
          break;
        }
        in += used;
        inlen -= static_cast<size_t>(used);
        if (out & NGHTTP2_HD_INFLATE_EMIT) {
          std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
          if (name == ":status") {
            a.status[stream] = std::atoi(
                std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen).c_str());
          }
        }
        if (out & NGHTTP2_HD_INFLATE_FINAL) {
          // Makes the decompressor ready for the next block while keeping its table.
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        // Stops the loop when the input is used up and no field came out, as another call could
        // make no progress.
        if (inlen == 0 && !(out & NGHTTP2_HD_INFLATE_EMIT)) break;
      }
      block.clear();
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return a;
}

// A request's header, or its trailer, that the server cannot hold is answered 431 (over HTTP/2
// on its stream, the connection going on); a request it cannot parse ends its connection. The
// next request is served either way.
TEST(ServerTest, RefusesFieldsItCannotHoldAndServesTheNextRequest) {
  // Time enough for the longest request to come in on a busy machine.
  Fixture f(milliseconds(30000));
  // The extra fields go ahead of the framing field, and the blank line is added here, so callers
  // append only the body.
  auto head = [](const std::string& fields, const std::string& framing) {
    return "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n" + fields +
           framing + "\r\n";
  };
  const std::string sized = "Content-Length: 2\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  auto field = [](size_t n) { return "X-Long: " + std::string(n, 'v') + "\r\n"; };
  // Twenty fields of 60,000 bytes make about 1.2 million bytes, above 1 MiB (1,048,576), while
  // each field stays below the 65,533 that is accepted alone. Only the total can be the reason for
  // a refusal. Sent twice, they pass 2 MiB.
  std::string over1MiB;
  for (int i = 0; i < 20; ++i)
    over1MiB += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  struct Case {
    std::string name, sent;
    std::string want;  // the start of the answer; empty: the connection closes unanswered
    bool halfClose = false;
  };
  // The first two cases lie one byte apart to pin the exact limit on a field, and the third shows
  // that a long name counts like a long value.
  const Case cases[] = {
      {"a field of 65,533 bytes", head(field(65533), sized) + "hi", "HTTP/1.1 200 OK\r\n"},
      {"a field of 65,534 bytes", head(field(65534), sized) + "hi", tooLarge},
      {"a name of 65,534 bytes", head(std::string(65534, 'n') + ": v\r\n", sized) + "hi", tooLarge},
      {"a header of more than 1 MiB", head(over1MiB, sized) + "hi", tooLarge},
      {"a trailer field of 2 MiB",
       head("", chunked) + "2\r\nhi\r\n0\r\n" + "X-Long: " + std::string(2 << 20, 't') + "\r\n\r\n",
       tooLarge},
      {"a trailer of 2 MiB in short fields",
       head("", chunked) + "2\r\nhi\r\n0\r\n" + over1MiB + over1MiB + "\r\n", tooLarge},
      {"a bad chunk size", head("", chunked) + "zz\r\nhi\r\n0\r\n\r\n", ""},
      {"closed in the middle of the header", "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\nX-Lo",
       "HTTP/1.1 400 Bad Request\r\n", true},
      {"closed in the middle of the body", head("", "Content-Length: 10\r\n") + "abc", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = f.Connect();
    // The helper insists that all bytes go out, so the server has to take in even a request it
    // refuses, rather than close halfway through.
    send(fd, c.sent);
    // Only the sending side is closed: the server sees the end of the input, and its answer can
    // still be read.
    if (c.halfClose) ::shutdown(fd, SHUT_WR);
    auto r = readFor(fd, milliseconds(5000));
    EXPECT_TRUE(r.data.starts_with(c.want)) << r.data.substr(0, 200);
    // Every string starts with an empty one, so the check above proves nothing for these cases.
    if (c.want.empty()) {
      EXPECT_EQ(r.data, "");
    }
    if (c.want != "HTTP/1.1 200 OK\r\n") {
      EXPECT_TRUE(r.eof);
    }
    int next = f.Connect();
    send(next, kEcho);
    auto echo = readFor(next, milliseconds(5000), 1);
    EXPECT_TRUE(echo.data.starts_with("HTTP/1.1 200 OK\r\n")) << echo.data;
  }

  // HTTP/2: a stream with such a field in its header or its trailer is answered 431, and the
  // connection serves the next stream. The blocks are made in the order they are sent, as the
  // compression's table changes with each.
  const Fields echo = {{":method", "POST"},
                       {":scheme", "http"},
                       {":authority", "x"},
                       {":path", "/t.v1.S/Echo"},
                       {"content-type", "application/proto"}};
  // Extra fields go at the end because HTTP/2 wants the pseudo-header fields, those starting with
  // a colon, before the others.
  auto with = [&](Fields extra) {
    Fields all = echo;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  auto data = [](int32_t stream, bool end) {
    return frame(NGHTTP2_DATA, end ? NGHTTP2_FLAG_END_STREAM : 0, stream, "hi");
  };
  {
    Deflater d;
    std::string sent = std::string(kPreface) + kSettings;
    sent += headerFrames(d.get(), 1, with({{"x-long", std::string(65534, 'v')}}), true);
    // On stream 3 the header is fine and the body has begun; the second HEADERS frame, which ends
    // the stream, is the trailer and holds the oversized field.
    sent += headerFrames(d.get(), 3, echo, false);
    sent += data(3, false);
    sent += headerFrames(d.get(), 3, {{"x-long", std::string(65534, 't')}}, true);
    sent += headerFrames(d.get(), 5, with({{std::string(70000, 'n'), "v"}}), true);
    // The largest value that HTTP/1.1 accepts above must pass here too, after three refusals on
    // the same connection.
    sent += headerFrames(d.get(), 7, with({{"x-long", std::string(65533, 'v')}}), false);
    sent += data(7, true);
    int h2 = f.Connect();
    send(h2, sent);
    auto answers = readAnswers(h2, 4, milliseconds(10000));
    EXPECT_EQ(answers.status, (std::map<int32_t, int>{{1, 431}, {3, 431}, {5, 431}, {7, 200}}));
    EXPECT_FALSE(answers.eof);
  }

  // A header block longer than HTTP/2's library takes (more than nine frames) ends the
  // connection; the next connection is served.
  {
    Deflater d;
    int broken = f.Connect();
    // In the compression's Huffman code a "v" takes 7 bits, so 300,000 of them make 262,500 bytes,
    // which need 17 frames of 16,384. The server may close before taking them all, so a partial
    // send is allowed.
    sendUntilClosed(
        broken, std::string(kPreface) + kSettings +
                    headerFrames(d.get(), 1, with({{"x-long", std::string(300000, 'v')}}), true));
    auto ended = readAnswers(broken, 1, milliseconds(10000));
    EXPECT_TRUE(ended.eof);
    EXPECT_TRUE(ended.status.empty());
  }
  {
    // A new connection starts with an empty compression table, so it needs a new compressor.
    Deflater d;
    int after = f.Connect();
    send(after,
         std::string(kPreface) + kSettings + headerFrames(d.get(), 1, echo, false) + data(1, true));
    EXPECT_EQ(readAnswers(after, 1, milliseconds(10000)).status,
              (std::map<int32_t, int>{{1, 200}}));
  }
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
    // The limit is 300 ms, but the server's clock may start at the connection, before the one in
    // readFor, so a little less is accepted. The upper bound leaves room for a slow machine.
    EXPECT_GE(r.took, milliseconds(200));
    EXPECT_LT(r.took, milliseconds(3000));
    // Once the full preface is in, the server may send frames of its own, so its output is not
    // checked in that case.
    if (c.name != "the preface without SETTINGS") {
      EXPECT_EQ(r.data, "");
    }
  }
}

// The header and body time limits are the only ones: a kept-alive connection waits for its next
// request, a body may take its time within its limit, and an HTTP/2 connection that has sent its
// SETTINGS stays.
TEST(ServerTest, KnowsNoOtherTimeLimit) {
  Fixture f;
  int fd = f.Connect();
  send(fd, kEcho);
  auto first = readFor(fd, milliseconds(5000), 1);
  EXPECT_TRUE(first.data.starts_with("HTTP/1.1 200 OK\r\n")) << first.data;
  // Longer than the 300 ms header limit, so a server that applied it to the wait between requests
  // would have closed the connection.
  std::this_thread::sleep_for(milliseconds(700));
  // Holds back the two body bytes. The pause that follows exceeds the header limit but stays
  // within the 1500 ms for the body.
  send(fd, kEcho.substr(0, kEcho.size() - 2));
  std::this_thread::sleep_for(milliseconds(700));
  send(fd, "hi");
  auto second = readFor(fd, milliseconds(5000), 1);
  EXPECT_TRUE(second.data.starts_with("HTTP/1.1 200 OK\r\n")) << second.data;
  EXPECT_FALSE(second.eof);

  int h2 = f.Connect();
  send(h2, std::string(kPreface) + kSettings);
  // Three times the header limit, with nothing sent after SETTINGS.
  auto idle = readFor(h2, milliseconds(900));
  EXPECT_FALSE(idle.eof);
  EXPECT_TRUE(hasFrame(idle.data, 0x4));  // the server's SETTINGS
}

// A body that does not come whole in its time closes the connection, however steadily its
// bytes trickle in: a byte every 100 ms here, against a limit of 600 ms.
TEST(ServerTest, DropsAConnectionWhoseBodyDoesNotComeInTime) {
  Fixture f(milliseconds(300), milliseconds(600));
  const std::vector<std::pair<std::string, std::string>> echo = {
      {":method", "POST"},
      {":scheme", "http"},
      {":authority", "x"},
      {":path", "/t.v1.S/Echo"},
      {"content-type", "application/proto"}};
  Deflater d;
  struct Case {
    std::string name;
    std::string head;  // the request up to its body
    // Called for each piece sent. None of them ends the body in time: 1000 bytes at one per 100 ms
    // would take 100 seconds, the chunked body gets no last chunk, and the DATA frames lack
    // END_STREAM.
    std::function<std::string()> piece;
  };
  const Case cases[] = {
      {"HTTP/1.1, a length",
       "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
       "Content-Length: 1000\r\n\r\n",
       [] { return std::string("x"); }},
      {"HTTP/1.1, chunked",
       "POST /t.v1.S/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       [] { return std::string("1\r\nx\r\n"); }},
      {"HTTP/2", std::string(kPreface) + kSettings + headerFrames(d.get(), 1, echo, false),
       [] { return frame(NGHTTP2_DATA, 0, 1, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = f.Connect();
    send(fd, c.head);
    std::atomic<bool> stop{false};
    // Sends in the background while the test reads. The lambda holds references to locals of this
    // iteration, so it has to be joined before the iteration ends.
    std::thread trickle([&] {
      while (!stop) {
        std::string piece = c.piece();
        // Calls ::send directly, since a failure is expected here once the server has closed the
        // connection.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
    auto r = readFor(fd, milliseconds(5000));
    stop = true;
    trickle.join();
    EXPECT_TRUE(r.eof);
    EXPECT_GE(r.took, milliseconds(500));
    EXPECT_LT(r.took, milliseconds(3000));
    EXPECT_EQ(r.data.find(" 200 "), std::string::npos) << r.data;
    EXPECT_FALSE(hasFrame(r.data, 0x1)) << "no stream is answered";
  }
  // A body that comes in time is answered.
  int fd = f.Connect();
  send(fd, kEcho.substr(0, kEcho.size() - 1));
  // Half of the 600 ms body limit.
  std::this_thread::sleep_for(milliseconds(300));
  send(fd, "i");
  auto answered = readFor(fd, milliseconds(5000), 1);
  EXPECT_TRUE(answered.data.starts_with("HTTP/1.1 200 OK\r\n")) << answered.data;
}

TEST(ServerTest, AShutdownClosesIdleConnectionsAtOnce) {
  Fixture f;
  int h1 = f.Connect();
  send(h1, kEcho);
  auto answered = readFor(h1, milliseconds(5000), 1);
  ASSERT_TRUE(answered.data.starts_with("HTTP/1.1 200 OK\r\n")) << answered.data;
  // Reads off what is left of the answer and gives the server a moment to become idle on this
  // connection.
  readFor(h1, milliseconds(100));
  int h2 = f.Connect();
  send(h2, std::string(kPreface) + kSettings);
  // Takes the server's first frames out of the way, so that the later read for GOAWAY starts at a
  // frame boundary.
  readFor(h2, milliseconds(200));
  // Has sent nothing and may not even have been accepted yet when the shutdown begins; it must be
  // closed all the same.
  int fresh = f.Connect();

  auto start = Clock::now();
  EXPECT_TRUE(f.Shutdown(milliseconds(5000)));
  // Well below the 5-second grace, which shows that the shutdown did not simply wait it out.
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
  // Neither end is a listening socket, so accepting on it would fail. Serve is called on the
  // test's own thread, and if it did not return at once the test would hang.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(s.Serve(fds[0]));
  ::close(fds[1]);
}

TEST(ServerTest, CodesOfErrors) {
  struct Case {
    Error err;
    Code code;
  };
  // A code must be found through a wrapping error, an error without one gives Unknown, and the
  // base library's deadline and cancel errors have codes of their own, wrapped or not.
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
