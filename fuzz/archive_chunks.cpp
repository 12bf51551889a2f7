// The sealed chunks of an export entry: bytes that no key sealed never open, and what the
// sealer writes opens to the same bytes, while a cut, a changed byte or a byte too many fails.
// The input's first bytes pick the length of the plaintext (often at and about the 64 KiB chunk
// boundaries, the rest repeated to fill it), the sizes of the writes and reads, and the damage.
#include "fuzz/archive_streams.h"
#include "fuzz/kit.h"
#include "internal/archive/chunks.h"
#include "internal/archive/crypto.h"

using namespace zarnu;
using namespace zarnu::archive::detail;

namespace {

Result<std::string> openAll(std::string_view sealed, size_t readStep, size_t bufSize) {
  auto gcm = fileAEAD(std::string(32, 'k'), "app.sqlite.gz.enc");
  ZARNU_FUZZ_CHECK(gcm);
  fuzz::MemoryReader in(sealed, readStep);
  opener o(*gcm, "header hash", in, "app.sqlite.gz.enc");
  std::string out;
  std::vector<uint8_t> buf(bufSize ? bufSize : 1);
  for (;;) {
    auto n = o.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  // Bytes that no key sealed do not open.
  ZARNU_FUZZ_CHECK(!openAll(input, 1 + input.size() / 3, 4096));

  uint8_t mode = fuzz::TakeByte(input);
  size_t length = size_t(fuzz::TakeByte(input)) << 8 | fuzz::TakeByte(input);
  if (mode & 1) {
    // At or next to a chunk boundary: 0 to 3 chunks, then -2 to +2 bytes.
    size_t whole = (mode >> 1) & 3;
    int64_t delta = int64_t((mode >> 3) % 5) - 2;
    length = size_t(std::max<int64_t>(0, int64_t(whole * kChunkSize) + delta));
  } else {
    length *= 3;
  }
  size_t writeStep = 1 + fuzz::TakeByte(input) * 257;
  size_t readStep = 1 + fuzz::TakeByte(input) * 521;
  size_t bufSize = 1 + fuzz::TakeByte(input) * 263;
  uint8_t damage = fuzz::TakeByte(input);
  size_t where = size_t(fuzz::TakeByte(input)) << 16 | size_t(fuzz::TakeByte(input)) << 8 |
                 fuzz::TakeByte(input);
  // Small steps over a large plaintext only cost time: at most about 4096 calls each way.
  for (size_t* step : {&writeStep, &readStep, &bufSize}) *step = std::max(*step, length / 4096 + 1);
  std::string plain(length, '\0');
  for (size_t i = 0; i < length && !input.empty(); ++i) plain[i] = input[i % input.size()];

  auto gcm = fileAEAD(std::string(32, 'k'), "app.sqlite.gz.enc");
  ZARNU_FUZZ_CHECK(gcm);
  fuzz::MemoryWriter out;
  sealer s(*gcm, "header hash", out);
  for (size_t off = 0; off < plain.size(); off += writeStep) {
    size_t n = std::min(writeStep, plain.size() - off);
    ZARNU_FUZZ_CHECK(s.Write(reinterpret_cast<const uint8_t*>(plain.data() + off), n));
  }
  ZARNU_FUZZ_CHECK(s.Close());
  const std::string& sealed = out.out;
  // A full last chunk is sealed as the last; no data at all is one empty chunk.
  size_t chunks = plain.empty() ? 1 : (plain.size() + kChunkSize - 1) / kChunkSize;
  ZARNU_FUZZ_CHECK(sealed.size() == plain.size() + chunks * kTagSize);

  auto opened = openAll(sealed, readStep, bufSize);
  ZARNU_FUZZ_CHECK(opened);
  ZARNU_FUZZ_CHECK(*opened == plain);

  std::string damaged = sealed;
  switch (damage % 4) {
    case 0:  // cut anywhere
      damaged.resize(where % sealed.size());
      break;
    case 1:  // cut at a chunk's end
      damaged.resize(std::min(sealed.size() - 1, (where % chunks) * kSealedChunkSize));
      break;
    case 2:  // one bit changed
      damaged[where % sealed.size()] ^= char(1 << (damage >> 5));
      break;
    case 3:  // a byte too many
      damaged.insert(where % (sealed.size() + 1), 1, char(damage));
      break;
  }
  ZARNU_FUZZ_CHECK(!openAll(damaged, readStep, bufSize));
  return 0;
}
