// A URL reader (RFC 3986 with the leniency of common URL readers), for addresses that the
// operator gives: database URLs, the app's public address.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::base {

// A parsed URL. The parts keep their text as written (escapes included); only the scheme is
// lowered.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // what follows "scheme:" when no "/" does ("localhost:8080")
  bool has_user = false;
  std::string user;  // user information before the "@", as written
  std::string host;  // host and port, as written ("[::1]:8080")
  std::string path;
  std::string query;
  std::string fragment;
};

// Reads raw as a URL. Fails on control characters, a "%" not followed by two hexadecimal
// digits, a character that no host name holds, a port that is not a number, a missing scheme
// before ":" or a colon in the first segment of a relative path.
Result<URL> ParseURL(std::string_view raw);

}  // namespace zarnu::base
