// The s3:// target and the upload of an archive: the requests against the HTTP fixture (one
// PutObject, the parts in order, the abort on a failure) and whole uploads of every size
// against moto, whose refusals and a cancellation leave nothing in the bucket.
#include "internal/export/s3.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/export/export_testing.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::export_ {
namespace {

using testing::AWSEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::HTTPFixture;
using testutil::ScopedEnv;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A file of size bytes whose every 4 KiB block differs from its neighbours, so that parts sent
// in the wrong order or twice change the object.
void writeArchive(const std::filesystem::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on
  // with whatever file there is.
  ASSERT_GE(fd, 0);
  std::string chunk(kMiB, '\0');
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    // The last chunk may be short: for 16 MiB and one byte, the 17th turn writes a single byte.
    size_t n = std::min<uint64_t>(chunk.size(), size - at);
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(((at + i) / 4096 * 131 + i) & 0xff);
    ASSERT_EQ(::write(fd, chunk.data(), n), static_cast<ssize_t>(n));
  }
  // Checked because some file systems report a failed write only when the file is closed.
  ASSERT_EQ(::close(fd), 0);
}

// Gives the value as it stands in the query, without decoding escapes. A name that is missing and
// one without a value both give an empty string.
std::string queryValue(const HTTPFixture::Request& req, std::string_view name) {
  for (const auto& pair : base::Split(req.query, "&")) {
    auto eq = pair.find('=');
    // Without "=" eq is npos, and substr(0, npos) is the whole pair, so a bare name still matches.
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return "";
}

HTTPFixture::Response s3Answer(int status, HTTPFixture::Fields headers, std::string body = "") {
  HTTPFixture::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ParseS3, ReadsBucketAndPrefix) {
  struct Case {
    const char* name;
    std::string text;
    // False for a local folder and for a malformed address alike; a non-empty error tells the
    // second from the first.
    bool s3;
    std::string bucket, prefix, error;
  } cases[] = {
      {"a local folder", "./exports", false, "", "", ""},
      {"the scheme in upper case is a local folder", "S3://b/x", false, "", "", ""},
      {"and so in mixed case", "S3://b", false, "", "", ""},
      {"mixed case", "s3://B/x", true, "B", "x/", ""},
      {"an absolute folder", "/srv/s3://b", false, "", "", ""},
      {"bucket only", "s3://bucket", true, "bucket", "", ""},
      {"bucket and slash", "s3://bucket/", true, "bucket", "", ""},
      {"prefix", "s3://b/nightly", true, "b", "nightly/", ""},
      {"outer slashes go, inner ones stay", "s3://bucket//nightly//", true, "bucket", "nightly/",
       ""},
      {"nested", "s3://b/a/b/", true, "b", "a/b/", ""},
      {"inner double slash stays", "s3://b/a//b", true, "b", "a//b/", ""},
      {"escapes are decoded", "s3://b/my%20exports", true, "b", "my exports/", ""},
      {"query and fragment play no part", "s3://b/p?x=1#f", true, "b", "p/", ""},
      {"dotted bucket", "s3://backups.example.com/z", true, "backups.example.com", "z/", ""},
      {"nothing after the scheme", "s3://", false, "", "",
       "\"s3://\" is not an s3://bucket/prefix address"},
      {"no bucket", "s3:///prefix", false, "", "",
       "\"s3:///prefix\" is not an s3://bucket/prefix address"},
      {"a bad escape", "s3://b/%zz", false, "", "",
       "\"s3://b/%zz\" is not an s3://bucket/prefix address"},
      {"a control character", "s3://b/\n", false, "", "",
       "\"s3://b/\\n\" is not an s3://bucket/prefix address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseS3(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    // Two levels: the Result holds a value since the text was no error, and the optional inside is
    // empty when the text is a local folder.
    ASSERT_EQ(t->has_value(), c.s3);
    if (!c.s3) continue;
    EXPECT_EQ((*t)->Bucket, c.bucket);
    EXPECT_EQ((*t)->Prefix, c.prefix);
    // Only the bucket and the prefix come from the address; the endpoint and the region are left
    // for the caller to set.
    EXPECT_EQ((*t)->Endpoint, "");
    EXPECT_EQ((*t)->Region, "");
  }
}

// An empty prefix must not put a slash in front of the name, since S3 would take "/x.tar" and
// "x.tar" for two different keys.
TEST(S3Target, NamesObjects) {
  S3Target top{.Bucket = "b"};
  EXPECT_EQ(top.Key("x.tar"), "x.tar");
  EXPECT_EQ(top.URL("x.tar"), "s3://b/x.tar");
  S3Target nested{.Bucket = "b", .Prefix = "a/b/"};
  EXPECT_EQ(nested.Key("x.tar"), "a/b/x.tar");
  EXPECT_EQ(nested.URL("x.tar"), "s3://b/a/b/x.tar");
}

// The store's view of one request: "METHOD /path?query".
std::vector<std::string> requestLines(const HTTPFixture& server) {
  // Tests compare the whole list at once, so an extra request, a missing one or a changed order
  // fails as surely as a wrong path.
  std::vector<std::string> lines;
  for (const auto& r : server.Requests()) lines.push_back(r.method + " " + r.target);
  return lines;
}

TEST(Upload, PutsASmallArchiveAndChecksItsSize) {
  struct Case {
    const char* name;
    // When true, the fixture's address reaches the client through the environment variable, and
    // the target's Endpoint stays empty.
    bool endpointFromEnv;
    // The length that the HEAD answer reports; the archive "hello world" has 11 bytes, so 10 and
    // 12 are one off on either side.
    std::string storedLength;
    std::string error;
  } cases[] = {
      {"the target's endpoint", false, "11", ""},
      {"AWS_ENDPOINT_URL_S3", true, "11", ""},
      {"a shorter object", false, "10",
       "s3://b/nightly/a.tar holds a different size than the archive after the upload"},
      {"a longer object", false, "12",
       "s3://b/nightly/a.tar holds a different size than the archive after the upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::WriteTestFile(dir / "a.tar", "hello world");
    const std::string sha = testing::FileSHA256(dir / "a.tar");
    HTTPFixture server;
    server.Handle("PUT", "/b/nightly/a.tar", [](const auto&) {
      return s3Answer(200, {{"ETag", "\"e1\""}});
    });
    // The handler captures the case by reference, which holds because the server lives only for
    // this turn of the loop.
    server.Handle("HEAD", "/b/nightly/a.tar", [&](const auto&) {
      return s3Answer(200, {{"Content-Length", c.storedLength}, {"ETag", "\"e1\""}});
    });
    // No region anywhere: neither the target, the environment nor a shared file names one.
    AWSEnv env("AKIATEST", "test-secret");
    ScopedEnv fromEnv("AWS_ENDPOINT_URL_S3",
                      c.endpointFromEnv ? std::optional(server.URL()) : std::nullopt);
    S3Target target{.Bucket = "b", .Prefix = "nightly/"};
    if (!c.endpointFromEnv) target.Endpoint = server.URL();

    auto url = Upload(Context::Background(), dir / "a.tar", sha, target);
    if (c.error.empty()) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, "s3://b/nightly/a.tar");
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.error);
    }
    auto reqs = server.Requests();
    // The HEAD is expected in the failing cases too, as a wrong size shows only after the PUT has
    // succeeded. This is an ASSERT because reqs[0] is read next.
    ASSERT_EQ(requestLines(server),
              (std::vector<std::string>{"PUT /b/nightly/a.tar", "HEAD /b/nightly/a.tar"}));
    const auto& put = reqs[0];
    EXPECT_EQ(put.body, "hello world");
    EXPECT_EQ(put.Header("Content-Length"), "11");
    EXPECT_EQ(put.Header("Content-Type"), "application/x-tar");
    EXPECT_EQ(put.Header("x-amz-meta-sha256"), sha);
    // The hash handed to Upload serves twice: as metadata kept with the object, and as the body
    // hash that the signature covers.
    EXPECT_EQ(put.Header("x-amz-content-sha256"), sha);
    // The host is the bare server address, without the bucket in front: with a custom endpoint the
    // bucket goes in the path, as the request lines above show.
    EXPECT_EQ(put.Header("Host"), server.Address());
    auto auth = put.Header("Authorization").value_or("");
    EXPECT_THAT(auth, StartsWith("AWS4-HMAC-SHA256 Credential=AKIATEST/"));
    // Nothing in the set-up names a region, so this one comes from the fallback in
    // S3Target::client.
    EXPECT_THAT(auth, HasSubstr("/us-east-1/s3/aws4_request, "));
    // The two names stand in the semicolon-separated list of signed headers, so neither the
    // content type nor the hash metadata could change on the way without breaking the signature.
    EXPECT_THAT(auth, HasSubstr("content-type;"));
    EXPECT_THAT(auth, HasSubstr(";x-amz-meta-sha256"));
  }
}

