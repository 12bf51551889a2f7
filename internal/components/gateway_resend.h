// The Resend gateway's share of the components package that the commands use: the step that
// finds or adds the mail domain at Resend, publishes its DNS records and waits for Resend to
// verify it. The server's add runs it, and so does the remote add, which has no install.
#pragma once

#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/components/components.h"
#include "internal/resend/resend.h"
#include "internal/secrets/secrets.h"

namespace zarnu::components {

// The Resend regions a domain may send from; the first is the default.
inline constexpr std::string_view kResendRegions[] = {"us-east-1", "eu-west-1", "sa-east-1",
                                                      "ap-northeast-1"};

// What SetUpResendDomain leaves: the client it made, the domain as Resend last showed it and the
// API key it used.
struct ResendSetup {
  resend::Client Client;
  resend::Domain Domain;
  secrets::Secret Key;
};

// Finds or adds options.Domain (normalised by the caller) at Resend in options.Region (default
// us-east-1; exactly one of kResendRegions, else "--region takes <the four, joined by ", ">"),
// publishes extra and then Resend's records (PublishRecords), asks Resend to verify the domain
// unless it is verified already and waits up to 10 minutes, polling every 15 seconds. The key is
// RESEND_API_KEY from the environment, else stored, else a hidden question ("RESEND_API_KEY is
// not set: …" when it cannot be asked). A domain that stays unverified fails with the records
// still pending, one per line, and "Run the same command again once DNS has spread"; another
// failure once the domain is at Resend ends with "; run the same command again to finish it".
Result<ResendSetup> SetUpResendDomain(const Context& ctx, const secrets::Secret& stored,
                                      const std::vector<cloudflare::Record>& extra,
                                      const Options& options);

}  // namespace zarnu::components
