#include "internal/archive/gzip.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zarnu::archive::detail {

namespace {

constexpr size_t kBufSize = 64 * 1024;
// 15-bit window with a gzip wrapper (16); on reading, gzip only.
constexpr int kGzipWindow = 15 + 16;
// A raw deflate stream (no wrapper): the parallel writer writes the header and trailer itself.
constexpr int kRawWindow = -15;
constexpr unsigned kMaxThreads = 32;
constexpr size_t kBlockSize = 128 * 1024;
constexpr size_t kDictSize = 32 * 1024;
// Room for a block that does not compress: stored blocks add 5 bytes per 64 KiB or less.
constexpr size_t kBlockOutSize = kBlockSize + 1024;
// What zlib writes for a bare header at the default level: no name, comment or time, Unix.
constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

Error zlibError(std::string_view what, const z_stream& z, int rc) {
  return Errorf("gzip: {}: {}", what, z.msg ? z.msg : zError(rc));
}

}  // namespace

unsigned deflateThreads() {
  if (const char* v = std::getenv("ZARNU_DEFLATE_THREADS"); v != nullptr) {
    unsigned n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec == std::errc() && p == end && n >= 1 && n <= kMaxThreads) return n;
  }
  cpu_set_t set;
  unsigned n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set))
                                                             : std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxThreads);
}

struct GzipWriter::Impl {
  virtual ~Impl() = default;
  virtual Result<void> write(const uint8_t* p, size_t n) = 0;
  virtual Result<void> close() = 0;
};

namespace {

// One zlib stream, compressed on the caller's thread.
class streamDeflate : public GzipWriter::Impl {
 public:
  explicit streamDeflate(Writer& out) : out_(out), buf_(kBufSize) {
    // deflateInit2's gzip header has no name, no comment and a zero time.
    ready_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~streamDeflate() override {
    if (ready_) deflateEnd(&z_);
  }
  Result<void> write(const uint8_t* p, size_t n) override {
    // Feed at most 1 GiB at a time: avail_in is 32-bit.
    while (n > 0) {
      size_t take = std::min<size_t>(n, size_t(1) << 30);
      if (auto r = run(p, take, Z_NO_FLUSH); !r) return r;
      p += take;
      n -= take;
    }
    return Ok();
  }
  Result<void> close() override { return run(nullptr, 0, Z_FINISH); }

 private:
  Result<void> run(const uint8_t* p, size_t n, int flush) {
    if (failed_) return *failed_;
    auto r = deflateAll(p, n, flush);
    if (!r) failed_ = r.error();
    return r;
  }

  Result<void> deflateAll(const uint8_t* p, size_t n, int flush) {
    if (!ready_) return Error("gzip: the compressor could not start");
    z_.next_in = const_cast<Bytef*>(p);
    z_.avail_in = uInt(n);
    for (;;) {
      z_.next_out = buf_.data();
      z_.avail_out = uInt(buf_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return zlibError("compressing", z_, rc);
      size_t produced = buf_.size() - z_.avail_out;
      if (produced > 0) {
        if (auto r = out_.Write(buf_.data(), produced); !r) return r;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return Ok();
    }
  }

  Writer& out_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint8_t> buf_;
  std::optional<Error> failed_;
};

// One block of the input and what a worker made of it. in holds the 32 KiB before the block
// (none for the first) and then the block itself.
struct block {
  std::vector<uint8_t> in;
  size_t dict = 0;
  bool last = false;
  bool done = false;  // guarded by the writer's mutex
  std::vector<uint8_t> out;
  size_t outLen = 0;
  uLong crc = 0;
  std::optional<Error> err;
};

// Blocks deflated by worker threads and written in order on the caller's thread. A ring of
// kSlotsPerThread slots per thread bounds the memory: a slot is filled again only once its
// block has been written. With two, the workers ran dry whenever the caller's thread was busy
// sealing and writing a finished block (1 GiB took 6.4–6.9 s on 8 cores, 5.3 s with four).
constexpr size_t kSlotsPerThread = 4;
class parallelDeflate : public GzipWriter::Impl {
 public:
  parallelDeflate(Writer& out, unsigned threads)
      : out_(out), ring_(kSlotsPerThread * size_t(threads)) {
    ring_[0].in.reserve(kDictSize + kBlockSize);
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for still work; with none, started() says so.
    }
  }
  ~parallelDeflate() override { stop(); }
  bool started() const { return !threads_.empty(); }

  Result<void> write(const uint8_t* p, size_t n) override {
    if (failed_) return *failed_;
    while (n > 0) {
      block& b = slot(filling_);
      size_t take = std::min(n, b.dict + kBlockSize - b.in.size());
      b.in.insert(b.in.end(), p, p + take);
      p += take;
      n -= take;
      if (b.in.size() == b.dict + kBlockSize) {
        if (auto r = submit(false); !r) return r;
      }
    }
    return Ok();
  }

  Result<void> close() override {
    if (failed_) return *failed_;
    if (auto r = submit(true); !r) return r;
    uint8_t trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = uint8_t(crc_ >> (8 * i));
      trailer[4 + i] = uint8_t(size_ >> (8 * i));  // the length modulo 2^32
    }
    if (auto r = out_.Write(trailer, sizeof trailer); !r) return fail(r.error());
    stop();
    return Ok();
  }

 private:
  block& slot(uint64_t seq) { return ring_[seq % ring_.size()]; }

  // Hands the block being filled to the workers and readies the next slot, primed with the
  // last 32 KiB of this block. The last block is waited for, with every block before it.
  Result<void> submit(bool last) {
    block& b = slot(filling_);
    b.last = last;
    b.done = false;
    b.err.reset();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&b);
    }
    todo_.notify_one();
    ++filling_;
    if (auto r = drain(last); !r || last) return r;
    block& next = slot(filling_);
    size_t keep = std::min(kDictSize, b.in.size());
    next.in.reserve(kDictSize + kBlockSize);
    next.in.assign(b.in.end() - ptrdiff_t(keep), b.in.end());
    next.dict = keep;
    return Ok();
  }

