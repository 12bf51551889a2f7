// Host names as an operator types them for the install's public addresses and the mail
// gateways: the pattern and the check that names the remedy; and the mail addresses that a
// gateway is given to route.
#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace re2 {
class RE2;
}

namespace zarnu::hostname {

// A host name: two or more dot-separated labels of letters, digits and inner hyphens.
const re2::RE2& Pattern();

// The empty text, or a host name that matches Pattern; otherwise "enter a host name such as
// mail.example.com, without https:// in front".
Result<void> Valid(std::string_view text);

// Whether text is one bare e-mail address: a local part of atoms joined by single dots (the
// dot-atom form of RFC 5322, no quotes, no comments, no display name), "@" and a host name that
// matches Pattern.
bool MailAddress(std::string_view text);

}  // namespace zarnu::hostname
