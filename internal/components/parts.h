// What the files of the components package share and no other package sees: the component
// that each file defines (the registry in components.cpp lists them in its order) and the small
// helpers of the component files.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/components/components.h"
#include "internal/envfile/envfile.h"

namespace zarnu::components {

// The database server that holds the app's two databases (sqld.cpp).
const Component& sqld();
// The Valkey cache that the workflow workers queue their jobs in (redis.cpp).
const Component& redis();
// The app's workflow workers in containers of their own (worker.cpp).
const Component& worker();

// Sets the keys in order; the first failure ends it.
Result<void> setAll(envfile::File& env,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace zarnu::components
