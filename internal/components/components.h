// The components of an install: everything an operator switches on or off (the database
// server, the public domain through Caddy, Redis, the workers, the object store, and later the
// updater and the mail gateways). Each is a stateless value behind the interface Component; all
// it knows of an install comes from the Install or State it is handed. Each component lives in
// a file of its own (sqld.cpp, caddy.cpp, redis.cpp, worker.cpp, objstore.cpp; the mail
// gateways together in gateways.cpp) and is seen from outside only through the registry (Get,
// Registry) and the interface.
//
// Components never write the install's files themselves: Add and Remove edit the Install, and
// the Runner (install.h) saves it and brings the stack in line. Work that needs the stack in a
// given state goes to the runner as a hook.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/fwd.h"
#include "internal/components/options.h"
#include "internal/state/state.h"

namespace zarnu::components {

// What Status reports: whether the state records the component as on, and a one-line
// description of it for `status`.
struct ComponentStatus {
  std::string Detail;
  bool On = false;
  bool operator==(const ComponentStatus&) const = default;
};

// Which way a change turns a component: on (or changed while on) or off.
enum class Direction { Add, Remove };

// An installable part of an install. Implementations are empty records; the operations, in
// slot order:
class Component {
 public:
  virtual ~Component() = default;

  // Switches the component on, or changes it when it is on already, by editing install (state
  // record, .env, env files, forced keys, hooks, notices). Running it again re-applies it.
  virtual Result<void> Add(const Context& ctx, Install& install, const Options& options) const = 0;
  // The name typed after `add` and `remove`.
  virtual std::string Name() const = 0;
  // Switches the component off; refuses while something still needs it. options.Purge asks to
  // delete its data volumes.
  virtual Result<void> Remove(const Context& ctx, Install& install,
                              const Options& options) const = 0;
  // The components that must be on before this one is added, in order.
  virtual std::vector<std::string> Requires() const = 0;
  virtual ComponentStatus Status(const Context& ctx, const state::State& st) const = 0;
  // The precondition checked before Add.
  virtual Result<void> Validate(const state::State& st) const = 0;
  // The warning shown before the change in that direction, with the options the change is
  // made with, is confirmed; empty for none. install has no Stack here.
  virtual std::string Warning(const Install& install, Direction direction,
                              const Options& options) const = 0;
};

// The registered components in registry order (sqld, caddy, updater, redis, worker, objstore,
// then the gateways), filled once, before first use, and never changed afterwards.
const std::vector<const Component*>& Registry();

// The registered component whose name is exactly name; otherwise "<name> is not a component;
// the components are <every registered name, joined by ", ">".
Result<const Component*> Get(std::string_view name);

// Whether the state records the component of that name as on; false for an unknown name.
bool Enabled(const state::State& st, std::string_view name);

// Adds c together with the components it requires: each required one that is not on yet is
// validated ("<c> needs <required>: <cause>"), added with default options and noted as
// "Added <required>, which <c> needs"; then c is validated and added with options. Errors of
// Get, Add and c's Validate are returned unchanged.
Result<void> AddWithRequirements(const Context& ctx, Install& install, const Component& c,
                                 const Options& options);

}  // namespace zarnu::components
