#include "internal/archive/gzip.h"

#include <zlib.h>

#include <vector>

namespace zarnu::archive::detail {

namespace {

constexpr size_t kBufSize = 64 * 1024;
// 15-bit window with a gzip wrapper (16); on reading, gzip only.
constexpr int kGzipWindow = 15 + 16;

Error zlibError(std::string_view what, const z_stream& z, int rc) {
  return Errorf("gzip: {}: {}", what, z.msg ? z.msg : zError(rc));
}

}  // namespace

struct GzipWriter::Impl {
  Writer& out;
  z_stream z{};
  bool ready = false;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBufSize);
  explicit Impl(Writer& o) : out(o) {
    // deflateInit2's gzip header has no name, no comment and a zero time.
    ready = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Impl() {
    if (ready) deflateEnd(&z);
  }
  Result<void> run(const uint8_t* p, size_t n, int flush) {
    if (!ready) return Error("gzip: the compressor could not start");
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = uInt(n);
    for (;;) {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return zlibError("compressing", z, rc);
      size_t produced = buf.size() - z.avail_out;
      if (produced > 0) {
        if (auto r = out.Write(buf.data(), produced); !r) return r;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return Ok();
    }
  }
};

GzipWriter::GzipWriter(Writer& out) : impl_(std::make_unique<Impl>(out)) {}
GzipWriter::~GzipWriter() = default;

Result<void> GzipWriter::Write(const uint8_t* p, size_t n) {
  // Feed at most 1 GiB at a time: avail_in is 32-bit.
  while (n > 0) {
    size_t take = std::min<size_t>(n, size_t(1) << 30);
    if (auto r = impl_->run(p, take, Z_NO_FLUSH); !r) return r;
    p += take;
    n -= take;
  }
  return Ok();
}

Result<void> GzipWriter::Close() { return impl_->run(nullptr, 0, Z_FINISH); }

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
