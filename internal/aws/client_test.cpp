// The service client against the HTTP fixture, for what moto never answers: the standard
// retries, a cancelled context, a server that is not listening yet, each protocol's error body,
// a file body sent again on a retry, and where a bucket goes in the address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/aws/aws.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::aws {
namespace {

using testutil::HTTPFixture;
using Json = nlohmann::json;

const TimePoint kMarch14{std::chrono::seconds(1773446400)};  // 2026-03-14T00:00:00Z

// Fixed keys and region make the signed scope predictable, and no test here depends on the
// credentials of the machine. The clock is passed as a plain pointer, so each test keeps it alive
// for as long as the client.
Config testConfig(base::Clock* clock) {
  return Config{.Region = "eu-west-1",
                .Credentials = StaticCredentials("AKIATEST", secrets::Secret("test-secret")),
                .clock = clock};
}

// An empty url leaves the choice of address to the client, which the bucket test at the end relies
// on.
Client mustClient(const Config& cfg, std::string_view service, const std::string& url) {
  auto c = Client::New(cfg, service, url);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

HTTPFixture::Response xml(int status, std::string body) {
  HTTPFixture::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/xml"}};
  r.body = std::move(body);
  return r;
}

// Message and request ID are constant, so an expected error text differs from case to case just in
// status and code, and ends in "it went wrong (request req-1)".
HTTPFixture::Response queryError(int status, const std::string& code) {
  return xml(status, "<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
                         "</Code><Message>it went wrong</Message></Error>"
                         "<RequestId>req-1</RequestId></ErrorResponse>");
}

// The lookup in the retry test asks for "Account" alone, so Query has to hand back a document
// already inside GetCallerIdentityResult.
const char* kIdentity =
    "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
    "<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/ops</Arn>"
    "<UserId>AIDA</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
    "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></GetCallerIdentityResponse>";

// Each case queues its answers and then counts the requests that arrived. The 200 left over behind
// the 400 and behind the third 500 is bait: one attempt too many would turn the expected error
// into a success.
TEST(Client, RetriesAsTheStandardModeDoes) {
  HTTPFixture::Response hangUp;
  hangUp.hang_up = true;
  struct Case {
    std::string name;
    std::vector<HTTPFixture::Response> answers;
    // Attempts in all, the first one included. It also sets the limit on the back-off below: 1
    // attempt allows no wait, 2 allow less than 1 s, 3 allow less than 1 + 2 = 3 s. The formula
    // gives (1 << 2) - 1 = 3 for the last, and the extra nanosecond lets a total of exactly 0 pass
    // the strict comparison.
    size_t requests;
    std::string error;  // "" for success
  } cases[] = {
      {"503 then 200", {queryError(503, "ServiceUnavailable"), xml(200, kIdentity)}, 2, ""},
      {"throttled then 200", {queryError(400, "Throttling"), xml(200, kIdentity)}, 2, ""},
      {"a dropped connection then 200", {hangUp, xml(200, kIdentity)}, 2, ""},
      {"a 400 once",
       {queryError(400, "InvalidParameterValue"), xml(200, kIdentity)},
       1,
       "GetCallerIdentity: HTTP 400 InvalidParameterValue: it went wrong (request req-1)"},
      {"500 three times",
       {queryError(500, "InternalFailure"), queryError(500, "InternalFailure"),
        queryError(500, "InternalFailure"), xml(200, kIdentity)},
       3,
       "GetCallerIdentity: HTTP 500 InternalFailure: it went wrong (request req-1)"},
  };
  // Server and clock are made afresh for each case, so neither the request count nor the time
  // slept carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    for (const auto& a : c.answers) server.Enqueue(a);
    // The clock starts exactly at midnight and the waits add up to less than 3 s, so the dates
    // signed run from 000000 to 000002. That is why the date check below leaves out the last digit
    // of the seconds.
    base::FakeClock clock(kMarch14);
    auto sts = mustClient(testConfig(&clock), "sts", server.URL());
    auto r = sts.Query(Context::Background(), "GetCallerIdentity", "2011-06-15", {});
    // Checked ahead of the ASSERT lines, which leave the test on failure, so a wrong number of
    // attempts is reported too.
    EXPECT_EQ(server.RequestCount(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Text("Account"), "123456789012");
      // A path that is not in the answer reads as empty text and is no error.
      EXPECT_EQ(r->Text("Nothing/Here"), "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // A random wait below 1 s, then below 2 s.
    EXPECT_LT(clock.Slept(),
              std::chrono::seconds((1 << (c.requests - 1)) - 1) + std::chrono::nanoseconds(1));
    for (const auto& req : server.Requests()) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, "Action=GetCallerIdentity&Version=2011-06-15");
      // Signed anew at each attempt, on the clock that the back-off moved.
      EXPECT_TRUE(req.Header("X-Amz-Date").value_or("").starts_with("20260314T00000"));
      // The comparison ends at "Signature=": scope and signed headers are fixed, while the
      // signature itself depends on the moment of signing.
      auto auth = req.Header("Authorization").value_or("");
      EXPECT_TRUE(auth.starts_with(
          "AWS4-HMAC-SHA256 Credential=AKIATEST/20260314/eu-west-1/sts/aws4_request, "
          "SignedHeaders=content-type;host;x-amz-date, Signature="))
          << auth;
    }
  }
}

// Three 503 answers wait in the queue, so a client that went on after the cancellation would show
// up as a second request.
TEST(Client, StopsRetryingOnceTheContextIsDone) {
  // A clock that cancels the context in the first back-off.
  struct CancelInSleep : base::FakeClock {
    std::function<void()> cancel;
    // The context is cancelled before the base clock is asked to wait. This places the
    // cancellation inside the back-off, after the first answer and before a second request.
    Result<void> Sleep(const Context& ctx, Duration d) override {
      cancel();
      return base::FakeClock::Sleep(ctx, d);
    }
  } clock;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Must be set before the client first sleeps, since calling an empty std::function throws.
  clock.cancel = cancel;
  HTTPFixture server;
  for (int i = 0; i < 3; ++i) server.Enqueue(queryError(503, "ServiceUnavailable"));
  auto sts = mustClient(testConfig(&clock), "sts", server.URL());
  auto r = sts.Query(ctx, "GetCallerIdentity", "2011-06-15", {});
  ASSERT_FALSE(r);
  // The cancellation has to stay recognisable by Is, while the text also keeps the last failure,
  // the 503, in its parentheses.
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(),
            "GetCallerIdentity: context canceled (after GetCallerIdentity: HTTP 503 "
            "ServiceUnavailable: it went wrong (request req-1))");
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A clock whose first sleep opens a listener on port, which answers one request.
class ListenOnFirstSleep : public base::FakeClock {
 public:
  // Nothing is bound here, so a connection made before the first sleep finds no listener of this
  // class.
  ListenOnFirstSleep(int port, std::string answer)
      : base::FakeClock(kMarch14), port_(port), answer_(std::move(answer)) {}
  // The thread may still be using fd_ in accept, so it is joined before the descriptor is closed.
  // Destroying a std::thread that is still joinable would end the process.
  ~ListenOnFirstSleep() override {
    Join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The test calls this and the destructor calls it again; the second call finds nothing to join.
  // Joining also orders the thread's writes to request before the caller's reads.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // fd_ is negative just until the first sleep, so a later sleep does not bind the port again. The
  // listener is open before the wait returns, and the next attempt can connect.
  Result<void> Sleep(const Context& ctx, Duration d) override {
    if (fd_ < 0) listen();
    return base::FakeClock::Sleep(ctx, d);
  }
  std::string request;  // what arrived, once the thread is done

 private:
  // Kept apart from Sleep because the ASSERT macros return without a value and so need a void
  // function.
  void listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    // Port and address go into the structure in network byte order, and loopback keeps the
    // listener off other interfaces.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 4), 0);
    // Started once the socket already listens. A client that connects before accept runs waits in
    // the backlog instead of being refused.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The request can arrive in pieces, so the loop reads until the blank line and then until
      // the whole body is there. With the 17-byte body {"QueueName":"q"} it ends at end + 4 + 17
      // bytes, the 4 being the blank line's "\r\n\r\n".
      for (;;) {
        ssize_t k = ::read(c, buf, sizeof buf);
        if (k <= 0) break;
        request.append(buf, static_cast<size_t>(k));
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = request.find("Content-Length: ");
        // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after
        // the digits. Without the header the body counts as empty.
        size_t length = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
        if (request.size() >= end + 4 + length) break;
      }
      // The thread serves a single connection, so the answer announces the close that follows it.
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(answer_.size()) + "\r\n\r\n" + answer_;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    });
  }
  int port_;
  std::string answer_;
  // Negative until listen has run; Sleep and the destructor both go by this.
  int fd_ = -1;
  std::thread thread_;
};

