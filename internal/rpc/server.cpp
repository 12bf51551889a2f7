// The transport: one I/O thread runs every connection (Asio), HTTP/1.1 on Beast's parser and
// cleartext HTTP/2 on an nghttp2 server session; the protocols and the procedures run on the
// worker pool and hand their answers back to the I/O thread.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/rpc/protocol.h"
#include "internal/rpc/rpc.h"

namespace zarnu::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;
using SteadyTime = std::chrono::steady_clock::time_point;
using detail::HTTPRequest;
using detail::HTTPResponse;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A request's header, and its trailer, may be this long.
constexpr size_t kHeaderLimit = 1 << 20;
// Beast keeps the length of a field's name and of its value in 16 bits, less two bytes; the
// HTTP/2 side takes no longer fields either, so that both refuse the same requests.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;
constexpr size_t kReadSize = 64 * 1024;

// Threads for the handlers: one more is started whenever every thread is busy, so a handler
// that blocks never holds up another call; idle threads stay for the next calls.
class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    if (queue_.size() > idle_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stop_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      f = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

class Conn;

}  // namespace

struct Server::Impl {
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(o) {
    std::tie(base, cancelBase) = Context::Background().WithCancel();
  }

  Router router;
  ServerOptions options;
  asio::io_context io;
  // Every request's context derives from this one; it ends when a shutdown runs out of time.
  Context base = Context::Background();
  std::function<void()> cancelBase;

  // The I/O thread's own.
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::set<std::shared_ptr<Conn>> conns;
  bool draining = false;
  std::optional<Error> failure;

  // Shared with Shutdown.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool closed = false;  // Shutdown was called
  bool drained = false;

  // Declared last, so that its threads are joined before anything they use goes.
  WorkerPool pool;

  void accept();
  void remove(Conn* c);
  void startDrain();
  void checkDrained();
  void closeAll();
};

namespace {

// One accepted connection, until it closes. Lives on the I/O thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, Socket sock, SteadyTime headerDeadline)
      : srv_(srv), sock_(std::move(sock)), timer_(srv.io), headerDeadline_(headerDeadline) {
    std::tie(ctx_, cancel_) = srv.base.WithCancel();
  }
  virtual ~Conn() { cancel_(); }

  virtual void Start(std::string initial) = 0;
  // A shutdown began: close now when nothing is in flight, else once it is done.
  virtual void Drain() = 0;

  void Close() {
    if (closed_) return;
    closed_ = true;
    cancel_();
    boost::system::error_code ec;
    timer_.cancel();
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
    onClose();
    srv_.remove(this);
  }

 protected:
  virtual void onClose() {}

  // When a request's body must have come, from now.
  SteadyTime bodyDeadline() const {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               srv_.options.read_body_timeout);
  }

  // Drops the connection when what it waits for (a header, the preface, a body) has not come by
  // the deadline.
  void armHeaderTimer(SteadyTime deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Close();
    });
  }

  Server::Impl& srv_;
  Socket sock_;
  asio::steady_timer timer_;
  SteadyTime headerDeadline_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  bool closed_ = false;
};

// ---- HTTP/1.1

std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    up = c == '-';
  }
  return out;
}

// A request parser that refuses a field Beast cannot hold, in the header or in a chunked
// body's trailer: Beast throws std::length_error for one, this parser fails with header_limit
// instead.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (nameString.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

// The answer to a request whose header or trailer is more than the server holds.
HTTPResponse fieldsTooLarge() {
  HTTPResponse r;
  r.status = 431;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  r.body = "431 Request Header Fields Too Large";
  return r;
}

// What becomes of the connection once an answer is written.
enum class AfterAnswer { KeepAlive, Close };
// Whether an answer carries its body or only its header (the answer to a HEAD request).
enum class AnswerBody { Send, Omit };

