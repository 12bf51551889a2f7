/*
 * Checks host names and bare mail addresses with RE2 expressions. The host part of an address must
 * match the same Pattern that Valid uses, though Valid also accepts empty text.
 */
#include "internal/hostname/hostname.h"

#include <re2/re2.h>

#include "internal/base/error.h"

namespace zarnu::hostname {

const re2::RE2& Pattern() {
  // A label is one alphanumeric, or two with up to 61 characters between them, hence 63 at most.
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

bool MailAddress(std::string_view text) {
  static const re2::RE2 local(
      R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*$)");
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view user = text.substr(0, at), host = text.substr(at + 1);
  return re2::RE2::FullMatch(re2::StringPiece(user.data(), user.size()), local) &&
         re2::RE2::FullMatch(re2::StringPiece(host.data(), host.size()), Pattern());
}

}  // namespace zarnu::hostname
