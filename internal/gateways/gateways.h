// What every mail gateway kind shares. For now: the naming rules from which every gateway
// resource name is built (a Worker, a database, a bucket, a server-entry id, an env file).
#pragma once

#include <string>
#include <string_view>

namespace zarnu::gateways {

// The domain with white space trimmed at both ends, lower-cased, and one trailing "." dropped.
std::string NormalizeDomain(std::string_view domain);

// The text lower-cased, every run of characters other than a-z and 0-9 replaced by one "-",
// and "-" trimmed at both ends: Slug(NormalizeDomain("Mail.Acme.Test.")) is "mail-acme-test".
std::string Slug(std::string_view text);

}  // namespace zarnu::gateways