  // Writes the finished blocks in order. Waits for the oldest while all are asked for or while
  // the slot to fill next still holds an unwritten block.
  Result<void> drain(bool all) {
    while (written_ < filling_) {
      block& b = slot(written_);
      {
        std::unique_lock lock(mu_);
        bool mustWait = all || filling_ - written_ >= ring_.size();
        if (!b.done && !mustWait) return Ok();
        finished_.wait(lock, [&] { return b.done; });
      }
      if (b.err) return fail(*b.err);
      if (written_ == 0) {
        if (auto r = out_.Write(kGzipHeader, sizeof kGzipHeader); !r) return fail(r.error());
      }
      if (auto r = out_.Write(b.out.data(), b.outLen); !r) return fail(r.error());
      size_t n = b.in.size() - b.dict;
      crc_ = crc32_combine(crc_, b.crc, z_off_t(n));
      size_ += n;
      ++written_;
    }
    return Ok();
  }

  Result<void> fail(Error e) {
    failed_ = e;
    stop();
    return e;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    todo_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void work() {
    z_stream z{};
    bool ready = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindow, 8,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      block* b;
      {
        std::unique_lock lock(mu_);
        todo_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        b = queue_.front();
        queue_.pop_front();
      }
      try {
        if (ready) {
          compress(z, *b);
        } else {
          b->err = Error("gzip: the compressor could not start");
        }
      } catch (const std::bad_alloc&) {
        b->err = Error("gzip: compressing: out of memory");
      }
      {
        std::lock_guard lock(mu_);
        b->done = true;
      }
      finished_.notify_one();
    }
    if (ready) deflateEnd(&z);
  }

