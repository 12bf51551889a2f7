// What AWS answers the SES gateway's client, and a libSQL server its schema step: the caller's
// identity, the domain's SES identity with its DKIM tokens, the account's production access,
// the active receipt rule set, the failure queue, the function that holds the domain's name,
// the removal of the gateway's resources, and the pipeline's results. Each call gives a value or
// an error, never a crash. The input scripts the answers (see fuzz::Answers); its first byte
// picks the call.
#include "fuzz/kit.h"
#include "internal/ses/ses.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t call = fuzz::TakeByte(input);
  fuzz::AnswerServer aws(fuzz::Answers(input));
  testutil::ScopedEnv env[] = {
      {"AWS_ENDPOINT_URL", aws.URL()},
      {"AWS_ACCESS_KEY_ID", "AKIDFUZZ"},
      {"AWS_SECRET_ACCESS_KEY", "secret"},
      {"AWS_CONFIG_FILE", "/nonexistent/config"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
      {"AWS_PROFILE", std::nullopt},
      {"AWS_EC2_METADATA_DISABLED", "true"},
  };
  const Context ctx = Context::Background();
  base::FakeClock clock;

  if (call % 8 == 7) {
    (void)ses::ApplySchema(ctx, aws.URL(), secrets::Secret("token"),
                           "CREATE TABLE t (x);\nCREATE INDEX i ON t (x);");
    return 0;
  }
  auto client = ses::Client::New(ctx, "eu-west-1", &clock);
  if (!client) return 0;
  switch (call % 8) {
    case 0:
      if (auto id = client->Identity(ctx, "acme.test")) {
        for (const auto& r : id->Records) ZARNU_FUZZ_CHECK(!r.Type.empty());
      }
      break;
    case 1:
      (void)client->ProductionAccess(ctx);
      break;
    case 2:
      (void)client->activeRuleSet(ctx);
      break;
    case 3:
      if (auto n = client->FailedReceipts(ctx, "acme.test")) ZARNU_FUZZ_CHECK(*n >= 0);
      break;
    case 4:
      (void)client->CheckName(ctx, "acme.test");
      break;
    case 5:
      (void)client->Remove(ctx, "acme.test", call & 8, [](std::string_view) {});
      break;
    case 6:
      (void)client->WaitVerified(ctx, "acme.test", std::chrono::seconds(5),
                                 std::chrono::seconds(20));
      break;
  }
  return 0;
}