std::string serializeH1(const HTTPResponse& r, AfterAnswer after, AnswerBody body) {
  const bool head = body == AnswerBody::Omit;
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                  reason == "<unknown-status>" ? std::string_view() : std::string_view(reason));
  for (const auto& [k, v] : r.headers) out += canonicalName(k) + ": " + v + "\r\n";
  if (after == AfterAnswer::Close) out += "Connection: close\r\n";
  if (r.has_trailers) {
    std::string names;
    for (const auto& [k, v] : r.trailers) names += (names.empty() ? "" : ", ") + canonicalName(k);
    out += "Transfer-Encoding: chunked\r\nTrailer: " + names + "\r\n\r\n";
    if (head) return out;
    if (!r.body.empty()) out += fmt::format("{:x}\r\n", r.body.size()) + r.body + "\r\n";
    out += "0\r\n";
    for (const auto& [k, v] : r.trailers) out += canonicalName(k) + ": " + v + "\r\n";
    out += "\r\n";
    return out;
  }
  out += fmt::format("Content-Length: {}\r\n\r\n", r.body.size());
  if (!head) out += r.body;
  return out;
}

class H1Conn : public Conn {
 public:
  using Conn::Conn;

  void Start(std::string initial) override {
    auto b = buf_.prepare(initial.size());
    std::memcpy(b.data(), initial.data(), initial.size());
    buf_.commit(initial.size());
    readHeader(headerDeadline_);
  }

  void Drain() override {
    draining_ = true;
    // A connection between requests, or one that has sent nothing of its next request, is idle.
    if (state_ == State::Idle || (state_ == State::Header && buf_.size() == 0)) Close();
  }

 private:
  enum class State { Header, Body, Busy, Writing, Idle };

  void readHeader(SteadyTime deadline) {
    state_ = State::Header;
    armHeaderTimer(deadline);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The length of a body is checked here, not by the parser, which would fail the header.
    parser_->body_limit(boost::none);
    parse(Until::Header, [this](const boost::system::error_code& ec) {
      timer_.cancel();
      if (ec) return badRequest(ec);
      onHeader();
    });
  }

  std::shared_ptr<H1Conn> shared() { return std::static_pointer_cast<H1Conn>(shared_from_this()); }

  enum class Until { Header, End };
  using Parsed = std::function<void(const boost::system::error_code&)>;

  // Feeds the parser what the connection holds and reads more until the header, or the whole
  // request, is in; then done(ec) on the I/O thread, with the parser's or the socket's error or
  // none. Beast's own read operations would let what the parser throws out of the I/O loop;
  // here it fails this request alone.
  void parse(Until until, Parsed done) {
    auto complete = [&] {
      return until == Until::Header ? parser_->is_header_done() : parser_->is_done();
    };
    while (!complete()) {
      if (buf_.size() > 0) {
        boost::system::error_code ec;
        size_t used = 0;
        try {
          used = parser_->put(buf_.data(), ec);
        } catch (const std::exception&) {
          return done(bhttp::error::bad_value);
        }
        buf_.consume(used);
        if (ec && ec != bhttp::error::need_more) return done(ec);
        if (!ec && used > 0) continue;
      }
      // What waits here is an unfinished header, chunk header or trailer.
      if (buf_.size() >= kHeaderLimit) return done(bhttp::error::header_limit);
      sock_.async_read_some(buf_.prepare(kReadSize),
                            [self = shared(), this, until, done = std::move(done)](
                                const boost::system::error_code& ec, size_t n) {
                              if (closed_) return;
                              buf_.commit(n);
                              if (ec == asio::error::eof) return endOfStream(until, done);
                              if (ec) return done(ec);
                              parse(until, done);
                            });
      return;
    }
    done({});
  }

  // The peer closed its side: a request without a body may end there, any other is cut off.
  void endOfStream(Until until, const Parsed& done) {
    if (!parser_->got_some()) return done(bhttp::error::end_of_stream);
    boost::system::error_code ec;
    parser_->put_eof(ec);
    if (!ec && !(until == Until::Header ? parser_->is_header_done() : parser_->is_done())) {
      ec = bhttp::error::partial_message;
    }
    done(ec);
  }

