// zarnu remove redis: removes the redis component.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveRedis(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveRedisCommand() {
  cli::Command cmd("redis", "Remove Redis");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveRedis;
  return cmd;
}

}  // namespace zarnu::cmd
