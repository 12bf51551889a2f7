// zarnu add redis: adds the redis component, or changes it.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddRedis(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddRedisCommand() {
  cli::Command cmd("redis", "Run Redis for the cache and the job queue");
  cmd.args = cli::NoArgs();
  cmd.run = runAddRedis;
  return cmd;
}

}  // namespace zarnu::cmd
