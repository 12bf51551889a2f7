#include "internal/export/s3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hex.h"
#include "internal/base/log.h"
#include "internal/base/markup.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace zarnu::export_ {

namespace {

constexpr std::string_view kContentType = "application/x-tar";

// An open file, closed when it goes.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice, and by then the number may belong to another
  // file.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A multipart upload under way: aborted when it goes unless Commit, so that no way out (an
// error, a cancelled context) leaves its parts in the bucket. The abort goes on a context that
// nothing cancels; one that fails is named on the process log with the command that ends it.
class pendingUpload {
 public:
  pendingUpload(const aws::Client& client, const S3Target& target, std::string key, std::string id)
      : client_(client), target_(target), key_(std::move(key)), id_(std::move(id)) {}
  pendingUpload(const pendingUpload&) = delete;
  pendingUpload& operator=(const pendingUpload&) = delete;
  ~pendingUpload() {
    if (committed_) return;
    auto aborted = client_.REST(Context::Background(), {.Operation = "AbortMultipartUpload",
                                                        .Method = "DELETE",
                                                        .Bucket = target_.Bucket,
                                                        .Key = key_,
                                                        .Query = {{"uploadId", id_}}});
    // A destructor has no way to return an error, so a failed abort can only be logged.
    if (aborted) return;
    static const base::Logger log("[export] ");
    log.Printf(
        "the parts of an unfinished upload stay in s3://{}/{}: {}; remove them with aws s3api "
        "abort-multipart-upload --bucket {} --key {} --upload-id {}",
        target_.Bucket, key_, aborted.error(), target_.Bucket, key_, id_);
  }
  // The upload is complete: nothing to abort.
  void Commit() { committed_ = true; }

 private:
  // Held by reference, so the client and the target must outlive the guard; key and id are its own
  // copies.
  const aws::Client& client_;
  const S3Target& target_;
  std::string key_, id_;
  bool committed_ = false;
};

// Shared, because a body source and each reader it opens hold the file too; the descriptor closes
// when the last of them goes.
Result<std::shared_ptr<File>> openFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  return std::make_shared<File>(fd);
}

// Reads until buf is full or the file ends; the count so far stays in n when reading fails.
Result<void> readFull(int fd, const std::filesystem::path& path, char* buf, size_t size,
                      size_t& n) {
  n = 0;
  while (n < size) {
    // A read may give less than asked, so each turn asks for the rest: with 10 MiB of 16 in buf,
    // the next call wants 6 MiB at offset 10 MiB.
    ssize_t k = ::read(fd, buf + n, size - n);
    if (k < 0) {
      // A signal came before any byte moved; n is unchanged, so the same read is simply made
      // again.
      if (errno == EINTR) continue;
      return base::ErrnoError("read", path, errno);
    }
    // End of file: n stays below size, which multipart takes as the sign of the last part.
    if (k == 0) break;
    n += static_cast<size_t>(k);
  }
  return {};
}

// The whole file from its start, once per attempt of the request.
aws::BodySource fileBody(std::shared_ptr<File> file, const std::filesystem::path& path,
                         uint64_t size, std::string sha256) {
  return {.Open = [file, path]() -> Result<http::BodyReader> {
            // Attempts share one descriptor and so one file offset; without the seek a retry would
            // go on where the failed attempt stopped. For the same reason two readers must not be
            // in use at once.
            if (::lseek(file->fd(), 0, SEEK_SET) < 0) return base::ErrnoError("seek", path, errno);
            return http::BodyReader([file, path](char* buf, size_t n) -> Result<size_t> {
              for (;;) {
                ssize_t k = ::read(file->fd(), buf, n);
                if (k >= 0) return static_cast<size_t>(k);
                if (errno != EINTR) return base::ErrnoError("read", path, errno);
              }
            });
          },
          .Length = size,
          .SHA256 = std::move(sha256)};
}

