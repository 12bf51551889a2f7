// zarnu config set: sets environment variables.
#include <memory>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/config_edit.h"
#include "cmd/zarnu/shared/helpers.h"

namespace zarnu::cmd {

namespace {

Result<void> runConfigSet(cli::Invocation& inv, const configFlags& flags) {
  // The map loses the order of the arguments, so keys travels beside it: B=1 A=2 B=3 gives the
  // values A=2 and B=3 with the order B, A.
  auto pairs = parseEnvPairs(inv.args);
  if (!pairs) return pairs.error();
  return runConfig(inv.ctx, flags, pairs->values, pairs->keys, {});
}

}  // namespace

cli::Command newConfigSetCommand() {
  // The run closure holds a share of flags, so the struct outlives this constructor.
  auto flags = std::make_shared<configFlags>();
  cli::Command cmd(
      "set KEY=VALUE…",
      "Set variables; dashboard settings among them are stored over the dashboard's values");
  cmd.args = cli::MinimumNArgs(1);
  // The values may be keys and passwords.
  cmd.secret_args = cli::SecretPart::Value;
  flags->add(cmd);
  cmd.run = [flags](cli::Invocation& inv) { return runConfigSet(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
