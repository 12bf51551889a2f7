/*
 * Maps a libSQL, WebSocket or HTTP URL onto its http or https address, keeping user, host and path
 * and leaving out query and fragment.
 */
#include "internal/base/url.h"

#include "internal/base/text.h"
#include "internal/hrana/hrana.h"

namespace zarnu::hrana {

Result<std::string> BaseURL(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u) return Errorf("{} is not a database URL: {}", base::Quote(raw), u.error());
  std::string scheme;
  if (u->scheme == "libsql" || u->scheme == "wss" || u->scheme == "https") {
    scheme = "https";
  } else if (u->scheme == "ws" || u->scheme == "http") {
    scheme = "http";
  } else {
    // No scheme is assumed: "localhost:8080" parses with "localhost" as its scheme and ends here.
    return Errorf(
        "{} is not a libSQL URL; use the sqld or Turso URL (libsql://, https:// or http://)",
        base::Quote(raw));
  }
  if (u->host.empty()) return Errorf("{} has no host", base::Quote(raw));
  std::string path = u->path;
  // One slash goes, not all: "/a//" becomes "/a/", and "/" becomes empty.
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = scheme + "://";
  if (u->has_user) {
    out += u->user;
    out += '@';
  }
  out += u->host;
  out += path;
  return out;
}

}  // namespace zarnu::hrana
