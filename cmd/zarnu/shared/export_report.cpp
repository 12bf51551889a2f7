// The progress printer of the export run and the export load, and the report of a finished
// export.
#include "cmd/zarnu/shared/export_report.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "cmd/zarnu/shared/helpers.h"
#include "internal/base/text.h"
#include "internal/export/run.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// The shown path made absolute; the path itself for an address or when that fails.
std::string absoluteForm(const std::string& shown) {
  if (shown.find("://") != std::string::npos) return shown;
  std::error_code ec;
  auto abs = std::filesystem::absolute(shown, ec);
  if (ec) return shown;
  return abs.lexically_normal().native();
}

}  // namespace

void progressLine(std::string_view line) { ui::Faint("  {}", line); }

void printExport(const export_::RunResult& result) {
  std::string shown = result.Path.native();
  if (shown.empty() && !result.Locations.empty()) shown = result.Locations.front().Location;
  ui::Done("Exported {} ({}) from Zarnu {}", shown, humanSize(result.Size), result.AppVersion);
  const std::string absolute = absoluteForm(shown);
  for (const auto& location : result.Locations) {
    if (location.Location != shown && location.Location != absolute) {
      ui::Info("Also at {}", location.Location);
    }
  }
  ui::Info("Encrypted to {}", base::Join(result.Fingerprints, ", "));
  for (const auto& warning : result.Warnings) ui::Warn("{}", warning);
  if (result.Console) {
    ui::Info("Zarnu Cloud lists this export in its console, not on the instance's dashboard.");
  } else if (result.RecordErr) {
    ui::Warn("The export is not listed on the dashboard: recording it failed: {}",
             *result.RecordErr);
  } else if (result.Recorded) {
    ui::Info("Recorded on Dashboard → System → Exports.");
  } else {
    ui::Info("This release has no export records, so the dashboard does not list it.");
  }
}

}  // namespace zarnu::cmd
