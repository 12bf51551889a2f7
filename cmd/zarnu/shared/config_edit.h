// The settings commands' shared body: `config set`, `config unset` and `connect google` store
// environment variables through runConfig.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cli/cli.h"
#include "internal/envfile/envfile.h"

namespace zarnu::cmd {

// The flags of the settings commands.
struct configFlags {
  std::string envFile;
  std::string version;
  bool yes = false;
  // Puts --env-file, --version and --yes on cmd.
  void add(cli::Command& cmd);
};

// Sets each set key to its value, then unsets each unset key, in order; returns the dashboard
// keys of the set keys followed by the unset keys, each once, in first-seen order.
Result<std::vector<std::string>> applyConfig(envfile::File& env,
                                             const std::map<std::string, std::string>& values,
                                             const std::vector<std::string>& setKeys,
                                             const std::vector<std::string>& unsetKeys);

// On the server without --env-file: edits the install's .env through the change driver and
// forces its dashboard keys; a set key that is the tool's own (components::ReservedKey) is
// refused first: "<KEY> is <who sets it>; config set does not take it". With --env-file (or away
// from the server): runRemoteConfig.
Result<void> runConfig(const Context& ctx, const configFlags& flags,
                       const std::map<std::string, std::string>& values,
                       const std::vector<std::string>& setKeys,
                       const std::vector<std::string>& unsetKeys);

// Edits the deployment's environment file at path, prints what to set on its platform and stores
// its dashboard keys through the release's preflight image (or prints the command that does).
Result<void> runRemoteConfig(const Context& ctx, const std::filesystem::path& path,
                             const std::string& version, bool yes,
                             const std::map<std::string, std::string>& values,
                             const std::vector<std::string>& setKeys,
                             const std::vector<std::string>& unsetKeys);

}  // namespace zarnu::cmd