  // A fresh raw stream per block: the dictionary stands for the window that one stream would
  // have had, and a sync flush ends the block on a byte boundary without ending the stream, so
  // the blocks' outputs join into one.
  static void compress(z_stream& z, block& b) {
    const uint8_t* data = b.in.data() + b.dict;
    size_t n = b.in.size() - b.dict;
    b.crc = crc32(0, data, uInt(n));
    if (deflateReset(&z) != Z_OK ||
        (b.dict > 0 && deflateSetDictionary(&z, b.in.data(), uInt(b.dict)) != Z_OK)) {
      b.err = zlibError("starting a block", z, Z_STREAM_ERROR);
      return;
    }
    int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    if (b.out.size() < kBlockOutSize) b.out.resize(kBlockOutSize);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(n);
    size_t have = 0;
    for (;;) {
      z.next_out = b.out.data() + have;
      z.avail_out = uInt(b.out.size() - have);
      int rc = deflate(&z, flush);
      have = b.out.size() - z.avail_out;
      if (rc == Z_STREAM_ERROR) {
        b.err = zlibError("compressing", z, rc);
        return;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
      b.out.resize(2 * b.out.size());
    }
    b.outLen = have;
  }

  Writer& out_;
  std::vector<block> ring_;
  uint64_t filling_ = 0;  // the block being filled
  uint64_t written_ = 0;  // the oldest block not yet written
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t size_ = 0;
  std::optional<Error> failed_;

  std::mutex mu_;
  std::condition_variable todo_, finished_;
  std::deque<block*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

GzipWriter::GzipWriter(Writer& out, unsigned threads) {
  if (threads > 1) {
    auto parallel = std::make_unique<parallelDeflate>(out, std::min(threads, kMaxThreads));
    if (parallel->started()) {
      impl_ = std::move(parallel);
      return;
    }
  }
  impl_ = std::make_unique<streamDeflate>(out);
}
GzipWriter::~GzipWriter() = default;

Result<void> GzipWriter::Write(const uint8_t* p, size_t n) { return impl_->write(p, n); }

Result<void> GzipWriter::Close() { return impl_->close(); }

struct GunzipReader::Impl {
  Reader& in;
  z_stream z{};
  bool ready = false;
  bool started = false;   // a member has begun
  bool inMember = false;  // inside a member that has not ended
  bool ended = false;     // in has reached its end
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBufSize);
  explicit Impl(Reader& i) : in(i) { ready = inflateInit2(&z, kGzipWindow) == Z_OK; }
  ~Impl() {
    if (ready) inflateEnd(&z);
  }
};

GunzipReader::GunzipReader(Reader& in) : impl_(std::make_unique<Impl>(in)) {}
GunzipReader::~GunzipReader() = default;

Result<size_t> GunzipReader::Read(uint8_t* out, size_t n) {
  Impl& d = *impl_;
  if (!d.ready) return Error("gzip: the decompressor could not start");
  if (n == 0) return size_t(0);
  for (;;) {
    if (d.z.avail_in == 0 && !d.ended) {
      auto r = d.in.Read(d.buf.data(), d.buf.size());
      if (!r) return r.error();
      if (*r == 0) {
        d.ended = true;
      } else {
        d.z.next_in = d.buf.data();
        d.z.avail_in = uInt(*r);
      }
    }
    if (d.z.avail_in == 0 && d.ended) {
      // The data may end only between members (and not before the first one).
      if (d.inMember || !d.started) return ErrUnexpectedEOF;
      return size_t(0);
    }
    if (!d.inMember) {
      if (d.started && inflateReset(&d.z) != Z_OK) return zlibError("resetting", d.z, 0);
      d.started = true;
      d.inMember = true;
    }
    d.z.next_out = out;
    d.z.avail_out = uInt(std::min<size_t>(n, size_t(1) << 30));
    int rc = inflate(&d.z, Z_NO_FLUSH);
    size_t produced = size_t(d.z.next_out - out);
    if (rc == Z_STREAM_END) {
      d.inMember = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return zlibError("decompressing", d.z, rc);
    }
    if (produced > 0) return produced;
  }
}

Result<void> GunzipReader::Close() { return Ok(); }

}  // namespace zarnu::archive::detail