  void badRequest(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      return write(fieldsTooLarge(), AfterAnswer::Close, AnswerBody::Send);
    }
    // A peer that went away, or bytes that are no HTTP: nothing more to answer on.
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        buf_.size() == 0) {
      return Close();
    }
    HTTPResponse r;
    r.status = 400;
    r.headers = {{"content-type", "text/plain; charset=utf-8"}};
    r.body = "400 Bad Request";
    write(r, AfterAnswer::Close, AnswerBody::Send);
  }

  void onHeader() {
    auto& h = parser_->get();
    req_ = HTTPRequest();
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    for (const auto& f : h) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      req_.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    keepAlive_ = h.keep_alive();
    if (auto n = parser_->content_length(); n && *n > detail::BodyLimit(srv_.options)) {
      req_.body_too_large = true;
      keepAlive_ = false;
      return dispatch();
    }
    if (parser_->is_done()) return dispatch();
    state_ = State::Body;
    // However slowly the bytes come, the body has a time of its own to come.
    armHeaderTimer(bodyDeadline());
    parser_->body_limit(detail::BodyLimit(srv_.options));
    parser_->eager(true);
    auto readBody = [self = shared(), this] {
      parse(Until::End, [this](const boost::system::error_code& ec) {
        timer_.cancel();
        if (ec == bhttp::error::body_limit) {
          req_.body_too_large = true;
          keepAlive_ = false;
          return dispatch();
        }
        // A trailer field too long to hold, or a trailer beyond the header's limit.
        if (ec == bhttp::error::header_limit) {
          return write(fieldsTooLarge(), AfterAnswer::Close, AnswerBody::Send);
        }
        if (ec) return Close();
        req_.body = std::move(parser_->get().body());
        dispatch();
      });
    };
    if (auto e = h[bhttp::field::expect]; beast::iequals(e, "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(
          sock_, asio::buffer(*cont),
          [self = shared(), this, cont, readBody](const boost::system::error_code& ec, size_t) {
            if (closed_) return;
            if (ec) return Close();
            readBody();
          });
      return;
    }
    readBody();
  }

  void dispatch() {
    state_ = State::Busy;
    head_ = req_.method == "HEAD";
    auto [reqCtx, cancel] = ctx_.WithCancel();
    cancelRequest_ = cancel;
    // While the handler runs, a read notices the peer closing the connection. (A peer that has
    // sent its next request already is not watched: only one read may be under way.)
    if (!watching_ && !req_.body_too_large && buf_.size() == 0) watch();
    srv_.pool.Post([self = shared(), this, reqCtx = reqCtx, req = std::move(req_)]() mutable {
      auto resp = detail::Answer(srv_.router, srv_.options, reqCtx, req);
      asio::post(srv_.io, [self, this, resp = std::move(resp)]() mutable {
        if (closed_) return;
        cancelRequest_();
        bool close = !keepAlive_ || draining_ || peerGone_;
        write(resp, close ? AfterAnswer::Close : AfterAnswer::KeepAlive,
              head_ ? AnswerBody::Omit : AnswerBody::Send);
      });
    });
  }

  void watch() {
    watching_ = true;
    sock_.async_read_some(buf_.prepare(16384), [self = shared(), this](
                                                   const boost::system::error_code& ec, size_t n) {
      watching_ = false;
      if (closed_) return;
      if (lingering_) {
        if (ec) return Close();
        buf_.consume(buf_.size() + n);
        return watch();
      }
      if (ec) {
        peerGone_ = true;
        if (state_ == State::Busy) cancelRequest_();
        if (state_ == State::Idle) Close();
        return;
      }
      buf_.commit(n);
      if (state_ == State::Idle)
        readHeader(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       srv_.options.read_header_timeout));
    });
  }

  void write(const HTTPResponse& r, AfterAnswer after, AnswerBody body) {
    const bool close = after == AfterAnswer::Close;
    state_ = State::Writing;
    out_ = serializeH1(r, after, body);
    asio::async_write(
        sock_, asio::buffer(out_),
        [self = shared(), this, close](const boost::system::error_code& ec, size_t) {
          if (closed_) return;
          if (ec || peerGone_) return Close();
          if (close) return linger();
          state_ = State::Idle;
          if (draining_) return Close();
          if (buf_.size() > 0) {
            return readHeader(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  srv_.options.read_header_timeout));
          }
          if (!watching_) watch();
        });
  }

  // Closes after an answer that the peer may not have waited for (it is still sending a body
  // that was too large): what it sends meanwhile is read and dropped for a while, so that it
  // reads the answer instead of failing on a closed connection.
  void linger() {
    lingering_ = true;
    boost::system::error_code ec;
    sock_.shutdown(Socket::shutdown_send, ec);
    armHeaderTimer(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    if (!watching_) watch();
  }

  void onClose() override {
    if (cancelRequest_) cancelRequest_();
  }

  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  HTTPRequest req_;
  State state_ = State::Header;
  bool keepAlive_ = true;
  bool head_ = false;
  bool draining_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool lingering_ = false;
  std::function<void()> cancelRequest_;
  std::string out_;
};

