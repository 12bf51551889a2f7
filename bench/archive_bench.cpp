// Times one export archive write and one extract of a plain file, for bench/archive.sh.
//
//   zarnu_archive_bench FOLDER FILE
//
// Writes FOLDER/zarnu-export-*.tar for one fresh key pair with FILE as its only entry, extracts
// it into FOLDER/extracted, and prints "write SECONDS" and "read SECONDS".
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "internal/archive/archive.h"
#include "internal/keys/keys.h"

namespace fs = std::filesystem;
using namespace zarnu;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER FILE\n", argv[0]);
    return 2;
  }
  fs::path folder = argv[1];
  fs::path file = argv[2];
  auto key = keys::Generate();
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto written = archive::Write(folder, std::chrono::system_clock::now(), "bench", "bench", "sqld",
                                std::nullopt, {keys::Public{key->Public(), std::nullopt}},
                                {{"app.sqlite.gz.enc", file}});
  auto t1 = Clock::now();
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  fs::create_directories(folder / "extracted");
  auto files = archive::Extract(written->Path, *key, keys::Passphrase(), folder / "extracted");
  auto t2 = Clock::now();
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().message().c_str());
    return 1;
  }
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("archive %s %lld\n", written->Path.c_str(), static_cast<long long>(written->Size));
  std::printf("write %.3f\nread %.3f\n", seconds(t1 - t0), seconds(t2 - t1));
  return 0;
}
