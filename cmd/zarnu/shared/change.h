// The change driver that every command changing an install on the server goes through, the
// bodies of the component commands of add and remove on it, and how a plan is shown. Only the
// names of the components and the stack appear here (their fwd.h), so that a command file that
// includes this compiles without the stack; the stack and runner themselves are in
// server_stack.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/fwd.h"
#include "internal/components/options.h"
#include "internal/stack/fwd.h"

namespace zarnu::cmd {

// "This machine has no Zarnu install"
extern const Error ErrNoInstall;

// Prints the plan on standard output, one line per item: "  + create   <name>",
// "  ~ recreate <name>", "  ^ start    <name>", "  - remove   <name>", then "  > run preflight"
// and "  > take the site out of maintenance". An empty plan prints nothing.
void printPlan(const stack::Plan& plan);

// A warning for a change, computed from an Install of the current folder that has no Stack.
using WarningFunc = std::function<std::string(const components::Install&)>;

// The change driver: builds the stack and runner of the current install; when warning is given,
// loads the state and an Install of the folder and shows a non-empty warning, asking
// "Go ahead?" (declining fails with "nothing changed"); hands change to the runner; prints the
// install's notices (also when the runner failed) and then, on success, the plan. The runner's
// error is returned unchanged.
Result<void> change(const Context& ctx, bool yes, const WarningFunc& warning,
                    const components::ChangeFunc& change);

// The bodies of the component sub-commands of `add` and `remove`: look the component up, refuse
// away from the server ("This machine has no Zarnu install") and without root ("zarnu add
// changes the server; run it with sudo"), then run the change driver with the component's
// warning and its AddWithRequirements (or Remove) with options.
Result<void> addComponent(const Context& ctx, std::string_view name, bool yes,
                          const components::Options& options);
Result<void> removeComponent(const Context& ctx, std::string_view name, bool yes,
                             const components::Options& options);

}  // namespace zarnu::cmd
