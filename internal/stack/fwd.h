// The names of the stack package for headers that only pass its values along, by reference or by
// pointer: a header that includes this instead of stack.h or engine.h spares its readers the
// engine's records and the service catalog; the .cpp that calls into the stack includes the full
// header. The types are defined in stack.h (Stack, Plan, Options), engine.h (Engine and its
// records, LogsOptions among them) and spec.h (Spec).
#pragma once

#include <functional>
#include <string_view>

namespace zarnu::stack {

class Stack;
struct Plan;
struct Options;
class Engine;
struct LogsOptions;
struct Spec;

// Where the stack reports its steps ("creating zarnu-app"), one line per call.
using LineFunc = std::function<void(std::string_view line)>;

}  // namespace zarnu::stack
