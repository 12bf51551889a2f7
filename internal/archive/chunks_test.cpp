// The chunked encryption of an entry and gzip, in memory: the nonces, the cuts at chunk
// boundaries, every kind of damage found, and a file cut short; the gzip writer on one thread
// and on several, at sizes around its 128 KiB blocks, each output one member that zlib, the
// package's reader and the real gzip program accept, with a dictionary that carries matches
// across blocks, and a failing output whose error comes back with no worker thread left.
#include "internal/archive/chunks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "internal/archive/gzip.h"
#include "internal/base/hex.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::archive::detail {
namespace {

// Collects the output in memory and never fails, so an error seen through it comes from the code
// being tested.
class bufferWriter : public Writer {
 public:
  Result<void> Write(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
    return Ok();
  }
  std::string data;
};

// Reads data in pieces of at most step bytes; optionally ends with an error instead of EOF.
class bufferReader : public Reader {
 public:
  // The default step doesn't divide a sealed chunk, so the opener has to assemble its first 65,553
  // bytes from nine reads of 7,000 and one of 2,553.
  explicit bufferReader(std::string d, size_t step = 7000, std::optional<Error> end = {})
      : data_(std::move(d)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - pos_});
    // The error is returned again on each later read. The opener needs this when it puts off an
    // error met on the look-ahead byte and expects to see it on the next read.
    if (take == 0 && end_) return *end_;
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> end_;
};

namespace fs = std::filesystem;

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

// The associated data has the length of a SHA-256 header hash. The key must have exactly 32 bytes
// or GCM::New refuses it.
const std::string kAAD(32, 'h');
const std::string kKey(32, 'k');

