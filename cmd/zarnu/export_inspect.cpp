// zarnu export inspect: shows an export's header and checks its files, without a key.
#include <filesystem>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/identity.h"
#include "internal/archive/archive.h"
#include "internal/base/file.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportInspect(cli::Invocation& inv) {
  const std::string& path = inv.args[0];
  auto inspection = archive::Inspect(path);
  if (!inspection) return inspection.error();
  const archive::Metadata& md = inspection->Metadata;
  const archive::Header& h = md.Header;
  ui::Heading("{}", std::filesystem::path(path).filename());
  ui::Info("  Created           {}", h.CreatedAt);
  ui::Info("  Zarnu version     {}", h.AppVersion);
  ui::Info("  Last migration    {}", h.Migration);
  ui::Info("  Source            {}", h.Source);
  ui::Info("  Maintenance since {}",
           h.MaintenanceSince.value_or("not recorded (exported with --force)"));
  for (const archive::File& f : md.Files) {
    ui::Info("  File              {} ({})", f.Name, humanSize(f.Size));
  }
  for (const std::string& r : describeRecipients(h.Recipients)) {
    ui::Info("  Recipient         {}", r);
  }
  if (!inspection->Problems.empty()) {
    for (const std::string& p : inspection->Problems) ui::Warn("{}", p);
    return Errorf("{} is damaged", path);
  }
  ui::Done("All {} files match their checksums", md.Files.size());
  return Ok();
}

}  // namespace

cli::Command newExportInspectCommand() {
  cli::Command cmd("inspect FILE", "Show an export's header and check its files, without a key");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportInspect;
  return cmd;
}

}  // namespace zarnu::cmd
