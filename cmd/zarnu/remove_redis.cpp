// zarnu remove redis: removes the redis component.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Holds what the parser reads until the run handler passes it to removeComponent under the name
// "redis". Purge goes in through Options and stays false unless asked for, so data deletion is
// opt-in.
struct removeRedisFlags {
  bool purge = false;
  bool yes = false;
};

Result<void> runRemoveRedis(cli::Invocation& inv, const removeRedisFlags& flags) {
  components::Options options;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, "redis", flags.yes, options);
}

}  // namespace

cli::Command newRemoveRedisCommand() {
  // The lambda's copy of this pointer keeps the bound flags valid after return.
  auto flags = std::make_shared<removeRedisFlags>();
  cli::Command cmd("redis", "Remove Redis");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveRedis(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
