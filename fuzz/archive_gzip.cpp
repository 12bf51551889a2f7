// The gzip layer of an export entry, once a chunk has opened: the reader gives the members'
// bytes or an error ("unexpected EOF", a bad checksum), never a crash, and what the writer
// compresses, on one thread or several, reads back the same. The input's first bytes pick the
// writer's threads, how often the plaintext repeats (to reach the writer's 128 KiB blocks) and
// the sizes of the writes and reads.
#include "fuzz/archive_streams.h"
#include "fuzz/kit.h"
#include "internal/archive/gzip.h"

using namespace zarnu;
using namespace zarnu::archive::detail;

namespace {

// The decompressed bytes, up to max of them.
Result<std::string> gunzip(std::string_view data, size_t readStep, size_t bufSize, size_t max) {
  fuzz::MemoryReader in(data, readStep);
  GunzipReader gz(in);
  std::string out;
  std::vector<uint8_t> buf(bufSize ? bufSize : 1);
  for (;;) {
    auto n = gz.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    ZARNU_FUZZ_CHECK(*n <= buf.size());
    out.append(reinterpret_cast<char*>(buf.data()), *n);
    if (out.size() > max) return out;
  }
  if (auto r = gz.Close(); !r) return r.error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  (void)gunzip(input, 1 + input.size() / 2, 65536, 64u << 20);

  uint8_t threads = 1 + fuzz::TakeByte(input) % 3;
  size_t repeat = 1 + fuzz::TakeByte(input) % 64;
  size_t writeStep = 1 + fuzz::TakeByte(input) * 509;
  size_t readStep = 1 + fuzz::TakeByte(input) * 131;
  size_t bufSize = 1 + fuzz::TakeByte(input) * 257;
  std::string plain;
  for (size_t i = 0; i < repeat && plain.size() < (1u << 20); ++i) plain += input;
  // Small steps over a large plaintext only cost time: at most about 4096 calls each way.
  for (size_t* step : {&writeStep, &readStep, &bufSize}) {
    *step = std::max(*step, plain.size() / 4096 + 1);
  }

  fuzz::MemoryWriter out;
  {
    GzipWriter gz(out, threads);
    for (size_t off = 0; off < plain.size(); off += writeStep) {
      size_t n = std::min(writeStep, plain.size() - off);
      ZARNU_FUZZ_CHECK(gz.Write(reinterpret_cast<const uint8_t*>(plain.data() + off), n));
    }
    ZARNU_FUZZ_CHECK(gz.Close());
  }
  auto back = gunzip(out.out, readStep, bufSize, SIZE_MAX);
  ZARNU_FUZZ_CHECK(back);
  ZARNU_FUZZ_CHECK(*back == plain);
  return 0;
}
