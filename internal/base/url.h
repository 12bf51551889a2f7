// A URL reader (RFC 3986 with the leniency of common URL readers), for addresses that the
// operator gives: database URLs, the app's public address; and the percent-decoder of URL text.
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
// The leniency: bytes that RFC 3986 leaves out but people write (a blank, a byte of a UTF-8
// letter, "[" in a path, a second "#") stand as written; the query and an opaque part are taken
// as they are, bad escapes included; the user information ends at the last "@" of the authority,
// and the host and port are checked by the rules above alone.
Result<URL> ParseURL(std::string_view raw);

// How PercentDecode reads a "+": as itself (a path; a query as AWS signs it) or as a blank (the
// query of a form).
enum class Plus { Kept, Blank };

// What PercentDecode does with a "%" that two hexadecimal digits do not follow.
enum class BadEscape { Refused, Kept };

// s with each "%" and two hexadecimal digits decoded to the byte they give. Fails on the first
// "%" that two hexadecimal digits do not follow (invalid URL escape "%zz"); with
// BadEscape::Kept such a "%" stays as written instead, and the decoding never fails.
Result<std::string> PercentDecode(std::string_view s, Plus plus = Plus::Kept,
                                  BadEscape bad = BadEscape::Refused);

}  // namespace zarnu::base
