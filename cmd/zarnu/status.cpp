// zarnu status: shows the components, the containers and the last upgrade.
#include <memory>
#include <ostream>
#include <string_view>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/status_report.h"

namespace zarnu::cmd {

namespace {

struct statusFlags {
  bool json = false;
};

Result<void> runStatus(cli::Invocation& inv, const statusFlags& flags) {
  // Everything is read before anything is printed.
  auto report = collectStatus(inv.ctx);
  if (!report) return report.error();
  if (!flags.json) return writeOutput(inv.out, statusText(*report));
  auto json = statusJSON(*report);
  if (!json) return json.error();
  return writeOutput(inv.out, *json);
}

}  // namespace

cli::Command newStatusCommand() {
  auto flags = std::make_shared<statusFlags>();
  cli::Command cmd("status", "Show the components, containers and the last upgrade");
  modes(cmd, {"server"});
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->json, "json", false, "print JSON");
  cmd.run = [flags](cli::Invocation& inv) { return runStatus(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
