// Host names as an operator types them for the install's public addresses and the mail
// gateways: the pattern and the check that names the remedy.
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

}  // namespace zarnu::hostname
