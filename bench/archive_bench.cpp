// Times one export archive write and one extract of a plain file, and the same gzip
// compression and decompression without encryption, for bench/archive.sh.
//
//   zarnu_archive_bench FOLDER FILE
//   zarnu_archive_bench --write FOLDER FILE
//
// Writes FOLDER/zarnu-export-*.tar for one fresh key pair with FILE as its only entry and
// extracts it into FOLDER/extracted; then compresses FILE to FOLDER/plain.gz and decompresses
// that to FOLDER/plain (each synced, as the archive and the extracted file are). Prints
// "archive PATH SIZE", the deflate "threads", the seconds of "write", "read", "gzip" and
// "gunzip", the processor seconds of the write ("writecpu") and the peak resident memory in MB
// after the write ("rss"). Both writers compress on as many threads as the archive writer does
// (ZARNU_DEFLATE_THREADS=1: one zlib stream). With --write it only writes one archive, into a
// work folder in FOLDER that it removes again, for timing the writer as a whole process.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/archive/gzip.h"
#include "internal/archive/stream.h"
#include "internal/keys/keys.h"

namespace fs = std::filesystem;
using namespace zarnu;
using archive::detail::FdReader;
using archive::detail::FdWriter;

namespace {

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

Result<void> gzipFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (in < 0 || out < 0) return Error("open failed");
  FdReader src(in, from);
  FdWriter dst(out, to);
  archive::detail::GzipWriter gz(dst, archive::detail::deflateThreads());
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto r = gz.Write(buf.data(), *n); !r) return r;
  }
  if (auto r = gz.Close(); !r) return r;
  ::fsync(out);
  ::close(out);
  ::close(in);
  return Ok();
}

Result<void> gunzipFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (in < 0 || out < 0) return Error("open failed");
  FdReader src(in, from);
  FdWriter dst(out, to);
  archive::detail::GunzipReader gz(src);
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = gz.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto r = dst.Write(buf.data(), *n); !r) return r;
  }
  ::fsync(out);
  ::close(out);
  ::close(in);
  return Ok();
}

// The processor time of the process so far, all threads, user and system.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double peakMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

Result<archive::Written> writeArchive(const fs::path& folder, const fs::path& file,
                                      const keys::PrivateKey& key) {
  return archive::Write(Context::Background(), folder, std::chrono::system_clock::now(), "bench",
                        "bench", "sqld", std::nullopt, {keys::Public{key.Public(), std::nullopt}},
                        {{"app.sqlite.gz.enc", file}});
}

}  // namespace

int main(int argc, char** argv) {
  bool writeOnly = argc == 4 && std::string_view(argv[1]) == "--write";
  if (argc != 3 && !writeOnly) {
    std::fprintf(stderr, "usage: %s [--write] FOLDER FILE\n", argv[0]);
    return 2;
  }
  fs::path folder = argv[argc - 2];
  fs::path file = argv[argc - 1];
  auto key = keys::Generate();
  if (!key) return fail(key.error());
  if (writeOnly) {
    auto work = archive::TempDir(folder);
    if (!work) return fail(work.error());
    // The folder removes itself when work goes.
    auto written = writeArchive(work->Path(), file, *key);
    return written ? 0 : fail(written.error());
  }
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  auto t0 = Clock::now();
  double cpu0 = cpuSeconds();
  auto written = writeArchive(folder, file, *key);
  auto t1 = Clock::now();
  double writeCPU = cpuSeconds() - cpu0;
  if (!written) return fail(written.error());
  double rss = peakMB();
  fs::create_directories(folder / "extracted");
  double cpu1 = cpuSeconds();
  auto files = archive::Extract(written->Path, *key, keys::Passphrase(), folder / "extracted");
  auto t2 = Clock::now();
  double readCPU = cpuSeconds() - cpu1;
  if (!files) return fail(files.error());
  if (auto r = gzipFile(file, folder / "plain.gz"); !r) return fail(r.error());
  auto t3 = Clock::now();
  if (auto r = gunzipFile(folder / "plain.gz", folder / "plain"); !r) return fail(r.error());
  auto t4 = Clock::now();

  std::printf("archive %s %lld\n", written->Path.c_str(), static_cast<long long>(written->Size));
  std::printf("threads %u\nrss %.1f\nwritecpu %.3f\nreadcpu %.3f\n",
              archive::detail::deflateThreads(), rss, writeCPU, readCPU);
  std::printf("write %.3f\nread %.3f\ngzip %.3f\ngunzip %.3f\n", seconds(t1 - t0), seconds(t2 - t1),
              seconds(t3 - t2), seconds(t4 - t3));
  return 0;
}
