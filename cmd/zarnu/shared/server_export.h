// The server export that db export runs on the server of an install.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/export/fwd.h"

namespace zarnu::cmd {

// The server export of the install in currentMode.dir: to <install>/exports, or to target
// (keeping the local archive with keepLocal), encrypted to the recipients in files or else to
// the stored ones, with the app in maintenance while its databases are read and taken out of it
// afterwards unless keepDown. Refuses without root (requireRoot) and waits for the install lock,
// which it holds with the running record "export" (runningOperation) until the export ends.
Result<void> runServerExport(const Context& ctx, const std::vector<std::string>& files,
                             bool keepDown, const std::optional<export_::S3Target>& target,
                             bool keepLocal);

}  // namespace zarnu::cmd
