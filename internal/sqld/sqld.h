// The admin API of an sqld server: the namespaces that hold the stack's databases.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/secrets/secrets.h"

namespace zarnu::sqld {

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