// ---- HTTP/2

struct Stream {
  int32_t id = 0;
  HTTPRequest req;
  bool dispatched = false;
  // A field of its header or trailer was too long: the stream is answered 431 once the block
  // has come. (nghttp2 itself takes no block of more than nine frames, 144 KiB.)
  bool refused = false;
  Context ctx = Context::Background();
  std::function<void()> cancel;
  HTTPResponse resp;
  size_t sent = 0;
  std::vector<nghttp2_nv> nv;  // of the trailers, while they are submitted
  // Until the request has come whole: when it does not in time, the connection closes.
  std::unique_ptr<asio::steady_timer> deadline;
};

class H2Conn : public Conn {
 public:
  using Conn::Conn;

  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  void Start(std::string initial) override {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
    armHeaderTimer(headerDeadline_);
    if (!feed(initial.data(), initial.size())) return;
    flush();
    read();
  }

  void Drain() override {
    if (goaway_) return;
    goaway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    flush();
  }

 private:
  std::shared_ptr<H2Conn> shared() { return std::static_pointer_cast<H2Conn>(shared_from_this()); }

  bool feed(const char* data, size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    if (rv < 0) {
      Close();
      return false;
    }
    return true;
  }

  void read() {
    sock_.async_read_some(asio::buffer(in_),
                          [self = shared(), this](const boost::system::error_code& ec, size_t n) {
                            if (closed_) return;
                            if (ec) return Close();
                            if (!feed(in_.data(), n)) return;
                            flush();
                            if (!closed_) read();
                          });
  }

  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() > (1 << 20)) break;
    }
    if (out_.empty()) {
      bool finished = goaway_ && streams_.empty();
      if (finished ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        Close();
      }
      return;
    }
    writing_ = true;
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared(), this](const boost::system::error_code& ec, size_t) {
                        writing_ = false;
                        if (closed_) return;
                        if (ec) return Close();
                        flush();
                      });
  }

  void onClose() override {
    for (auto& [id, s] : streams_) {
      s->cancel();
      if (s->deadline) s->deadline->cancel();
    }
    streams_.clear();
  }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void dispatch(Stream& s) {
    s.dispatched = true;
    if (s.deadline) s.deadline->cancel();
    srv_.pool.Post([self = shared(), this, id = s.id, ctx = s.ctx, req = std::move(s.req)] {
      auto resp = detail::Answer(srv_.router, srv_.options, ctx, req);
      asio::post(srv_.io, [self, this, id, resp = std::move(resp)]() mutable {
        if (closed_) return;
        respond(id, std::move(resp));
      });
    });
  }

  void respond(int32_t id, HTTPResponse resp) {
    Stream* s = find(id);
    if (s == nullptr) return;  // reset meanwhile
    s->resp = std::move(resp);
    std::string status = std::to_string(s->resp.status);
    std::vector<nghttp2_nv> nv;
    auto add = [&](const std::string& k, const std::string& v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    const std::string statusName = ":status";
    add(statusName, status);
    for (const auto& [k, v] : s->resp.headers) add(k, v);
    if (s->resp.body.empty() && !s->resp.has_trailers) {
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), nullptr);
    } else {
      nghttp2_data_provider prd;
      prd.source.ptr = s;
      prd.read_callback = readBody;
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), &prd);
    }
    flush();
  }

  // Runs the body of an nghttp2 callback: nothing may be thrown through the C library, so what
  // is thrown fails the session (or the stream, as failed says) instead.
  template <class R = int, class F>
  static R guarded(F&& f, R failed = NGHTTP2_ERR_CALLBACK_FAILURE) {
    try {
      return f();
    } catch (const std::exception&) {
      return failed;
    }
  }

  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    return guarded<ssize_t>(
        [&] {
          auto* s = static_cast<Stream*>(source->ptr);
          size_t n = std::min(length, s->resp.body.size() - s->sent);
          std::memcpy(buf, s->resp.body.data() + s->sent, n);
          s->sent += n;
          if (s->sent == s->resp.body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (s->resp.has_trailers) {
              *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
              s->nv.clear();
              for (const auto& [k, v] : s->resp.trailers) {
                s->nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                                 reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(),
                                 v.size(), NGHTTP2_NV_FLAG_NONE});
              }
              nghttp2_submit_trailer(session, id, s->nv.data(), s->nv.size());
            }
          }
          return static_cast<ssize_t>(n);
        },
        NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded([&] {
      auto* c = static_cast<H2Conn*>(user);
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        return 0;
      }
      auto s = std::make_shared<Stream>();
      s->id = frame->hd.stream_id;
      std::tie(s->ctx, s->cancel) = c->ctx_.WithCancel();
      s->deadline = std::make_unique<asio::steady_timer>(c->srv_.io, c->bodyDeadline());
      s->deadline->async_wait(
          [self = c->shared(), c, id = s->id](const boost::system::error_code& ec) {
            if (ec || c->closed_) return;
            Stream* late = c->find(id);
            if (late != nullptr && !late->dispatched) c->Close();
          });
      c->streams_[s->id] = std::move(s);
      return 0;
    });
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    return guarded([&] {
      addField(static_cast<H2Conn*>(user)->find(frame->hd.stream_id),
               std::string_view(reinterpret_cast<const char*>(name), namelen),
               std::string_view(reinterpret_cast<const char*>(value), valuelen));
      return 0;
    });
  }

  static void addField(Stream* s, std::string_view n, std::string_view v) {
    if (s == nullptr || s->dispatched || s->refused) return;
    if (n.size() > kMaxFieldBytes || v.size() > kMaxFieldBytes) {
      s->refused = true;
      s->req = HTTPRequest();
      return;
    }
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      s->req.target = v;
    } else if (!n.starts_with(":")) {
      s->req.headers.emplace_back(n, v);
    }
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    return guarded([&] {
      auto* c = static_cast<H2Conn*>(user);
      Stream* s = c->find(id);
      // The rest of a body that was too large, or of a request refused for its header.
      if (s == nullptr || s->dispatched || s->refused) return 0;
      if (s->req.body.size() + len > detail::BodyLimit(c->srv_.options)) {
        s->req.body.clear();
        s->req.body_too_large = true;
        c->dispatch(*s);
        return 0;
      }
      s->req.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded([&] {
      auto* c = static_cast<H2Conn*>(user);
      if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        c->timer_.cancel();  // the preface and SETTINGS came in time
      }
      Stream* s = c->find(frame->hd.stream_id);
      if (s == nullptr || s->dispatched) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && s->refused) {
        // Answered as a request that ran, once the callbacks are done; what the peer still
        // sends on the stream is dropped.
        s->dispatched = true;
        if (s->deadline) s->deadline->cancel();
        asio::post(c->srv_.io, [self = c->shared(), c, id = s->id] {
          if (!c->closed_) c->respond(id, fieldsTooLarge());
        });
        return 0;
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        c->dispatch(*s);
      }
      return 0;
    });
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    return guarded([&] {
      auto* c = static_cast<H2Conn*>(user);
      auto it = c->streams_.find(id);
      if (it == c->streams_.end()) return 0;
      // A reset, or the end of an answered stream: either way its handler is done with.
      it->second->cancel();
      if (it->second->deadline) it->second->deadline->cancel();
      c->streams_.erase(it);
      return 0;
    });
  }

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::array<char, 16384> in_;
  std::string out_;
  bool writing_ = false;
  bool goaway_ = false;
};

