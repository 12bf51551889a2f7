// The client of a sqld server's admin API: the operations the tool runs on the namespaces of the
// stack's sqld.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/secrets/secrets.h"

namespace zarnu::sqld {

// Deletes the namespace of the sqld whose admin API listens on addr ("host:port"), over plain
// HTTP, with "Authorization: basic <key>"; the exchange has 15 seconds. A 200 or 404 answer is
// success, and so is any answer whose body (read up to 4 KiB) says the namespace "does not
// exist". A failure to reach the API is "reaching sqld's admin API on <addr>: <cause>"; another
// answer "deleting the sqld namespace <namespace>: HTTP <status>: <body, trimmed>".
Result<void> DeleteNamespace(const Context& ctx, std::string_view addr, const secrets::Secret& key,
                             std::string_view ns);

// Creating a namespace.
//
// Creates the namespace name on the sqld whose admin API listens at addr ("127.0.0.1:9090"):
// POST http://<addr>/v1/namespaces/<name>/create with the body {} and, when key is not empty,
// "Authorization: basic <key>". A namespace that exists already counts as created (the server
// answers 400 "... already exists"). Any other answer fails with
// "creating the sqld namespace <name>: HTTP <status>: <body>"; a transport failure with
// "creating the sqld namespace <name>: <cause>". The key never appears in an error.
Result<void> CreateNamespace(const Context& ctx, std::string_view addr, const secrets::Secret& key,
                             std::string_view name);

}  // namespace zarnu::sqld