// The fixed seed gives the same bytes on each run, and a longer result begins with the bytes of a
// shorter one. Random bytes also hardly compress, which keeps gzip output about as large as its
// input.
std::string randomChunkBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string sealAll(const std::string& plain) {
  auto gcm = GCM::New(kKey);
  EXPECT_TRUE(gcm);
  bufferWriter out;
  sealer s(*gcm, kAAD, out);
  // All the plaintext goes in with one call, so Write itself has to cut it into chunks.
  EXPECT_TRUE(s.Write(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  EXPECT_TRUE(s.Close());
  return out.data;
}

// Reads to the end through an opener and returns the first error instead of the partial plaintext.
// The stored bytes can be damaged, the associated data changed, or the end of the input replaced
// by an error.
Result<std::string> openAll(const std::string& stored, std::string aad = kAAD,
                            std::optional<Error> end = {}) {
  auto gcm = GCM::New(kKey);
  if (!gcm) return gcm.error();
  bufferReader in(stored, 7000, std::move(end));
  opener o(*gcm, std::move(aad), in, "app.sqlite.gz.enc");
  std::string out;
  // 5,000 doesn't divide 65,536, so a full chunk comes out as thirteen whole reads and one of 536
  // bytes; a read doesn't cross into the next chunk.
  uint8_t buf[5000];
  for (;;) {
    auto n = o.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The chunk number in the message is part of what the tests check: it shows how far the data was
// accepted before the damage was found.
const std::string kAuth0 =
    "app.sqlite.gz.enc: chunk 0 failed authentication; the file or its header was changed, or "
    "the chunks were reordered";
const std::string kAuth1 =
    "app.sqlite.gz.enc: chunk 1 failed authentication; the file or its header was changed, or "
    "the chunks were reordered";
const std::string kTruncated = "app.sqlite.gz.enc is truncated: it ends before its last chunk";

TEST(ChunkNonce, CarriesIndexAndLastFlag) {
  // Eight different index bytes make a wrong byte order or offset visible: 01 must land in byte 3
  // and 08 in byte 10.
  Nonce n = chunkNonce(0x0102030405060708ull, true);
  EXPECT_EQ(base::Hex(n), "000000010203040506070801");
  EXPECT_EQ(base::Hex(chunkNonce(1, false)), "000000000000000000000100");
}

TEST(Sealer, CutsTheStreamAtChunkBoundaries) {
  struct Case {
    size_t plain;
    std::vector<size_t> chunks;  // stored sizes; the last is sealed as the last chunk
  };
  // Each stored size is the plaintext plus a 16-byte tag, so empty input still gives one chunk
  // that is just a tag. At 65,536 and 131,072 bytes the full chunk itself is the last, with no
  // empty chunk after it.
  for (const Case& c : std::vector<Case>{{0, {16}},
                                         {1, {17}},
                                         {65536, {65552}},
                                         {65537, {65552, 17}},
                                         {131072, {65552, 65552}},
                                         {131073, {65552, 65552, 17}}}) {
    SCOPED_TRACE(c.plain);
    std::string plain = randomChunkBytes(c.plain);
    std::string stored = sealAll(plain);
    auto gcm = GCM::New(kKey);
    ASSERT_TRUE(gcm);
    size_t off = 0;
    std::string back;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Stops the test when the output is too short, since Open below would otherwise read past
      // its end.
      ASSERT_LE(off + c.chunks[i], stored.size());
      std::vector<uint8_t> out(c.chunks[i]);
      bool last = i + 1 == c.chunks.size();
      // Opening each chunk directly with the expected nonce checks the stored format without the
      // opener, which could share a mistake with the sealer. The opener then has its turn below.
      EXPECT_TRUE(gcm->Open(chunkNonce(i, last), kAAD,
                            reinterpret_cast<const uint8_t*>(stored.data()) + off, c.chunks[i],
                            out.data()))
          << "chunk " << i;
      back.append(reinterpret_cast<char*>(out.data()), c.chunks[i] - 16);
      off += c.chunks[i];
    }
    // Bytes left over here would mean an unexpected extra chunk.
    EXPECT_EQ(off, stored.size());
    EXPECT_EQ(back, plain);
    auto opened = openAll(stored);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Opener, DetectsEveryKindOfDamage) {
  std::string plain = randomChunkBytes(2 * 65536 + 100);
  std::string stored = sealAll(plain);  // 65552 + 65552 + 116
  std::string first = stored.substr(0, 65552), second = stored.substr(65552, 65552);
  std::string third = stored.substr(2 * 65552);
  struct Case {
    std::string name, stored, message;
    std::string aad = kAAD;
  };
  std::string flipped = stored;
  // Offset 70,000 is byte 4,448 of the second chunk, so chunk 0 still opens and the failure names
  // chunk 1.
  flipped[70000] ^= 1;
  // A cut at a boundary leaves a chunk that opens as not the last, which is reported as
  // truncation. A cut inside a chunk fails under both nonces and is reported as failed
  // authentication. Swapping puts a chunk sealed with index 1 in position 0. The appended byte
  // makes the third chunk 117 bytes long and shifts its tag, so chunk 2 fails.
  for (const Case& c : std::vector<Case>{
           {"empty", "", kTruncated},
           {"cut at a chunk boundary", first + second, kTruncated},
           {"cut inside a chunk", first + second.substr(0, 1000), kAuth1},
           {"cut inside the tag", first.substr(0, 65540), kAuth0},
           {"swapped chunks", second + first + third, kAuth0},
           {"changed byte", flipped, kAuth1},
           {"appended bytes", stored + "x",
            "app.sqlite.gz.enc: chunk 2 failed authentication; the "
            "file or its header was changed, or the chunks were "
            "reordered"},
           {"other header", stored, kAuth0, std::string(32, 'H')},
       }) {
    SCOPED_TRACE(c.name);
    auto r = openAll(c.stored, c.aad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Opener, TakesAFileCutShortAsTheEndOfItsData) {
  // Stored as 65,552 bytes and then 26.
  std::string stored = sealAll(randomChunkBytes(65536 + 10));
  // The layer below reports the cut; the chunks tell whether anything is missing.
  auto whole = openAll(stored, kAAD, ErrUnexpectedEOF);
  EXPECT_TRUE(whole);
  // Only the first chunk is left, and it was sealed as not the last, so the missing data is
  // noticed even though the reader's own error is dropped.
  auto cut = openAll(stored.substr(0, 65552), kAAD, ErrUnexpectedEOF);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kTruncated);
  // Other errors met before a full chunk is held aren't taken as the end; they come back with the
  // file name in front.
  auto failed = openAll(stored.substr(0, 100), kAAD, Error("read /x: Input/output error"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "app.sqlite.gz.enc: read /x: Input/output error");
}

// Rows like a database dump's: compressible, with matches near and far.
std::string rows(size_t n) {
  std::mt19937 rng(3);
  const char* words[] = {"inbox", "draft", "sent", "thread", "label", "alias", "filter"};
  std::string s;
  while (s.size() < n) {
    s += fmt::format("INSERT INTO message VALUES({},'{}','{}',{});\n", rng() % 100000,
                     words[rng() % 7], words[rng() % 7], rng() % 1000);
  }
  // The last row may be cut in the middle so that the size is exactly n.
  s.resize(n);
  return s;
}

// Written in pieces that do not line up with the blocks.
std::string gzipped(const std::string& data, unsigned threads) {
  bufferWriter out;
  GzipWriter gz(out, threads);
  // Empty data makes no Write at all, so Close alone has to produce a valid member.
  for (size_t at = 0; at < data.size(); at += 100'003) {
    size_t n = std::min<size_t>(100'003, data.size() - at);
    EXPECT_TRUE(gz.Write(reinterpret_cast<const uint8_t*>(data.data()) + at, n));
  }
  EXPECT_TRUE(gz.Close());
  return out.data;
}

// The data of a single gzip member that spans all of gz, or "not one member".
std::string oneMember(const std::string& gz) {
  z_stream z{};
  // 15 asks for the full 32 KiB window, and adding 16 makes zlib accept a gzip wrapper and nothing
  // else.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "no zlib";
  std::string out(1 << 20, '\0'), all;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  int rc;
  // inflate gives Z_OK while it makes progress. Cut input ends the loop with Z_BUF_ERROR instead
  // of running forever.
  do {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    all.append(out.data(), out.size() - z.avail_out);
  } while (rc == Z_OK);
  // inflate stops at the end of the first member, so input left over means a second member or
  // trailing bytes.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? all : "not one member";
}

// Unlike oneMember, this reads on through members that follow one another.
Result<std::string> gunzip(const std::string& gz) {
  bufferReader in(gz);
  GunzipReader r(in);
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Linux lists one entry per thread here, the calling thread included.
int threadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Gzip, RoundTripsAndReadsEveryMember) {
  auto compress = [](const std::string& s) {
    bufferWriter out;
    GzipWriter gz(out);
    EXPECT_TRUE(gz.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    EXPECT_TRUE(gz.Close());
    return out.data;
  };
  auto decompress = [](const std::string& s) { return gunzip(s); };
  // One part that hardly compresses and one long run that compresses very well.
  std::string text = randomChunkBytes(100000) + std::string(200000, 'a');
  std::string one = compress(text);
  // A bare header: magic, deflate, no flags, no time.
  EXPECT_EQ(base::Hex(one.substr(0, 8)), "1f8b080000000000");
  auto back = decompress(one);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  // Members placed one after another must read as their data joined together.
  auto two = decompress(one + compress("second"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, text + "second");

  // The trailer is a 4-byte CRC and then a 4-byte length; this removes the length.
  auto cut = decompress(one.substr(0, one.size() - 4));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  std::string bad = one;
  // The CRC fills the bytes 8 to 5 from the end, so this changes its third byte.
  bad[bad.size() - 6] ^= 1;  // the CRC
  auto crc = decompress(bad);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().message(), "gzip: decompressing: incorrect data check");
  // After a complete member, more bytes are read as the header of another one.
  auto junk = decompress(one + "junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "gzip: decompressing: incorrect header check");
}

TEST(GzipWriter, WritesOneMemberThatEveryReaderTakes) {
  auto gzipBinary = base::LookPath("gzip");
  ASSERT_TRUE(gzipBinary) << "the gzip program is needed";
  struct Case {
    std::string name, data;
  };
  // 64 copies of 16 KiB make 1 MiB, or eight blocks. Each copy lies 16 KiB behind the next, within
  // deflate's 32 KiB window. Blocks that started without a dictionary would each store the piece
  // anew, about 128 KiB in all instead of 16.
  std::string piece = randomChunkBytes(16 * kKiB);
  std::string repeated;
  for (int i = 0; i < 64; ++i) repeated += piece;
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"a block less one byte", randomChunkBytes(128 * kKiB - 1)},
      {"one block", randomChunkBytes(128 * kKiB)},
      {"a block and one byte", randomChunkBytes(128 * kKiB + 1)},
      {"several MiB of random bytes", randomChunkBytes(3 * kMiB + 12345)},
      {"several MiB of rows", rows(3 * kMiB)},
      // Compresses to about one piece only if every block sees the 32 KiB before it.
      {"a 16 KiB piece repeated across blocks", repeated},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-thread output is the measure for the size check below, which allows 1% and 64 bytes
    // more.
    std::string single = gzipped(c.data, 1);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      std::string gz = threads == 1 ? single : gzipped(c.data, threads);
      // The same bare header as zlib's: no name, no time, Unix.
      EXPECT_EQ(base::Hex(gz.substr(0, 10)), "1f8b0800000000000003");
      // Comparing inside EXPECT_TRUE keeps megabytes of data out of a failure message.
      EXPECT_TRUE(oneMember(gz) == c.data);
      auto back = gunzip(gz);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == c.data);
      // The blocks cost next to nothing over one stream.
      EXPECT_LE(double(gz.size()), double(single.size()) * 1.01 + 64);

      fs::path file = dir / "data.gz";
      testutil::WriteTestFile(file, gz);
      auto tested = base::Run(base::Context::Background(), {{"gzip", "-t", file.string()}});
      EXPECT_TRUE(tested) << tested.error().message();
      auto plain = base::Run(base::Context::Background(), {{"gzip", "-dc", file.string()}});
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_TRUE(*plain == c.data);
    }
  }
}

// Fails every write once limit bytes have passed, and counts the calls after that.
class failingWriter : public Writer {
 public:
  // A write that would pass the limit fails as a whole and adds nothing to the count; from then on
  // even a small one fails.
  explicit failingWriter(size_t limit) : limit_(limit) {}
  Result<void> Write(const uint8_t*, size_t n) override {
    if (failed_) ++callsAfter;
    if (failed_ || written_ + n > limit_) {
      failed_ = true;
      return Error("write /out/app.sqlite.gz.enc: No space left on device");
    }
    written_ += n;
    return Ok();
  }
  int callsAfter = 0;

 private:
  size_t limit_, written_ = 0;
  bool failed_ = false;
};

TEST(GzipWriter, ReturnsTheErrorOfItsOutputAndLeavesNoThread) {
  // Random data keeps the compressed output near 8 MiB, well past the 1 MiB limit, so the failure
  // must occur.
  const std::string data = randomChunkBytes(8 * kMiB);
  const std::string kMessage = "write /out/app.sqlite.gz.enc: No space left on device";
  // Counted before a writer exists, as the number to which the process must return.
  const int before = threadsOfThisProcess();
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    failingWriter out(1 * kMiB);
    {
      GzipWriter gz(out, threads);
      std::optional<Error> first;
      // Compression may run behind the calls, so the error may show in a later Write than the one
      // whose data caused it, or not until Close. The test accepts either.
      for (size_t at = 0; at < data.size() && !first; at += kMiB) {
        auto r = gz.Write(reinterpret_cast<const uint8_t*>(data.data()) + at, kMiB);
        if (!r) first = r.error();
      }
      if (!first) {
        auto r = gz.Close();
        if (!r) first = r.error();
      }
      ASSERT_TRUE(first) << "the failing output went unnoticed";
      EXPECT_EQ(first->message(), kMessage);
      // The workers must be gone as soon as the error has been returned, while the writer still
      // exists.
      EXPECT_EQ(threadsOfThisProcess(), before);
      // Later calls give the same error without touching the output again.
      auto again = gz.Write(reinterpret_cast<const uint8_t*>(data.data()), 10);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), kMessage);
      auto closed = gz.Close();
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message(), kMessage);
    }
    // Checked after the scope has ended, so a write made by the destructor would count too.
    EXPECT_EQ(out.callsAfter, 0);
    EXPECT_EQ(threadsOfThisProcess(), before);
  }
}

TEST(GzipWriter, ThreadsComeFromTheEnvironmentOrTheCores) {
  unsigned cores;
  {
    testutil::ScopedEnv unset("ZARNU_DEFLATE_THREADS", std::nullopt);
    // With the variable unset this is the default, and the values refused below must give the same
    // number.
    cores = deflateThreads();
  }
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, 32u);
  struct Case {
    const char* value;
    unsigned want;
  };
  // Whole numbers from 1 to 32 are taken. Zero, 33, a number with trailing text and an empty value
  // fall back to the default.
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {"3", 3},
                                         {"32", 32},
                                         {"0", cores},
                                         {"33", cores},
                                         {"4x", cores},
                                         {"", cores}}) {
    SCOPED_TRACE(c.value);
    testutil::ScopedEnv env("ZARNU_DEFLATE_THREADS", c.value);
    EXPECT_EQ(deflateThreads(), c.want);
  }
}

}  // namespace
}  // namespace zarnu::archive::detail
