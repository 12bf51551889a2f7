// The tags of an image repository, read anonymously through a registry's OCI Distribution API:
// GET /v2/<name>/tags/list, page by page, with the registry's anonymous Bearer token exchange.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::updater {

// A repository in a registry.
struct Repository {
  // Where the registry's API answers: "registry.example:5000"; "registry-1.docker.io" for
  // Docker Hub.
  std::string host;
  std::string name;    // "org/app"; "library/redis" for Docker Hub's one-part names
  std::string scheme;  // "http" only for a loopback host (localhost, 127.0.0.0/8, [::1])

  // "<scheme>://<host>".
  std::string Origin() const { return scheme + "://" + host; }
};

// Reads a repository reference without a tag: "registry.example/org/app", "127.0.0.1:5000/app",
// "localhost/app", "org/app" or "redis" (Docker Hub). The first part names the registry when it
// holds "." or ":" or is "localhost". Fails with "<reference> is not an image repository: …" for
// an empty reference, a tag or digest, or a name that registries do not accept.
Result<Repository> ParseRepository(std::string_view reference);

// Every tag of the repository in the order the registry lists them, following its Link
// rel="next" pages (relative or absolute). A 401 with a Bearer challenge is answered by asking
// its realm for a token, without credentials, and retrying once with it; a token is sent only
// to the origin that asked for it. Errors: a transport error unchanged; "<url> answered
// <status>[: <the registry's first errors[].message>]"; "<url> wants Basic credentials; the
// releases are listed anonymously"; "<first page's url> follows a loop" when a page repeats or
// more than 100 pages come; "<url>: …" for an answer that is no tag list.
Result<std::vector<std::string>> ListTags(const Context& ctx, const Repository& repo);

}  // namespace zarnu::updater
