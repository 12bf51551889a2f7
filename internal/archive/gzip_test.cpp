// The gzip writer on one thread and on several: sizes around the 128 KiB blocks, each output
// one member that zlib, the package's reader and the real gzip program accept; a dictionary
// that carries matches across blocks; and a failing output, whose error comes back with no
// worker thread left running.
#include "internal/archive/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "internal/base/hex.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::archive::detail {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

class bufferWriter : public Writer {
 public:
  Result<void> Write(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
    return Ok();
  }
  std::string data;
};

class bufferReader : public Reader {
 public:
  explicit bufferReader(const std::string& d) : data_(d) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t take = std::min({n, size_t(7000), data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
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
  s.resize(n);
  return s;
}

// Written in pieces that do not line up with the blocks.
std::string compress(const std::string& data, unsigned threads) {
  bufferWriter out;
  GzipWriter gz(out, threads);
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
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "no zlib";
  std::string out(1 << 20, '\0'), all;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    all.append(out.data(), out.size() - z.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? all : "not one member";
}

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

int threadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(GzipWriter, WritesOneMemberThatEveryReaderTakes) {
  auto gzipBinary = base::LookPath("gzip");
  ASSERT_TRUE(gzipBinary) << "the gzip program is needed";
  struct Case {
    std::string name, data;
  };
  std::string piece = randomBytes(16 * kKiB, 9);
  std::string repeated;
  for (int i = 0; i < 64; ++i) repeated += piece;
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"a block less one byte", randomBytes(128 * kKiB - 1)},
      {"one block", randomBytes(128 * kKiB)},
      {"a block and one byte", randomBytes(128 * kKiB + 1)},
      {"several MiB of random bytes", randomBytes(3 * kMiB + 12345)},
      {"several MiB of rows", rows(3 * kMiB)},
      // Compresses to about one piece only if every block sees the 32 KiB before it.
      {"a 16 KiB piece repeated across blocks", repeated},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string single = compress(c.data, 1);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      std::string gz = threads == 1 ? single : compress(c.data, threads);
      // The same bare header as zlib's: no name, no time, Unix.
      EXPECT_EQ(base::Hex(gz.substr(0, 10)), "1f8b0800000000000003");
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
  const std::string data = randomBytes(8 * kMiB);
  const std::string kMessage = "write /out/app.sqlite.gz.enc: No space left on device";
  const int before = threadsOfThisProcess();
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    failingWriter out(1 * kMiB);
    {
      GzipWriter gz(out, threads);
      std::optional<Error> first;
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
      EXPECT_EQ(threadsOfThisProcess(), before);
      // Later calls give the same error without touching the output again.
      auto again = gz.Write(reinterpret_cast<const uint8_t*>(data.data()), 10);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), kMessage);
      auto closed = gz.Close();
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message(), kMessage);
    }
    EXPECT_EQ(out.callsAfter, 0);
    EXPECT_EQ(threadsOfThisProcess(), before);
  }
}

TEST(GzipWriter, ThreadsComeFromTheEnvironmentOrTheCores) {
  unsigned cores;
  {
    testutil::ScopedEnv unset("ZARNU_DEFLATE_THREADS", std::nullopt);
    cores = deflateThreads();
  }
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, 32u);
  struct Case {
    const char* value;
    unsigned want;
  };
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
