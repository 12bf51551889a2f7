// The chunked encryption of an entry and gzip, in memory: the nonces, the cuts at chunk
// boundaries, every kind of damage found, and a file cut short.
#include "internal/archive/chunks.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/archive/gzip.h"
#include "internal/base/hex.h"

namespace zarnu::archive::detail {
namespace {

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
  explicit bufferReader(std::string d, size_t step = 7000, std::optional<Error> end = {})
      : data_(std::move(d)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - pos_});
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

const std::string kAAD(32, 'h');
const std::string kKey(32, 'k');

std::string randomBytes(size_t n) {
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
  EXPECT_TRUE(s.Write(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  EXPECT_TRUE(s.Close());
  return out.data;
}

Result<std::string> openAll(const std::string& stored, std::string aad = kAAD,
                            std::optional<Error> end = {}) {
  auto gcm = GCM::New(kKey);
  if (!gcm) return gcm.error();
  bufferReader in(stored, 7000, std::move(end));
  opener o(*gcm, std::move(aad), in, "app.sqlite.gz.enc");
  std::string out;
  uint8_t buf[5000];
  for (;;) {
    auto n = o.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

const std::string kAuth0 =
    "app.sqlite.gz.enc: chunk 0 failed authentication; the file or its header was changed, or "
    "the chunks were reordered";
const std::string kAuth1 =
    "app.sqlite.gz.enc: chunk 1 failed authentication; the file or its header was changed, or "
    "the chunks were reordered";
const std::string kTruncated = "app.sqlite.gz.enc is truncated: it ends before its last chunk";

TEST(ChunkNonce, CarriesIndexAndLastFlag) {
  Nonce n = chunkNonce(0x0102030405060708ull, true);
  EXPECT_EQ(base::Hex(n), "000000010203040506070801");
  EXPECT_EQ(base::Hex(chunkNonce(1, false)), "000000000000000000000100");
}

TEST(Sealer, CutsTheStreamAtChunkBoundaries) {
  struct Case {
    size_t plain;
    std::vector<size_t> chunks;  // stored sizes; the last is sealed as the last chunk
  };
  for (const Case& c : std::vector<Case>{{0, {16}},
                                         {1, {17}},
                                         {65536, {65552}},
                                         {65537, {65552, 17}},
                                         {131072, {65552, 65552}},
                                         {131073, {65552, 65552, 17}}}) {
    SCOPED_TRACE(c.plain);
    std::string plain = randomBytes(c.plain);
    std::string stored = sealAll(plain);
    auto gcm = GCM::New(kKey);
    ASSERT_TRUE(gcm);
    size_t off = 0;
    std::string back;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_LE(off + c.chunks[i], stored.size());
      std::vector<uint8_t> out(c.chunks[i]);
      bool last = i + 1 == c.chunks.size();
      EXPECT_TRUE(gcm->Open(chunkNonce(i, last), kAAD,
                            reinterpret_cast<const uint8_t*>(stored.data()) + off, c.chunks[i],
                            out.data()))
          << "chunk " << i;
      back.append(reinterpret_cast<char*>(out.data()), c.chunks[i] - 16);
      off += c.chunks[i];
    }
    EXPECT_EQ(off, stored.size());
    EXPECT_EQ(back, plain);
    auto opened = openAll(stored);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Opener, DetectsEveryKindOfDamage) {
  std::string plain = randomBytes(2 * 65536 + 100);
  std::string stored = sealAll(plain);  // 65552 + 65552 + 116
  std::string first = stored.substr(0, 65552), second = stored.substr(65552, 65552);
  std::string third = stored.substr(2 * 65552);
  struct Case {
    std::string name, stored, message;
    std::string aad = kAAD;
  };
  std::string flipped = stored;
  flipped[70000] ^= 1;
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
  std::string stored = sealAll(randomBytes(65536 + 10));
  // The layer below reports the cut; the chunks tell whether anything is missing.
  auto whole = openAll(stored, kAAD, ErrUnexpectedEOF);
  EXPECT_TRUE(whole);
  auto cut = openAll(stored.substr(0, 65552), kAAD, ErrUnexpectedEOF);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kTruncated);
  auto failed = openAll(stored.substr(0, 100), kAAD, Error("read /x: Input/output error"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "app.sqlite.gz.enc: read /x: Input/output error");
}

TEST(Gzip, RoundTripsAndReadsEveryMember) {
  auto compress = [](const std::string& s) {
    bufferWriter out;
    GzipWriter gz(out);
    EXPECT_TRUE(gz.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    EXPECT_TRUE(gz.Close());
    return out.data;
  };
  auto decompress = [](const std::string& s) -> Result<std::string> {
    bufferReader in(s);
    GunzipReader gz(in);
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto n = gz.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  };
  std::string text = randomBytes(100000) + std::string(200000, 'a');
  std::string one = compress(text);
  // A bare header: magic, deflate, no flags, no time.
  EXPECT_EQ(base::Hex(one.substr(0, 8)), "1f8b080000000000");
  auto back = decompress(one);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  auto two = decompress(one + compress("second"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, text + "second");

  auto cut = decompress(one.substr(0, one.size() - 4));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  std::string bad = one;
  bad[bad.size() - 6] ^= 1;  // the CRC
  auto crc = decompress(bad);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().message(), "gzip: decompressing: incorrect data check");
  auto junk = decompress(one + "junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "gzip: decompressing: incorrect header check");
}

}  // namespace
}  // namespace zarnu::archive::detail
