// What the transports hand the protocols and get back: one whole request and one whole
// response, in plain types. Used only inside this package.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/rpc/rpc.h"

namespace zarnu::rpc::detail {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method;
  std::string target;  // the path and the query
  Fields headers;      // names in lower case
  std::string body;
  // The body went past BodyLimit(); body holds none of it.
  bool body_too_large = false;
  // The value of the first field of that name (lower case), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  Fields headers;  // names in lower case
  std::string body;
  // Sent after the body (gRPC's status); an HTTP/1.1 answer is then chunked.
  bool has_trailers = false;
  Fields trailers;
};

// The longest request body that a transport reads; a longer one is answered without it.
size_t BodyLimit(const ServerOptions& options);

// Answers one request: routing, the method, the content type and the protocol's own rules,
// the call of the procedure, compression and the encoding of errors. Runs on a worker thread;
// ctx ends when the transport gives up on the request.
HTTPResponse Answer(const Router& router, const ServerOptions& options, const Context& ctx,
                    const HTTPRequest& request);

// gzip in and out (zlib). Decompression fails past max bytes of output.
std::string Gzip(std::string_view data);
Result<std::string> Gunzip(std::string_view data, size_t max);
extern const Error ErrTooLarge;

}  // namespace zarnu::rpc::detail
