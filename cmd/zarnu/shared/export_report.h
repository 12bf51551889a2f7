// What the database commands share: the progress printer handed to the export run and the export
// load, and the report of a finished export.
#pragma once

#include <string_view>

#include "internal/export/fwd.h"

namespace zarnu::cmd {

// Prints one progress line of a long operation, faint and indented by two spaces.
void progressLine(std::string_view line);

// The report of a finished export: where it is, its size and release, its recipients and
// whether the dashboard lists it.
void printExport(const export_::RunResult& result);

}  // namespace zarnu::cmd