// Bytes that stay where they are while the request reads them (no copy of a part is made).
aws::BodySource bufferBody(std::string_view data) {
  return {.Open = [data]() -> Result<http::BodyReader> {
            // Each Open starts a new offset at 0, so a retry sends the part from its first byte.
            // It lives on the heap so that copies of the reader share one position.
            auto offset = std::make_shared<size_t>(0);
            return http::BodyReader([data, offset](char* buf, size_t n) -> Result<size_t> {
              // With 5 bytes left and room for 4096, k is 5; the call after that gives 0, the end
              // of the body.
              size_t k = std::min(n, data.size() - *offset);
              std::copy_n(data.data() + *offset, k, buf);
              *offset += k;
              return k;
            });
          },
          .Length = data.size(),
          .SHA256 = base::SHA256Hex(data)};
}

// Used by both PutObject and CreateMultipartUpload, so an object has the same type and metadata
// whichever way it was sent.
http::Headers objectHeaders(const aws::Params& metadata) {
  http::Headers h;
  h.Set("Content-Type", std::string(kContentType));
  for (const auto& [name, value] : metadata) h.Set("x-amz-meta-" + name, value);
  return h;
}

}  // namespace

// Nothing is put between the two, so Prefix must be empty or end in "/", as ParseS3 leaves it.
std::string S3Target::Key(std::string_view name) const { return Prefix + std::string(name); }

std::string S3Target::URL(std::string_view name) const {
  return "s3://" + Bucket + "/" + Key(name);
}

Result<aws::Client> S3Target::client(const Context& ctx) const {
  auto cfg = aws::LoadConfig(ctx, {.Region = Region});
  if (!cfg) return Errorf("loading AWS credentials: {}", cfg.error());
  if (cfg->Region.empty()) cfg->Region = "us-east-1";
  return aws::Client::New(*cfg, "s3", Endpoint);
}

Result<std::optional<S3Target>> ParseS3(std::string_view text) {
  // The scheme in any case: "S3://b" is an address too, never a local folder named "S3:".
  if (text.size() < 5 || !base::EqualFold(text.substr(0, 5), "s3://")) {
    return std::optional<S3Target>();
  }
  auto u = base::ParseURL(text);
  if (!u || u->host.empty()) {
    return Errorf("{} is not an s3://bucket/prefix address", base::Quote(text));
  }
  // ParseURL has checked that each "%" of the path starts an escape.
  auto path = base::PercentDecode(u->path);
  if (!path) return Errorf("{} is not an s3://bucket/prefix address", base::Quote(text));
  // For the path "//nightly//" from is 2 and to is 8, so the 7 characters "nightly" are kept;
  // slashes inside the path are not touched.
  size_t from = path->find_first_not_of('/');
  size_t to = path->find_last_not_of('/');
  S3Target t;
  t.Bucket = u->host;
  // An empty path, or one of slashes alone, gives npos; Prefix then stays empty and keys get no
  // leading slash.
  if (from != std::string::npos) t.Prefix = path->substr(from, to - from + 1) + "/";
  return std::optional<S3Target>(std::move(t));
}

Result<std::string> Upload(const Context& ctx, const std::filesystem::path& path,
                           std::string_view sha256_hex, const S3Target& target) {
  auto client = target.client(ctx);
  if (!client) return client.error();
  struct stat st;
  // This one size picks the route, is the declared length of a single PUT and is what the stored
  // object is compared with, so the file must not change until Upload returns.
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat", path, errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string name = path.filename().string();
  const std::string key = target.Key(name);
  const std::string url = target.URL(name);
  const aws::Params metadata = {{"sha256", std::string(sha256_hex)}};

  if (size > kSinglePutLimit) {
    // Rounds up: 67,108,865 bytes give (67,108,865 + 16,777,215) / 16,777,216 = 5 parts. Checking
    // here spares sending thousands of parts before the limit is met.
    if ((size + kPartSize - 1) / kPartSize > kMaxParts) {
      return Errorf("uploading to {}: the archive needs more than {} parts of 16 MiB", url,
                    kMaxParts);
    }
    if (auto r = multipart(ctx, *client, key, path, metadata, target); !r) {
      return Errorf("uploading to {}: {}", url, r.error());
    }
  } else {
    auto file = openFile(path);
    if (!file) return file.error();
    auto put = client->REST(ctx, {.Operation = "PutObject",
                                  .Method = "PUT",
                                  .Bucket = target.Bucket,
                                  .Key = key,
                                  .Headers = objectHeaders(metadata),
                                  .Stream = fileBody(*file, path, size, std::string(sha256_hex))});
    if (!put) return Errorf("uploading to {}: {}", url, put.error());
  }

  auto head = client->REST(
      ctx, {.Operation = "HeadObject", .Method = "HEAD", .Bucket = target.Bucket, .Key = key});
  if (!head) return Errorf("checking {} after the upload: {}", url, head.error());
  auto length = head->Headers.Get("Content-Length");
  uint64_t stored = 0;
  // A missing header, text that does not start with a number and a number too large for uint64_t
  // all count as a mismatch.
  if (!length ||
      std::from_chars(length->data(), length->data() + length->size(), stored).ec != std::errc() ||
      stored != size) {
    return Errorf("{} holds a different size than the archive after the upload", url);
  }
  return url;
}

