// zarnu version: prints the tool's version and the images it pins.
#include <memory>
#include <string>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/notice.h"
#include "internal/catalog/catalog.h"
#include "internal/settings/settings.h"

namespace zarnu::cmd {

namespace {

// Builds the command that prints the version line with the pinned images or, given --licenses, the
// license notice alone. Parsing fills one versionFlags object, which runVersion reads when the
// command runs; a failed lookup or write ends the run with its error.
struct versionFlags {
  bool licenses = false;
};

Result<void> runVersion(cli::Invocation& inv, const versionFlags& flags) {
  if (flags.licenses) {
    auto notice = licenseNotice();
    if (!notice) return notice.error();
    // The notice ends with its own blank lines.
    return writeOutput(inv.out, *notice);
  }
  // Looked up before the first write, so a failure here leaves the output empty rather than cut
  // off after the version line.
  auto pins = catalog::Pins();
  if (!pins) return pins.error();
  if (auto r = writeOutput(inv.out, "zarnu " + settings::Version() + "\n"); !r) return r;
  for (const auto& pin : *pins) {
    if (auto r = writeOutput(inv.out, "  " + pin + "\n"); !r) return r;
  }
  return Ok();
}

}  // namespace

cli::Command newVersionCommand() {
  // Shared ownership: the closure in cmd.run keeps the object alive after this function returns,
  // and the flag's raw pointer relies on that.
  auto flags = std::make_shared<versionFlags>();
  cli::Command cmd("version", "Print the CLI version and the images it pins");
  modes(cmd, {"server", "remote"});
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->licenses, "licenses", false,
                   "print the licenses of the third-party code in this binary");
  cmd.run = [flags](cli::Invocation& inv) { return runVersion(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
