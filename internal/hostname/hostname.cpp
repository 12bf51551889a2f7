#include "internal/hostname/hostname.h"

#include <re2/re2.h>

#include "internal/base/error.h"

namespace zarnu::hostname {

const re2::RE2& Pattern() {
  static const re2::RE2 pattern(
      R"(^(?i)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$)");
  return pattern;
}

Result<void> Valid(std::string_view text) {
  if (text.empty()) return Ok();
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), Pattern())) {
    return Errorf("enter a host name such as mail.example.com, without https:// in front");
  }
  return Ok();
}

}  // namespace zarnu::hostname