Result<void> multipart(const Context& ctx, const aws::Client& client, std::string_view key,
                       const std::filesystem::path& path, const aws::Params& metadata,
                       const S3Target& target) {
  const std::string object(key);
  // A create whose request was cut still makes the upload on the store, where nothing would
  // abort it: the request runs to its answer, and a cancel is taken before it and by the parts.
  if (auto done = ctx.Err()) return *done;
  auto created = client.REST(Context::Background(), {.Operation = "CreateMultipartUpload",
                                                     .Method = "POST",
                                                     .Bucket = target.Bucket,
                                                     .Key = object,
                                                     .Query = {{"uploads", ""}},
                                                     .Headers = objectHeaders(metadata)});
  if (!created) return created.error();
  pugi::xml_document doc;
  std::string id;
  // An answer that does not parse leaves id empty and so ends in the same error as one without an
  // UploadId.
  if (doc.load_buffer(created->Body.data(), created->Body.size())) {
    id = doc.document_element().child_value("UploadId");
  }
  if (id.empty()) return Error("CreateMultipartUpload: the answer holds no upload id");
  // Must stand after the id is known and before anything else can fail: from here on every return
  // without Commit, even for a file that does not open, aborts the upload.
  pendingUpload pending(client, target, object, id);

  auto send = [&]() -> Result<void> {
    auto file = openFile(path);
    if (!file) return file.error();
    // Not zeroed: every part sends only the bytes just read into it.
    auto buf = std::make_unique_for_overwrite<char[]>(kPartSize);
    std::string complete =
        "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (int number = 1;; ++number) {
      size_t n = 0;
      // The result is looked at only after the part is sent, so that the bytes read ahead of an
      // error still go out.
      auto read = readFull((*file)->fd(), path, buf.get(), kPartSize, n);
      // After an 80 MiB file has gone in five full parts, the sixth read gives 0 bytes; no part is
      // sent for it and the loop ends below.
      if (n > 0) {
        auto part =
            client.REST(ctx, {.Operation = "UploadPart",
                              .Method = "PUT",
                              .Bucket = target.Bucket,
                              .Key = object,
                              .Query = {{"partNumber", std::to_string(number)}, {"uploadId", id}},
                              .Stream = bufferBody(std::string_view(buf.get(), n))});
        if (!part) return Errorf("part {}: {}", number, part.error());
        // The completion names each part by its number and ETag, so a part without one could not
        // be listed.
        auto etag = part->Headers.Get("ETag");
        if (!etag || etag->empty()) return Errorf("part {}: the answer holds no ETag", number);
        complete += "<Part><ETag>" + base::EscapeXMLText(*etag) + "</ETag><PartNumber>" +
                    std::to_string(number) + "</PartNumber></Part>";
      }
      // Must come before the test for the end: a failed read leaves n short as well, and would
      // otherwise pass for the end of the file and complete a truncated object.
      if (!read) return read.error();
      if (n < kPartSize) break;  // the file has ended
    }
    complete += "</CompleteMultipartUpload>";
    auto done = client.REST(ctx, {.Operation = "CompleteMultipartUpload",
                                  .Method = "POST",
                                  .Bucket = target.Bucket,
                                  .Key = object,
                                  .Query = {{"uploadId", id}},
                                  .Body = std::move(complete)});
    if (!done) return done.error();
    return {};
  };

  auto sent = send();
  // On failure pending goes out of scope uncommitted, so the abort has been tried by the time the
  // caller sees the error.
  if (sent) pending.Commit();
  return sent;
}

}  // namespace zarnu::export_
