// Reading a response body up to a limit, shared by the release fetches and the admin client.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "internal/base/result.h"
#include "internal/http/http.h"

namespace zarnu::gateways {

// The body of s up to limit bytes; what lies beyond stays unread and is no error (dropping the
// stream then closes its connection). A read failure is returned as it is.
inline Result<std::string> readUpTo(http::ResponseStream& s, size_t limit) {
  std::string body;
  while (body.size() < limit) {
    size_t have = body.size();
    size_t want = std::min<size_t>(limit - have, 64u << 10);
    body.resize(have + want);
    auto n = s.Read(body.data() + have, want);
    if (!n) return n.error();
    body.resize(have + *n);
    if (*n == 0) break;
  }
  return body;
}

}  // namespace zarnu::gateways
