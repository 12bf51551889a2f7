// What Cloudflare answers its client: the API's envelopes (success, result, errors with codes)
// for the token check, the zone lookup, the DNS records and the removal of a gateway's routing
// rules, Worker, database and bucket (pages of rules included), and the trace page that names
// the machine's address. Each call gives a value or an error, never a crash; a failure
// Cloudflare answered carries its status. The input scripts the answers (see fuzz::Answers);
// its first byte picks the call.
#include "fuzz/kit.h"
#include "internal/cloudflare/cloudflare.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t call = fuzz::TakeByte(input);
  fuzz::AnswerServer api(fuzz::Answers(input));
  testutil::ScopedEnv base("ZARNU_CLOUDFLARE_API_URL", api.URL("/client/v4"));
  testutil::ScopedEnv trace("ZARNU_IPV4_TRACE_URL", api.URL("/cdn-cgi/trace"));
  const Context ctx = Context::Background();
  const auto limit = std::chrono::seconds(10);

  if (call % 4 == 2) {
    (void)cloudflare::PublicIPv4(ctx, limit);
    return 0;
  }
  auto client = cloudflare::New(ctx, secrets::Secret("cf-token"), limit);
  if (!client) {
    if (const auto* api = client.error().Find<cloudflare::APIError>()) {
      ZARNU_FUZZ_CHECK(api->Status != 0);
    }
    return 0;
  }
  switch (call % 4) {
    case 0: {
      auto zone = client->Zone(ctx, "Mail.Acme.Test.");
      if (zone) ZARNU_FUZZ_CHECK(!zone->ID.empty());
      break;
    }
    case 1: {
      static const cloudflare::Record records[] = {
          {.Type = "MX", .Name = "@", .Value = "mx.acme.test", .Priority = 10},
          {.Type = "CAA", .Name = "acme.test.", .Value = "0 issue \"letsencrypt.org\""},
          {.Type = "TXT", .Name = "_dmarc", .Value = "v=DMARC1; p=none"},
          {.Type = "A", .Name = "mail.acme.test", .Value = "192.0.2.1", .FullyQualified = true},
      };
      cloudflare::ZoneInfo zone{"zone-1", "acme.test", "account-1"};
      (void)client->EnsureRecord(ctx, zone, records[(call >> 2) % 4]);
      break;
    }
    case 3:
      (void)client->RemoveGateway(ctx, "acme.test", call & 4, [](std::string_view) {});
      break;
  }
  return 0;
}
