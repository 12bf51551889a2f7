// Memory and rate of the S3 upload of export archives against moto on loopback: uploads one
// archive of exactly 64 MiB (a single streamed PutObject) and one of ZARNU_BENCH_MB MiB (a
// multipart upload in 16 MiB parts) and prints the rate and how far the process's peak resident
// memory grew with each. The upload should add about one 16 MiB part buffer, whatever the size.
// moto runs in a process of its own, so its memory is not counted. Run through bench/s3.sh.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/export/record.h"
#include "internal/export/s3.h"
#include "internal/testutil/moto_fixture.h"

namespace {

using namespace zarnu;

int fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

double peakMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB
}

// A file of size bytes written through a 64 KiB buffer (so that writing it adds no memory).
bool writeFile(const std::filesystem::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string chunk(64 << 10, '\0');
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    size_t n = std::min<uint64_t>(chunk.size(), size - at);
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((at + i) * 2654435761u >> 13);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return false;
  }
  return ::close(fd) == 0;
}

}  // namespace

int main() {
  const char* mbText = std::getenv("ZARNU_BENCH_MB");
  const uint64_t mb = mbText != nullptr ? std::stoull(mbText) : 256;
  ::setenv("AWS_ACCESS_KEY_ID", "testing", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);

  auto moto = testutil::MotoServer::Start();
  if (!moto) return fail("starting moto", moto.error());
  auto cfg =
      aws::Config{.Region = "us-east-1",
                  .Credentials = aws::StaticCredentials("testing", secrets::Secret("testing"))};
  auto s3 = aws::Client::New(cfg, "s3", (*moto)->URL());
  if (!s3) return fail("s3 client", s3.error());
  if (auto r = s3->REST(Context::Background(),
                        {.Operation = "CreateBucket", .Method = "PUT", .Bucket = "bench"});
      !r) {
    return fail("creating the bucket", r.error());
  }
  testutil::TempDir dir;
  const export_::S3Target target{.Bucket = "bench", .Endpoint = (*moto)->URL()};

  std::printf("%-34s %9s %10s %16s\n", "upload", "seconds", "MB/s", "peak RSS growth");
  for (uint64_t size : {export_::kSinglePutLimit, mb << 20}) {
    const auto path = dir / ("archive-" + std::to_string(size) + ".tar");
    if (!writeFile(path, size)) return fail("writing the archive", Error("write failed"));
    auto sha = export_::fileSHA256(path);
    if (!sha) return fail("hashing the archive", sha.error());
    const double before = peakMiB();
    auto t0 = std::chrono::steady_clock::now();
    auto url = export_::Upload(Context::Background(), path, *sha, target);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!url) return fail("uploading", url.error());
    std::printf("%-34s %9.2f %10.1f %12.1f MiB\n",
                (std::to_string(size >> 20) + " MiB" +
                 (size > export_::kSinglePutLimit ? ", parts of 16 MiB" : ", one request"))
                    .c_str(),
                secs, static_cast<double>(size) / 1e6 / secs, peakMiB() - before);
    std::filesystem::remove(path);
  }
  std::printf("peak RSS of the process: %.1f MiB\n", peakMiB());
  return 0;
}
