// What AWS answers its clients: XML results and errors of the Query protocol, JSON answers and
// errors (X-Amzn-ErrorType, __type) of the JSON protocols, S3's REST answers (an <Error>
// document even under 200), the standard retries over failed answers, and the instance
// metadata service's token, role and credentials. Each call gives a value or an error, never a
// crash; a failure AWS answered carries its code. The input scripts the answers (see
// fuzz::Answers); its first byte picks the call.
#include "fuzz/kit.h"
#include "internal/aws/aws.h"

using namespace zarnu;

namespace {

Result<aws::Client> client(const fuzz::AnswerServer& server, base::Clock& clock,
                           std::string_view service) {
  aws::Config cfg{.Region = "eu-west-1",
                  .Credentials = aws::StaticCredentials("AKIDFUZZ", secrets::Secret("secret"),
                                                        secrets::Secret("token")),
                  .clock = &clock};
  return aws::Client::New(cfg, service, server.URL());
}

void checkFailure(const Error& err) {
  if (const auto* api = err.Find<aws::APIError>()) {
    ZARNU_FUZZ_CHECK(api->Status != 0);
    ZARNU_FUZZ_CHECK(aws::ErrorCode(err) == api->Code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t call = fuzz::TakeByte(input);
  fuzz::AnswerServer server(fuzz::Answers(input));
  base::FakeClock clock;
  const Context ctx = Context::Background();

  switch (call % 6) {
    case 0: {
      auto sts = client(server, clock, "sts");
      ZARNU_FUZZ_CHECK(sts);
      auto who = sts->Query(ctx, "GetCallerIdentity", "2011-06-15", {});
      if (!who) return checkFailure(who.error()), 0;
      (void)who->Text("Account");
      (void)who->Text("ResponseMetadata/RequestId");
      (void)who->Text("");
      break;
    }
    case 1: {
      auto sesv2 = client(server, clock, "sesv2");
      ZARNU_FUZZ_CHECK(sesv2);
      auto r = sesv2->JSON(
          ctx, {.Operation = "GetEmailIdentity", .Path = "/v2/email/identities/acme.test"});
      if (!r) checkFailure(r.error());
      break;
    }
    case 2: {
      auto sqs = client(server, clock, "sqs");
      ZARNU_FUZZ_CHECK(sqs);
      auto r = sqs->JSON(ctx, {.Operation = "GetQueueUrl",
                               .Body = {{"QueueName", "zarnu-ses-acme-test"}},
                               .Target = "AmazonSQS.GetQueueUrl"});
      if (!r) checkFailure(r.error());
      break;
    }
    case 3:
    case 4: {
      auto s3 = client(server, clock, "s3");
      ZARNU_FUZZ_CHECK(s3);
      aws::RESTCall c{.Operation = call % 6 == 3 ? "ListObjectsV2" : "CompleteMultipartUpload",
                      .Method = call % 6 == 3 ? "GET" : "POST",
                      .Bucket = "exports",
                      .Key = call % 6 == 3 ? "" : "a b/zarnu-export.tar",
                      .Query = {{"uploadId", "u1"}}};
      auto r = s3->REST(ctx, c);
      if (!r) return checkFailure(r.error()), 0;
      ZARNU_FUZZ_CHECK(r->Status >= 200 && r->Status < 300);
      break;
    }
    case 5: {
      // The chain down to the instance metadata service.
      testutil::ScopedEnv env[] = {
          {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.URL()},
          {"AWS_EC2_METADATA_DISABLED", std::nullopt},
          {"AWS_CONFIG_FILE", "/nonexistent/config"},
          {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
          {"AWS_PROFILE", std::nullopt},
          {"AWS_ACCESS_KEY_ID", std::nullopt},
          {"AWS_SECRET_ACCESS_KEY", std::nullopt},
      };
      auto cfg = aws::LoadConfig(ctx, {.Region = "eu-west-1", .clock = &clock});
      if (!cfg) return 0;
      // Credentials that expire soon are fetched again, from answers the script may not have.
      (void)cfg->Credentials->Retrieve(ctx);
      break;
    }
  }
  return 0;
}
