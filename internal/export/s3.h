// Export archives kept in S3-compatible storage: the s3://bucket/prefix target and the upload of
// a finished archive as one object (in parts when it is large), checked by its size afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/aws/aws.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/export/fwd.h"

namespace zarnu::export_ {

// An archive up to this size goes in one PutObject; a larger one in parts of kPartSize, the
// last holding the rest.
inline constexpr uint64_t kSinglePutLimit = uint64_t{64} << 20;  // 67,108,864 bytes
inline constexpr uint64_t kPartSize = uint64_t{16} << 20;        // 16,777,216 bytes
// S3's limit on the parts of one upload.
inline constexpr uint64_t kMaxParts = 10000;

// Where archives go.
struct S3Target {
  std::string Bucket;    // the host of the s3:// address
  std::string Prefix;    // the address's path without outer slashes plus "/"; empty at the top
  std::string Endpoint;  // a custom endpoint of an S3-compatible store; empty for AWS
  std::string Region;    // empty: the region of the AWS configuration

  // The object key of an archive file name: Prefix followed by name.
  std::string Key(std::string_view name) const;
  // "s3://" + Bucket + "/" + Key(name).
  std::string URL(std::string_view name) const;

  // For this package: the S3 client for the target. The AWS configuration comes from the
  // standard chain with Region as the caller's region (a failure gives "loading AWS
  // credentials: …"); without any region it signs for us-east-1. With Endpoint (or the
  // environment's AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL) every bucket goes in the path;
  // on AWS's own endpoint a bucket without dots goes in the host name.
  Result<aws::Client> client(const Context& ctx) const;
};

// The target of an --out text, or none (and no error) when the text does not begin with
// "s3://", compared exactly ("S3://b" is none): the caller takes it as a local folder. Bucket and
// Prefix are filled from the host and the path (s3://b//nightly// gives the prefix "nightly/"); an
// address that does not parse or has no host fails with "\"TEXT\" is not an s3://bucket/prefix
// address".
Result<std::optional<S3Target>> ParseS3(std::string_view text);

// Stores the archive at path as the object target.Key(its file name), with the content type
// application/x-tar and the user metadata sha256 (sha256_hex, the archive's SHA-256, which also
// signs the body, so the store checks every byte it keeps). Up to kSinglePutLimit bytes go in
// one PutObject streamed from the file; a larger archive goes through multipart. Then HeadObject
// checks the stored size. Returns the object's s3:// address. Fails with
// "uploading to ADDRESS: …" (the archive needing more than kMaxParts parts fails so before any
// request), "checking ADDRESS after the upload: …" and "ADDRESS holds a different size than the
// archive after the upload"; the client's, the file's and the examination's errors come as they
// are. Nothing is retried beyond the client's own retries.
Result<std::string> Upload(const Context& ctx, const std::filesystem::path& path,
                           std::string_view sha256_hex, const S3Target& target);

// For this package: how long a CompleteMultipartUpload of that many parts may go without a
// byte moving, the store joining the parts meanwhile: 5 minutes and a second for each part.
std::chrono::nanoseconds completeStall(size_t parts);

// For this package: the multipart upload of the file at path as the object key, with the
// content type application/x-tar and metadata as x-amz-meta-NAME headers. Parts are read one
// after another into one reused buffer of kPartSize, numbered from 1, each signed by its own
// SHA-256; the upload completes when the file ends and never sends an empty part. A part's
// failure gives "part N: …"; a read error ends the upload with that error once the bytes read
// before it are sent. On every failure after CreateMultipartUpload the upload is aborted under
// a context that nothing cancels (the caller's may be done by then), and the abort's own error
// is ignored. Memory stays at the one buffer whatever the file's size. The completion may take
// the store as long as completeStall of the part count with nothing moving; when it fails all
// the same (cut off, or retried after the store had completed it), HeadObject decides: an
// object of the file's size whose sha256 metadata is the upload's counts as uploaded, and
// nothing is aborted.
Result<void> multipart(const Context& ctx, const aws::Client& client, std::string_view key,
                       const std::filesystem::path& path, const aws::Params& metadata,
                       const S3Target& target);

}  // namespace zarnu::export_
