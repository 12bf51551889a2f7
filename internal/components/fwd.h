// The names of the components package for headers that only pass its values along: by reference,
// by pointer, or in the two function types that a change is made of. A header that includes this
// instead of components.h or install.h spares its readers the stack, the state record and the
// JSON library; the .cpp that calls into the package includes the full header. The types are
// defined in components.h (Component, ComponentStatus, Direction; Options in options.h) and
// install.h (Install, Runner, Changed, Remedy, Work), the gateways' in gateways.h.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::components {

class Component;
struct ComponentStatus;
enum class Direction;
struct Options;

class Install;
struct Runner;
struct Changed;
enum class Remedy;
struct Work;

struct GatewayAccess;

// A step the Runner runs for a change; its error ends the change.
using Hook = std::function<Result<void>(const Context& ctx)>;

// A change of an Install; its error ends the change before anything is written.
using ChangeFunc = std::function<Result<void>(Install&)>;

}  // namespace zarnu::components
