// zarnu add redis: adds the redis component.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Redis has no settings of its own here; the one flag only answers the confirmation.
struct addRedisFlags {
  bool yes = false;
};

// Hands addComponent untouched options, so the component name alone says what to add.
Result<void> runAddRedis(cli::Invocation& inv, const addRedisFlags& flags) {
  components::Options options;
  return addComponent(inv.ctx, "redis", flags.yes, options);
}

}  // namespace

cli::Command newAddRedisCommand() {
  // Kept alive by the run callback, since parsing fills it in after this function returns.
  auto flags = std::make_shared<addRedisFlags>();
  cli::Command cmd("redis", "Run Redis for the cache and the job queue");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddRedis(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
