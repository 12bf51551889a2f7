// What Resend answers its client, reached as the real API is, over https through a proxy: the
// domains with their records and capabilities, the verification, and the webhooks with their
// signing secrets. Each call gives a value or an error, never a crash; a failure Resend answered
// carries its status. The input scripts the answers (see fuzz::Answers); its first byte picks
// the call.
#include "fuzz/kit.h"
#include "internal/resend/resend.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t call = fuzz::TakeByte(input);
  fuzz::AnswerServer api(fuzz::Answers(input), "api.resend.com");
  const Context ctx = Context::Background();
  auto client = resend::New(secrets::Secret("re_fuzz"));
  base::FakeClock clock;

  auto check = [](const Error& err) {
    if (const auto* api = err.Find<resend::APIError>()) {
      ZARNU_FUZZ_CHECK(api->Status < 200 || api->Status > 299);
    }
  };
  switch (call % 7) {
    case 0:
      if (auto r = client.Domains(ctx); !r) check(r.error());
      break;
    case 1:
      if (auto r = client.Domain(ctx, "d91cd9bd"); !r) check(r.error());
      break;
    case 2:
      if (auto r = client.EnsureDomain(ctx, "acme.test", "eu-west-1"); !r) check(r.error());
      break;
    case 3:
      if (auto r = client.Verify(ctx, "d91cd9bd"); !r) check(r.error());
      break;
    case 4:
      if (auto r = client.CreateWebhook(ctx, "https://mail.acme.test/resend"); r) {
        ZARNU_FUZZ_CHECK(!r->ID.empty());
      } else {
        check(r.error());
      }
      break;
    case 5: {
      auto [deleted, err] = client.DeleteWebhooksTo(ctx, "https://mail.acme.test/resend/");
      ZARNU_FUZZ_CHECK(deleted >= 0);
      break;
    }
    case 6: {
      auto [domain, err] = client.WaitVerified(ctx, "d91cd9bd", std::chrono::seconds(5),
                                               std::chrono::seconds(20), clock);
      if (!err) ZARNU_FUZZ_CHECK(domain.Status == "verified");
      break;
    }
  }
  return 0;
}