// The first attempt is refused because the port has no listener, the back-off opens one, and the
// second attempt gets the answer. Going through the clock avoids a race between the client and a
// server started on a timer.
TEST(Client, RetriesARefusedConnectionUntilTheServerListens) {
  auto port = testutil::FreePort();
  ASSERT_TRUE(port);
  ListenOnFirstSleep clock(*port, R"({"QueueUrl":"http://127.0.0.1/123/q"})");
  auto sqs = mustClient(testConfig(&clock), "sqs", "http://127.0.0.1:" + std::to_string(*port));
  auto r = sqs.JSON(Context::Background(),
                    {.Body = {{"QueueName", "q"}}, .Target = "AmazonSQS.GetQueueUrl"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["QueueUrl"], "http://127.0.0.1/123/q");
  // A wait above zero shows that the first attempt did fail, and the limit of 1 s is that of the
  // first back-off.
  EXPECT_GT(clock.Slept(), Duration(0));
  EXPECT_LT(clock.Slept(), std::chrono::seconds(1));
  // request belongs to the thread until it has ended, so the join comes before the reads.
  clock.Join();
  EXPECT_TRUE(clock.request.starts_with("POST / HTTP/1.1\r\n")) << clock.request;
  EXPECT_TRUE(base::Contains(clock.request, "X-Amz-Target: AmazonSQS.GetQueueUrl\r\n"));
  EXPECT_TRUE(base::Contains(clock.request, "Content-Type: application/x-amz-json-1.0\r\n"));
  // Matching the end of the request pins the body exactly: compact JSON, with nothing after it.
  EXPECT_TRUE(clock.request.ends_with("\r\n\r\n{\"QueueName\":\"q\"}")) << clock.request;
}

TEST(Client, ReadsTheErrorOfEveryProtocol) {
  // The extra headers are added to those the fixture sets for JSON.
  auto json = [](int status, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body) {
    HTTPFixture::Response r = HTTPFixture::Response::JSON(status, std::move(body));
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return r;
  };
  struct Case {
    std::string name, service;
    HTTPFixture::Response answer;
    // JSON, REST and Query return different results. Each call reduces its own to success or
    // error, so one loop can run them all.
    std::function<Result<void>(const Client&)> call;
    // The code is expected bare, without a namespace in front or an address behind it.
    std::string code, error;
    // More than one just where the error counts as worth a retry.
    size_t requests = 1;
  } cases[] = {
      {"REST-JSON by X-Amzn-ErrorType", "sesv2",
       json(404,
            {{"X-Amzn-ErrorType", "NotFoundException:http://internal.amazon.com/coral/"},
             {"x-amzn-RequestId", "rid-1"}},
            R"({"message":"Email identity mail.example.com does not exist."})"),
       [](const Client& c) -> Result<void> {
         auto r = c.JSON(Context::Background(), {.Operation = "GetEmailIdentity",
                                                 .Path = "/v2/email/identities/mail.example.com"});
         if (!r) return r.error();
         return Ok();
       },
       "NotFoundException",
       "GetEmailIdentity: HTTP 404 NotFoundException: Email identity mail.example.com does not "
       "exist. (request rid-1)"},
      {"REST-JSON by __type", "lambda",
       json(404, {},
            R"({"__type":"com.amazonaws.lambda#ResourceNotFoundException",)"
            R"("Message":"Function not found: zarnu-ses-x"})"),
       [](const Client& c) -> Result<void> {
         // The code is what follows the "#" of __type. "Message" is accepted with a capital letter
         // as well, and without a request ID the text ends after the message.
         auto r = c.JSON(Context::Background(),
                         {.Operation = "GetFunction", .Path = "/2015-03-31/functions/zarnu-ses-x"});
         if (!r) return r.error();
         return Ok();
       },
       "ResourceNotFoundException",
       "GetFunction: HTTP 404 ResourceNotFoundException: Function not found: zarnu-ses-x"},
      {"JSON 1.0 by __type", "sqs",
       json(400, {}, R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"gone"})"),
       [](const Client& c) -> Result<void> {
         // No Operation is given, so the error takes its name from the part of Target after the
         // dot, "GetQueueUrl".
         auto r = c.JSON(Context::Background(), {.Target = "AmazonSQS.GetQueueUrl"});
         if (!r) return r.error();
         return Ok();
       },
       "QueueDoesNotExist", "GetQueueUrl: HTTP 400 QueueDoesNotExist: gone"},
      {"S3 <Error>", "s3",
       xml(404,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code>"
           "<Message>The specified bucket does not exist</Message>"
           "<BucketName>drive</BucketName><RequestId>s3-rid</RequestId></Error>"),
       [](const Client& c) -> Result<void> {
         // S3 puts Error at the root, where the query protocol wraps it in ErrorResponse, and its
         // request ID stands in the body.
         auto r = c.REST(
             Context::Background(),
             {.Operation = "ListObjectsV2", .Bucket = "drive", .Query = {{"list-type", "2"}}});
         if (!r) return r.error();
         return Ok();
       },
       "NoSuchBucket",
       "ListObjectsV2: HTTP 404 NoSuchBucket: The specified bucket does not exist (request "
       "s3-rid)"},
      {"a bare 404", "s3", HTTPFixture::Response::Text(404, ""),
       [](const Client& c) -> Result<void> {
         // An answer to HEAD has no body, so the status alone has to yield the code "NotFound",
         // and no message follows it.
         auto r =
             c.REST(Context::Background(),
                    {.Operation = "HeadObject", .Method = "HEAD", .Bucket = "drive", .Key = "a"});
         if (!r) return r.error();
         return Ok();
       },
       "NotFound", "HeadObject: HTTP 404 NotFound"},
      {"a 200 holding an S3 error", "s3",
       xml(200, "<Error><Code>InternalError</Code><Message>try again</Message></Error>"),
       [](const Client& c) -> Result<void> {
         // S3 can send status 200 before it has finished the upload and report a failure in the
         // body. The client must therefore read the body of a success, and it retries
         // InternalError as it would a 500, which makes three requests.
         auto r = c.REST(Context::Background(), {.Operation = "CompleteMultipartUpload",
                                                 .Method = "POST",
                                                 .Bucket = "drive",
                                                 .Key = "a",
                                                 .Query = {{"uploadId", "u1"}}});
         if (!r) return r.error();
         return Ok();
       },
       "InternalError", "CompleteMultipartUpload: HTTP 200 InternalError: try again", 3},
      {"no format of AWS's", "sts",
       HTTPFixture::Response::Text(403, "\n  Forbidden by proxy\nmore\n"),
       [](const Client& c) -> Result<void> {
         // Text in no known format gives no code. The message is its first line that is not blank,
         // trimmed: "Forbidden by proxy", without "more".
         auto r = c.Query(Context::Background(), "GetCallerIdentity", "2011-06-15", {});
         if (!r) return r.error();
         return Ok();
       },
       "", "GetCallerIdentity: HTTP 403: Forbidden by proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    for (size_t i = 0; i < c.requests; ++i) server.Enqueue(c.answer);
    base::FakeClock clock(kMarch14);
    auto client = mustClient(testConfig(&clock), c.service, server.URL());
    auto r = c.call(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorCode(r.error()), c.code);
    EXPECT_EQ(r.error().message(), c.error);
    // Callers add context to errors, so the APIError must be found beneath a wrapping too.
    const APIError* e = Errorf("wrapped: {}", r.error()).Find<APIError>();
    ASSERT_NE(e, nullptr);
    // The status is kept as it was sent, which is 200 for the S3 error inside a success.
    EXPECT_EQ(e->Status, c.answer.status);
    EXPECT_EQ(server.RequestCount(), c.requests);
  }
  EXPECT_EQ(ErrorCode(Error("no API error")), "");
}

// The 503 arrives for an upload whose body has already been read once. The retry must start again
// from the first byte; going on from the end of the file would send an empty body.
TEST(Client, StreamsAFileBodyAgainOnARetry) {
  testutil::TempDir dir;
  const std::string data(200000, 'x');
  testutil::WriteTestFile(dir / "export.tar", data);
  // The hash is handed in beforehand because it is sent and signed in the headers, which go out
  // ahead of the body.
  auto body = FileBody(dir / "export.tar", base::SHA256Hex(data));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->Length, data.size());

  HTTPFixture server;
  server.Enqueue(xml(503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>"));
  server.Enqueue(HTTPFixture::Response::Text(200, ""));
  base::FakeClock clock(kMarch14);
  auto s3 = mustClient(testConfig(&clock), "s3", server.URL());
  http::Headers headers;
  headers.Set("Content-Type", "application/x-tar");
  // Compared below as plain text: the test shows that the caller's header is passed on and signed,
  // not that it fits the data.
  headers.Set("Content-MD5", "XUFAKrxLKna5cZ2REBfFkg==");
  auto r = s3.REST(Context::Background(), {.Operation = "PutObject",
                                           .Method = "PUT",
                                           .Bucket = "drive",
                                           .Key = "exports/my file+v1.tar",
                                           .Headers = headers,
                                           .Stream = *body});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "PUT");
    // The fixture is not AWS, so the bucket stays in the path. The space becomes %20 and the plus
    // %2B, while the slash inside the key remains a separator.
    EXPECT_EQ(req.target, "/drive/exports/my%20file%2Bv1.tar");
    // Compared inside EXPECT_TRUE so that a failure prints the length and not 200000 characters.
    EXPECT_TRUE(req.body == data) << "a body of " << req.body.size() << " bytes";
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(req.Header("X-Amz-Content-Sha256"), base::SHA256Hex(data));
    EXPECT_EQ(req.Header("Content-MD5"), "XUFAKrxLKna5cZ2REBfFkg==");
    EXPECT_TRUE(base::Contains(req.Header("Authorization").value_or(""),
                               "/eu-west-1/s3/aws4_request, SignedHeaders=content-md5;content-type;"
                               "host;x-amz-content-sha256;x-amz-date, Signature="));
  }
}

// With the loopback limit set, the request is refused and never reaches AWS, but the error still
// names the full address. The test reads the choice of host from that text.
TEST(Client, PutsABucketInTheHostOnlyOnAWS) {
  testutil::ScopedEnv loopback("ZARNU_LOOPBACK_ONLY", "1");
  // An endpoint left in the environment would take the place of the AWS address under test.
  testutil::ScopedEnv all("AWS_ENDPOINT_URL", nullptr);
  testutil::ScopedEnv s3env("AWS_ENDPOINT_URL_S3", nullptr);
  // "drive" can serve as a host label. The dot in "my.bucket" would add a second label, which a
  // wildcard certificate does not cover, and host names ignore the capital in "Upper", so both
  // stay in the path.
  struct Case {
    std::string bucket, url;
  } cases[] = {
      {"drive", "https://drive.s3.eu-west-2.amazonaws.com/a%20b.tar"},
      {"my.bucket", "https://s3.eu-west-2.amazonaws.com/my.bucket/a%20b.tar"},
      {"Upper", "https://s3.eu-west-2.amazonaws.com/Upper/a%20b.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    base::FakeClock clock(kMarch14);
    Config cfg = testConfig(&clock);
    cfg.Region = "eu-west-2";
    auto s3 = mustClient(cfg, "s3", "");
    auto r =
        s3.REST(Context::Background(),
                {.Operation = "PutObject", .Method = "PUT", .Bucket = c.bucket, .Key = "a b.tar"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(http::ErrNotLoopback));
    EXPECT_TRUE(r.error().message().starts_with("PutObject: PUT " + c.url + ": "))
        << r.error().message();
    EXPECT_EQ(clock.Slept(), Duration(0)) << "retried a refusal of the sandbox";
  }
}

}  // namespace
}  // namespace zarnu::aws
