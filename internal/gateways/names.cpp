/*
 * Turns a domain into the text that resource names are built from, and builds two errors that tell
 * the operator how to go on; no state is shared.
 */
#include "internal/base/text.h"
#include "internal/base/way_back.h"
#include "internal/gateways/gateways.h"

namespace zarnu::gateways {

std::string NormalizeDomain(std::string_view domain) {
  std::string d = base::ToLower(base::TrimSpace(domain));
  // The dot goes after trimming, so "acme.test. " loses it too.
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

std::string Slug(std::string_view text) {
  std::string out;
  bool gap = false;  // a run of other characters waits to become one "-"
  for (char c : base::ToLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A hyphen is written only once a kept character follows, so runs at either end leave
      // nothing: "--a..b--" gives "a-b".
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

Error SharedName(std::string_view domain, std::string_view other, std::string_view name) {
  return Errorf("{} and {} would share the name {}; remove the gateway of {} first", domain, other,
                name, other);
}

Error RunAgain(const Error& cause) {
  // Wrapping an error twice therefore adds the hint once.
  if (cause.Find<base::WayBack>() != nullptr) return cause;
  constexpr std::string_view kWayOn = "run the same command again to finish it";
  return Errorf("{}; {}", cause, kWayOn).With(base::WayBack{std::string(kWayOn)});
}

}  // namespace zarnu::gateways
