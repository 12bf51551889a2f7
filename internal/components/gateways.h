// The mail gateways' share of the components package. For now: the Cloudflare client that the
// gateways and DNS publishing use, and the publishing of DNS records.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cloudflare/cloudflare.h"

namespace zarnu::components {

// Whether cloudflareClient may ask for a token that the environment does not hold.
enum class AskToken { No, Yes };

// The Cloudflare client for CLOUDFLARE_API_TOKEN; a token found there that Cloudflare refuses is
// an error, never a question. Without one: none with AskToken::No; with AskToken::Yes the token
// is asked for as a hidden answer, and a question that cannot be asked or is cancelled fails
// with "CLOUDFLARE_API_TOKEN is not set: …" (wrapping the question's error, such as
// ui::ErrNoTerminal).
Result<std::optional<cloudflare::Client>> cloudflareClient(const Context& ctx, AskToken ask);

// Publishes records in the Cloudflare zone of domain, in the given order, when
// CLOUDFLARE_API_TOKEN is set: a done-line "DNS <record>" for each record created, nothing for
// one already there. Without a token, or when the zone lookup fails (after a warning line), it
// prints the records for the operator to add and succeeds. Fails when a set token is refused or
// a listing or a creation fails (records created before stay).
Result<void> PublishRecords(const Context& ctx, std::string_view domain,
                            const std::vector<cloudflare::Record>& records);

}  // namespace zarnu::components