// Reads until the bytes are the HTTP/2 preface or cannot be: then hands the socket over.
class Sniffer : public Conn {
 public:
  using Conn::Conn;

  void Start(std::string) override {
    armHeaderTimer(headerDeadline_);
    read();
  }

  void Drain() override { Close(); }

 private:
  void read() {
    buf_.resize(kPreface.size());
    sock_.async_read_some(
        asio::buffer(buf_.data() + got_, kPreface.size() - got_),
        [self = shared_from_this(), this](const boost::system::error_code& ec, size_t n) {
          if (closed_) return;
          if (ec) return Close();
          got_ += n;
          bool prefix = std::string_view(buf_.data(), got_) == kPreface.substr(0, got_);
          if (prefix && got_ < kPreface.size()) return read();
          handOver(prefix);
        });
  }

  void handOver(bool h2) {
    buf_.resize(got_);
    timer_.cancel();
    std::shared_ptr<Conn> next;
    if (h2) {
      next = std::make_shared<H2Conn>(srv_, std::move(sock_), headerDeadline_);
    } else {
      next = std::make_shared<H1Conn>(srv_, std::move(sock_), headerDeadline_);
    }
    closed_ = true;
    srv_.conns.insert(next);
    srv_.remove(this);
    if (srv_.draining) {
      next->Drain();
    }
    next->Start(std::move(buf_));
  }

