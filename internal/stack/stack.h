// The container stack of an install: the containers that the service catalog asks for, compared
// with those the Docker Engine runs (Plan), and brought in line with them.
//
// Every container, volume and network the stack creates carries the label
// email.brennock.managed=true; a container without it is never planned, re-created or removed.
// What an install consists of on the engine's side is recorded only in the containers' labels:
// the spec hash in email.brennock.spec names the spec a container was created from. The stack
// keeps nothing between calls and takes no lock; its callers hold the install lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/catalog/catalog.h"
#include "internal/stack/engine.h"
#include "internal/stack/spec.h"
#include "internal/state/state.h"

namespace zarnu::stack {

// Where the stack reports its steps ("creating zarnu-app"), one line per call.
using LineFunc = std::function<void(std::string_view line)>;

// What an apply changes.
struct Plan {
  std::vector<std::string> Create;    // containers that are missing, in catalog order
  std::vector<std::string> Recreate;  // containers whose recorded spec hash differs
  std::vector<std::string> Start;     // unchanged containers that are not running
  std::vector<std::string> Remove;    // managed containers no longer wanted, sorted
  bool Preflight = false;             // the app's preflight runs before the app container
  bool Site = false;                  // the site is frozen and is handed back at the end

  // True when there is nothing to do: no name in any list and neither flag set.
  bool Empty() const;
  bool operator==(const Plan&) const = default;
};

enum PreflightMode : int {
  PreflightAuto = 0,    // run the preflight when the app container is created or re-created
  PreflightAlways = 1,  // always run it
  PreflightNever = 2,   // never run it
};

// A step run during an apply.
using Hook = std::function<Result<void>(const Context& ctx)>;

// How an apply or a plan is run.
struct Options {
  PreflightMode Preflight = PreflightAuto;
  // Environment values that replace the preflight container's own.
  std::map<std::string, std::string> PreflightOverrides;
  // Runs once the sqld containers are in line, before any other container is touched.
  Hook AfterSqld;
  // Components whose containers are left exactly as they are.
  std::vector<std::string> Keep;
};

// A desired container: its spec, with the hash set as its spec label.
struct desired {
  stack::Spec Spec;
  std::string Hash;
};

// The desired containers in catalog order, and the preflight's spec (not among them).
struct Desired {
  std::vector<desired> Containers;
  std::optional<stack::Spec> Preflight;
};

class Stack {
 public:
  std::shared_ptr<stack::Engine> Engine;
  std::filesystem::path InstallDir;  // absolute
  LineFunc Logf;                     // progress lines; none: the process log, "[stack] "
  // The clock of every wait. Tests replace it.
  base::Clock* Clock = &base::SystemClock();
  // The Compose file of the catalog. Tests replace it.
  std::string_view ServicesYML = catalog::ServicesYML();

  // The catalog for the state, with the install folder and the install's .env as its values.
  // Errors of reading .env and of the catalog are returned unchanged.
  Result<catalog::Catalog> Catalog(const Context& ctx, const state::State& st) const;

  // Every container that carries the managed label, in any state, by each of its names
  // without the leading "/". The engine's error is returned unchanged.
  Result<std::map<std::string, ContainerSummary>> Managed(const Context& ctx) const;

  // What an apply of the state would change, computed without changing anything and without
  // pulling: a service whose image is missing is hashed with an empty image ID. Preflight
  // follows options.Preflight; Site is frozenSite. The first failure is returned unchanged.
  Result<stack::Plan> Plan(const Context& ctx, const state::State& st,
                           const Options& options) const;

  // The steps, for this package and its tests.

  // <InstallDir>/.env, every key with its last value; a missing file is an empty map.
  Result<std::map<std::string, std::string>> dotenv() const;
  // The local image's ID; "" without error when the engine has no such image.
  Result<std::string> imageID(const Context& ctx, const std::string& reference) const;
  // Each replica of each catalog service in catalog order, hashed and labelled with its hash;
  // the one-shot service's spec apart. The first failure is returned.
  Result<stack::Desired> desired(const Context& ctx, const catalog::Catalog& cat) const;
  // Whether the apply must hand the site back: "caddy" is not kept, a domain is served and the
  // site files on disk are frozen.
  bool frozenSite(const state::State& st, const Options& options) const;

  // Formats a progress line and hands it to Logf.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void line(std::string_view text) const;
};

// A stack over engine for the install in dir. Without logf, progress lines go to the process
// log, each prefixed "[stack] ".
std::shared_ptr<Stack> New(std::shared_ptr<stack::Engine> engine, std::filesystem::path dir,
                           LineFunc logf = nullptr);

// The plan of the desired containers against the managed ones: create what is missing, re-create
// what carries another hash, start what is stopped, remove the managed containers that are not
// wanted (sorted); containers of a component in keep are left alone. Preflight is set when the
// app container is created or re-created.
stack::Plan plan(const std::vector<desired>& want,
                 const std::map<std::string, ContainerSummary>& managed,
                 const std::vector<std::string>& keep);

}  // namespace zarnu::stack