TEST(Upload, FailsBeforeTheStoreOnWhatItCanTell) {
  testutil::TempDir dir;
  // Sparse: no disk space is used.
  auto sparse = [&](const char* name, uint64_t size) {
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Growing the file this way leaves a hole that reads as zeros, which is how an archive of more
    // than 150 GiB fits in a temporary folder.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  // 10,000 parts of 16,777,216 bytes are 167,772,160,000 bytes, the largest size that passes the
  // check in Upload; the one byte more of the next file rounds up to 10,001 parts.
  sparse("max.tar", kMaxParts * kPartSize);
  sparse("over.tar", kMaxParts * kPartSize + 1);
  testutil::WriteTestFile(dir / "small.tar", "x");
  struct Case {
    const char* name;
    bool credentials;
    std::string file;
    std::string error;
    // How many requests the server sees; 0 shows that the failure was found locally, before
    // anything was sent.
    size_t requests;
  } cases[] = {
      {"no credentials", false, "small.tar", "loading AWS credentials: no AWS credentials found",
       0},
      {"a missing archive", true, "none.tar",
       "stat " + (dir / "none.tar").string() + ": No such file or directory", 0},
      {"more than 10000 parts", true, "over.tar",
       "uploading to s3://b/over.tar: the archive needs more than 10000 parts of 16 MiB", 0},
      {"exactly 10000 parts go to the store", true, "max.tar",
       "uploading to s3://b/max.tar: CreateMultipartUpload: HTTP 403 AccessDenied: no", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    // The refusal stops the case of exactly 10,000 parts at CreateMultipartUpload. multipart opens
    // the file only after that call, so the huge file is never read.
    server.Handle("", "/", [](const auto&) {
      return s3Answer(403, {{"Content-Type", "application/xml"}},
                      "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    });
    AWSEnv env(c.credentials ? std::optional<std::string>("AKIATEST") : std::nullopt,
               c.credentials ? std::optional<std::string>("test-secret") : std::nullopt);
    // No case gets as far as sending the archive's bytes, so the hash need not be that of the
    // file.
    auto url = Upload(Context::Background(), dir / c.file, std::string(64, '0'),
                      {.Bucket = "b", .Endpoint = server.URL()});
    ASSERT_FALSE(url);
    EXPECT_THAT(url.error().message(), StartsWith(c.error));
    EXPECT_EQ(server.RequestCount(), c.requests);
  }
}

// Calls multipart directly instead of through Upload, so files well below kSinglePutLimit go in
// parts too, and two parts are enough to check their order and limits.
TEST(Multipart, SendsPartsInOrderAndAbortsOnFailure) {
  // The upload id given here must come back in the query of each later request that belongs to the
  // upload.
  const std::string created =
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k/a.tar</Key>"
      "<UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
  const std::string internalError =
      "<Error><Code>InternalError</Code><Message>boom</Message><RequestId>r-2</RequestId></Error>";
  const std::string completeOK =
      "<CompleteMultipartUploadResult><ETag>\"all-2\"</ETag></CompleteMultipartUploadResult>";
  const std::string completeFailed =
      "<Error><Code>InvalidPart</Code><Message>one part is missing</Message></Error>";
  struct Case {
    const char* name;
    uint64_t size;
    int failingPart;           // 0: none
    // S3 can answer a completion with status 200 and still report an error in the body, so the
    // body and not the status makes the difference between the cases.
    std::string completeBody;  // answered with 200
    std::vector<std::string> requests;
    std::string error;
  } cases[] = {
      {"a whole multiple ends without an empty part",
       2 * kPartSize,
       0,
       completeOK,
       {"POST /b/k/a.tar?uploads=", "PUT /b/k/a.tar?partNumber=1&uploadId=up-1",
        "PUT /b/k/a.tar?partNumber=2&uploadId=up-1", "POST /b/k/a.tar?uploadId=up-1"},
       ""},
      {"a failing part is tried three times, then the upload is aborted",
       kPartSize + 1,
       2,
       completeOK,
       {"POST /b/k/a.tar?uploads=", "PUT /b/k/a.tar?partNumber=1&uploadId=up-1",
        "PUT /b/k/a.tar?partNumber=2&uploadId=up-1", "PUT /b/k/a.tar?partNumber=2&uploadId=up-1",
        "PUT /b/k/a.tar?partNumber=2&uploadId=up-1", "DELETE /b/k/a.tar?uploadId=up-1"},
       "part 2: UploadPart: HTTP 500 InternalError: boom (request r-2)"},
      {"a refused completion is aborted too, once the object is found missing",
       kPartSize - 1,
       0,
       completeFailed,
       {"POST /b/k/a.tar?uploads=", "PUT /b/k/a.tar?partNumber=1&uploadId=up-1",
        "POST /b/k/a.tar?uploadId=up-1", "HEAD /b/k/a.tar", "DELETE /b/k/a.tar?uploadId=up-1"},
       "CompleteMultipartUpload: HTTP 200 InvalidPart: one part is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    writeArchive(dir / "a.tar", c.size);
    HTTPFixture server;
    server.Handle("POST", "/b/k/a.tar", [&](const HTTPFixture::Request& r) {
      // Creating and completing an upload are both a POST to the object's path; only the query
      // tells them apart, "uploads=" for the first and "uploadId=" for the second.
      if (r.query == "uploads=") return s3Answer(200, {}, created);
      return s3Answer(200, {}, c.completeBody);
    });
    server.Handle("PUT", "/b/k/a.tar", [&](const HTTPFixture::Request& r) {
      std::string n = queryValue(r, "partNumber");
      // Parts are numbered from 1, so a failingPart of 0 matches none. The failure depends on the
      // number alone, so each new try of that part fails as well.
      if (n == std::to_string(c.failingPart)) return s3Answer(500, {}, internalError);
      // Each part gets an ETag with its own number, so that the completion's body shows whether
      // ETags and part numbers were paired rightly.
      return s3Answer(200, {{"ETag", "\"p" + n + "\""}});
    });
    server.Handle("DELETE", "/b/k/a.tar", [](const auto&) { return s3Answer(204, {}); });
    base::FakeClock clock;
    auto client = aws::Client::New(
        {.Region = "eu-west-1",
         .Credentials = aws::StaticCredentials("AKIATEST", secrets::Secret("test-secret")),
         .clock = &clock},
        "s3", server.URL());
    ASSERT_TRUE(client) << client.error().message();

    // multipart passes the metadata on as it stands and does not compare it with the file, so any
    // short text will do for the hash.
    auto r = multipart(Context::Background(), *client, "k/a.tar", dir / "a.tar",
                       {{"sha256", "abc"}}, {.Bucket = "b"});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(requestLines(server), c.requests);

    const std::string data = testutil::ReadTestFile(dir / "a.tar");
    std::string complete;
    for (const auto& req : server.Requests()) {
      if (req.method == "POST" && req.query == "uploads=") {
        // The type and the metadata belong to the finished object, and S3 takes them when the
        // upload is created.
        EXPECT_EQ(req.Header("Content-Type"), "application/x-tar");
        EXPECT_EQ(req.Header("x-amz-meta-sha256"), "abc");
      } else if (req.method == "PUT") {
        // Part n holds the file's bytes from (n-1) parts on, and is signed by their hash.
        uint64_t n = std::stoull(queryValue(req, "partNumber"));
        // substr stops at the end of the data: for a file of kPartSize + 1 bytes, part 2 starts at
        // 16,777,216 and holds the single byte left.
        std::string want = data.substr((n - 1) * kPartSize, kPartSize);
        EXPECT_EQ(req.Header("Content-Length"), std::to_string(want.size()));
        EXPECT_EQ(req.Header("x-amz-content-sha256"), base::SHA256Hex(want));
        EXPECT_TRUE(req.body == want) << "part " << n << " carries other bytes";
        // Header gives an empty optional for a header that was not sent; the metadata must not be
        // repeated on the parts.
        EXPECT_FALSE(req.Header("x-amz-meta-sha256"));
      } else if (req.method == "POST") {
        complete = req.body;
      }
    }
    // When a part fails no completion is sent, so there is no body to compare.
    if (c.failingPart == 0) {
      std::string parts;
      // The rounded-up part count: 2 * kPartSize bytes give 2, and kPartSize - 1 bytes give 1.
      for (uint64_t n = 1; n <= (c.size + kPartSize - 1) / kPartSize; ++n) {
        parts += "<Part><ETag>\"p" + std::to_string(n) + "\"</ETag><PartNumber>" +
                 std::to_string(n) + "</PartNumber></Part>";
      }
      // Compared as exact text, which fixes the ascending order of the parts and shows that the
      // quotes around each ETag are kept.
      EXPECT_EQ(complete,
                "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                    parts + "</CompleteMultipartUpload>");
    }
  }
}

// A completion that fails, as one does when its answer is lost (cut off, then retried after the
// store had completed it), is checked with HeadObject before it is called failed.
TEST(Multipart, AFailedCompletionIsCheckedBeforeItCountsAsFailed) {
  const std::string created =
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k/a.tar</Key>"
      "<UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
  const std::string internalError =
      "<Error><Code>InternalError</Code><Message>boom</Message></Error>";
  // Two parts: a full one of 16,777,216 bytes and one of 5.
  const uint64_t size = kPartSize + 5;
  const std::vector<std::string> tried = {"POST /b/k/a.tar?uploads=",
                                          "PUT /b/k/a.tar?partNumber=1&uploadId=up-1",
                                          "PUT /b/k/a.tar?partNumber=2&uploadId=up-1",
                                          "POST /b/k/a.tar?uploadId=up-1",
                                          "POST /b/k/a.tar?uploadId=up-1",
                                          "POST /b/k/a.tar?uploadId=up-1",
                                          "HEAD /b/k/a.tar"};
  struct Case {
    const char* name;
    int headStatus;
    std::string headSize, headSHA;
    bool aborted;
  } cases[] = {
      {"the object is whole: uploaded", 200, std::to_string(size), "abc", false},
      {"another object", 200, std::to_string(size), "other", true},
      {"a shorter one", 200, std::to_string(size - 1), "abc", true},
      {"no object", 404, "0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    writeArchive(dir / "a.tar", size);
    HTTPFixture server;
    server.Handle("POST", "/b/k/a.tar", [&](const HTTPFixture::Request& r) {
      if (r.query == "uploads=") return s3Answer(200, {}, created);
      // Only the creation succeeds; each completion, however often it is tried, gets this error.
      return s3Answer(500, {}, internalError);
    });
    server.Handle("PUT", "/b/k/a.tar", [&](const HTTPFixture::Request& r) {
      return s3Answer(200, {{"ETag", "\"p" + queryValue(r, "partNumber") + "\""}});
    });
    server.Handle("HEAD", "/b/k/a.tar", [&](const auto&) {
      HTTPFixture::Fields headers = {{"Content-Length", c.headSize}};
      // An empty headSHA leaves the header out altogether instead of sending it with no value.
      if (!c.headSHA.empty()) headers.push_back({"x-amz-meta-sha256", c.headSHA});
      return s3Answer(c.headStatus, headers);
    });
    server.Handle("DELETE", "/b/k/a.tar", [](const auto&) { return s3Answer(204, {}); });
    base::FakeClock clock;
    auto client = aws::Client::New(
        {.Region = "eu-west-1",
         .Credentials = aws::StaticCredentials("AKIATEST", secrets::Secret("test-secret")),
         .clock = &clock},
        "s3", server.URL());
    ASSERT_TRUE(client) << client.error().message();
    auto r = multipart(Context::Background(), *client, "k/a.tar", dir / "a.tar",
                       {{"sha256", "abc"}}, {.Bucket = "b"});
    // A copy, so that the DELETE added for one case does not stay in the list for the next.
    std::vector<std::string> want = tried;
    if (c.aborted) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "CompleteMultipartUpload: HTTP 500 InternalError: boom");
      want.push_back("DELETE /b/k/a.tar?uploadId=up-1");
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(requestLines(server), want);
  }

  // The completion waits for the store as long as a large object needs.
  EXPECT_EQ(completeStall(1), std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(completeStall(kMaxParts), std::chrono::minutes(5) + std::chrono::seconds(10000));
}

// moto's S3, checking every signature.
class MotoS3 {
 public:
  MotoS3(const testutil::MotoServer& moto, std::string secret = "")
      : client_(*aws::Client::New(
            {.Region = "us-east-1",
             .Credentials = aws::StaticCredentials(
                 moto.AccessKeyID(),
                 secrets::Secret(secret.empty() ? moto.SecretAccessKey() : secret))},
            "s3", moto.URL())) {}

  // Runs on the background context, so cancelling the upload under test does not stop these looks
  // at the store.
  Result<aws::RESTResponse> Call(aws::RESTCall call) const {
    return client_.REST(Context::Background(), call);
  }
  // The parts that the store holds of an upload in progress.
  int Parts(const std::string& bucket, const std::string& key, const std::string& upload) const {
    // upload is the text that Uploads returns, and the id is cut from its first line: in "big.tar
    // abc" and a line break, the space is at 7 and the break at 11, so 11 - 7 - 1 = 3 characters
    // from 8 on give "abc".
    auto r =
        Call({.Operation = "ListParts",
              .Bucket = bucket,
              .Key = key,
              .Query = {{"uploadId", upload.substr(upload.find(' ') + 1,
                                                   upload.find('\n') - upload.find(' ') - 1)}}});
    // A listing that fails counts as no parts, so the watcher that polls this simply asks again.
    if (!r) return 0;
    pugi::xml_document doc;
    if (!doc.load_buffer(r->Body.data(), r->Body.size())) return 0;
    auto parts = doc.document_element().children("Part");
    return static_cast<int>(std::distance(parts.begin(), parts.end()));
  }
  // The uploads in progress in bucket, as ListMultipartUploads lists them: "KEY ID" lines.
  std::string Uploads(const std::string& bucket) const {
    auto r =
        Call({.Operation = "ListMultipartUploads", .Bucket = bucket, .Query = {{"uploads", ""}}});
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string does not allow.
    EXPECT_TRUE(r) << r.error().message();
    std::string out;
    pugi::xml_document doc;
    if (r && doc.load_buffer(r->Body.data(), r->Body.size())) {
      for (auto u : doc.document_element().children("Upload")) {
        // One line for each upload, so an empty result means that none is in progress; the tests
        // below end on that check.
        out += std::string(u.child_value("Key")) + " " + u.child_value("UploadId") + "\n";
      }
    }
    return out;
  }

 private:
  aws::Client client_;
};

TEST(UploadMoto, StoresArchivesOfEverySize) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  MotoS3 s3(*moto);
  auto made = s3.Call({.Operation = "CreateBucket", .Method = "PUT", .Bucket = "exports"});
  ASSERT_TRUE(made) << made.error().message();
  // Upload takes its credentials from the environment, unlike s3, which was given them directly.
  AWSEnv env(moto->AccessKeyID(), moto->SecretAccessKey());

  struct Case {
    const char* name;
    uint64_t size;
    std::string prefix;
    int parts;  // 0: one PutObject
  } cases[] = {
      {"a small archive under a prefix", 1000, "nightly/box-1/", 0},
      {"exactly 64 MiB in one request", kSinglePutLimit, "", 0},
      {"one byte more in five parts", kSinglePutLimit + 1, "", 5},
      {"a multiple of 16 MiB without an empty part", 5 * kPartSize, "big/", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const auto path = dir / "zarnu-export-1.tar";
    writeArchive(path, c.size);
    const std::string sha = testing::FileSHA256(path);
    S3Target target{.Bucket = "exports", .Prefix = c.prefix, .Endpoint = moto->URL()};

    auto url = Upload(Context::Background(), path, sha, target);
    ASSERT_TRUE(url) << url.error().message() << "\n" << moto->Log();
    const std::string key = c.prefix + "zarnu-export-1.tar";
    EXPECT_EQ(*url, "s3://exports/" + key);

    // Asks the store again through the test's own client, so the check does not lean on the HEAD
    // that Upload makes itself, and covers the type and the metadata, which Upload does not
    // compare.
    auto head =
        s3.Call({.Operation = "HeadObject", .Method = "HEAD", .Bucket = "exports", .Key = key});
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->Headers.Get("Content-Length"), std::to_string(c.size));
    EXPECT_EQ(head->Headers.Get("Content-Type"), "application/x-tar");
    EXPECT_EQ(head->Headers.Get("x-amz-meta-sha256"), sha);
    // A multipart object's ETag ends in the number of its parts.
    const std::string etag = head->Headers.Get("ETag").value_or("");
    // The ETag of an object stored by one PUT has no dash, which shows that 64 MiB exactly still
    // took the single request.
    if (c.parts == 0) {
      EXPECT_EQ(etag.find('-'), std::string::npos) << etag;
    } else {
      // The number stands just before the closing quote. For 67,108,865 bytes it is 5: four full
      // parts and one of a single byte.
      EXPECT_THAT(etag, ::testing::EndsWith("-" + std::to_string(c.parts) + "\"")) << etag;
    }
  }
  EXPECT_EQ(s3.Uploads("exports"), "");
}

TEST(UploadMoto, RefusalsAndCancellationLeaveNothing) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  MotoS3 s3(*moto);
  auto made = s3.Call({.Operation = "CreateBucket", .Method = "PUT", .Bucket = "exports"});
  ASSERT_TRUE(made) << made.error().message();
  testutil::TempDir dir;
  writeArchive(dir / "small.tar", 4096);
  // One byte over the limit, so this file goes through multipart while the small one takes the
  // single PUT; each refusal below is seen on both routes.
  writeArchive(dir / "big.tar", kSinglePutLimit + 1);
  const S3Target target{.Bucket = "exports", .Endpoint = moto->URL()};

  {
    SCOPED_TRACE("a wrong secret");
    AWSEnv env(moto->AccessKeyID(), "not-the-secret");
    for (const char* name : {"small.tar", "big.tar"}) {
      auto url = Upload(Context::Background(), dir / name, testing::FileSHA256(dir / name), target);
      ASSERT_FALSE(url);
      EXPECT_EQ(aws::ErrorCode(url.error()), "SignatureDoesNotMatch") << url.error().message();
      EXPECT_THAT(url.error().message(),
                  StartsWith(fmt::format("uploading to s3://exports/{}: ", name)));
      EXPECT_THAT(url.error().message(), HasSubstr(" HTTP 403 SignatureDoesNotMatch"));
      // Error texts end up in logs and on screens, so the secret must not appear in them.
      EXPECT_FALSE(base::Contains(url.error().message(), "not-the-secret"));
    }
  }
  {
    SCOPED_TRACE("a context cancelled during a part");
    AWSEnv env(moto->AccessKeyID(), moto->SecretAccessKey());
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Shared between two threads, hence atomic: the test sets finished for the watcher, and the
    // watcher sets cancelled for the test.
    std::atomic<bool> finished = false, cancelled = false;
    // Cancels once the store holds the first part, while the second is on its way (a cancel
    // during CreateMultipartUpload would leave the store an upload whose id never came back).
    std::thread watcher([&, cancel = cancel] {
      // If Upload returns before a part was seen, finished ends the loop; otherwise the join below
      // would wait for ever.
      while (!finished) {
        std::string upload = s3.Uploads("exports");
        if (!upload.empty() && s3.Parts("exports", "big.tar", upload) > 0) {
          cancel();
          cancelled = true;
          return;
        }
        // Short enough to catch the upload between its first part and its last, without asking the
        // store in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto url = Upload(ctx, dir / "big.tar", testing::FileSHA256(dir / "big.tar"), target);
    finished = true;
    // Must come before the assertions: an ASSERT that left the block with the thread still
    // joinable would end the whole process through std::terminate.
    watcher.join();
    // Tells a run where the cancel came too late from one where Upload ignored it.
    ASSERT_TRUE(cancelled) << "the upload ended before the watcher saw it";
    ASSERT_FALSE(url);
    // The cause must still be found under the two layers of text, "uploading to" from Upload and
    // "part N" from multipart.
    EXPECT_TRUE(url.error().Is(base::ErrCanceled)) << url.error().message();
    // The part's number is left open, because the cancel may strike during any part after the
    // first.
    EXPECT_THAT(url.error().message(), StartsWith("uploading to s3://exports/big.tar: part "));
  }
  // With the wrong secret no upload was ever created; the cancelled one is aborted by
  // pendingUpload on the background context before Upload returns, so there is no need to wait
  // here.
  EXPECT_EQ(s3.Uploads("exports"), "");
  // The list of uploads shows only unfinished ones, so the objects are listed as well; an answer
  // without a Contents element means an empty bucket.
  auto list =
      s3.Call({.Operation = "ListObjectsV2", .Bucket = "exports", .Query = {{"list-type", "2"}}});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(list->Body, ::testing::Not(HasSubstr("<Contents>"))) << list->Body;
}

}  // namespace
}  // namespace zarnu::export_