  std::string buf_;
  size_t got_ = 0;
};

bool temporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

}  // namespace

void Server::Impl::accept() {
  acceptor->async_accept([this](const boost::system::error_code& ec, Socket sock) {
    if (draining) return;
    if (ec) {
      if (temporary(ec)) {
        auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(10));
        t->async_wait([this, t](const boost::system::error_code&) {
          if (!draining) accept();
        });
        return;
      }
      failure = Errorf("accepting a connection: {}", ec.message());
      io.stop();
      return;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        options.read_header_timeout);
    auto c = std::make_shared<Sniffer>(*this, std::move(sock), deadline);
    conns.insert(c);
    c->Start({});
    accept();
  });
}

void Server::Impl::remove(Conn* c) {
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == c) {
      // Destroyed later: a handler of the connection may be running right now.
      asio::post(io, [keep = *it] {});
      conns.erase(it);
      break;
    }
  }
  checkDrained();
}

void Server::Impl::startDrain() {
  if (draining) return;
  draining = true;
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  auto all = conns;
  for (auto& c : all) c->Drain();
  checkDrained();
}

void Server::Impl::checkDrained() {
  if (!draining || !conns.empty()) return;
  {
    std::lock_guard lock(mu);
    drained = true;
  }
  cv.notify_all();
  io.stop();
}

void Server::Impl::closeAll() {
  cancelBase();
  auto all = conns;
  for (auto& c : all) c->Close();
  checkDrained();
}

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), options)) {}

Server::~Server() {
  impl_->cancelBase();
  // The pool joins its threads first (it is the last member); their posts to the I/O context
  // are dropped with it.
}

Result<void> Server::Serve(int listen_fd) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.serving) {
      ::close(listen_fd);
      return Error("the server is serving already");
    }
    s.serving = true;
    if (s.closed) {
      ::close(listen_fd);
      s.drained = true;
      return Ok();
    }
  }
  boost::system::error_code ec;
  s.acceptor.emplace(s.io);
  s.acceptor->assign(asio::local::stream_protocol(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    std::lock_guard lock(s.mu);
    s.drained = true;
    s.cv.notify_all();
    return Errorf("serving on socket {}: {}", listen_fd, ec.message());
  }
  s.accept();
  auto guard = asio::make_work_guard(s.io);
  try {
    s.io.run();
  } catch (const std::exception& e) {
    // What a request brings about fails that request alone (H1Conn::parse, the guards of the
    // nghttp2 callbacks). What reaches here is no request's doing (out of memory, an Asio call
    // that has no error_code form failing): it ends the server with an error, not the process.
    s.failure = Errorf("serving: {}", e.what());
  }
  // Whatever is left (a failure of the listener) closes with the loop.
  boost::system::error_code ignored;
  s.acceptor->close(ignored);
  auto all = s.conns;
  for (auto& c : all) c->Close();
  s.conns.clear();
  {
    std::lock_guard lock(s.mu);
    s.drained = true;
  }
  s.cv.notify_all();
  if (s.failure) return *s.failure;
  return Ok();
}

Result<void> Server::Shutdown(const Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    if (!s.serving) return Ok();
  }
  asio::post(s.io, [&s] { s.startDrain(); });
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.drained || ctx.Done(); });
  if (s.drained) return Ok();
  lock.unlock();
  // Out of time: the calls still running are cut, and every connection closes.
  asio::post(s.io, [&s] { s.closeAll(); });
  lock.lock();
  s.cv.wait(lock, [&] { return s.drained; });
  return *ctx.Err();
}

}  // namespace zarnu::rpc
