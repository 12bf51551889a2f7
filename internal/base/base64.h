// Base64 (RFC 4648): the standard "+/" alphabet with "=" padding, as key files and archive
// headers store bytes, and the URL-safe one without padding that tokens use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::base {

// data in standard base64 with padding, on one line.
std::string EncodeBase64(std::string_view data);
// EncodeBase64 of data appended to out, with no string of its own.
void AppendBase64(std::string& out, std::string_view data);

// data in the URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as tokens
// carry bytes.
std::string EncodeBase64URL(std::string_view data);

// The bytes of text in standard base64 with padding. Only the canonical form is accepted: no
// white space, the padding in place, and the unused bits of the last character zero (so each
// byte string has exactly one text). Anything else fails with
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace zarnu::base
