// The lines that ui's line printers write on a terminal, colours included, as the tests of the
// gateway commands compare them.
#pragma once

#include <string>

namespace zarnu::cmd {

// A "✓" line, as ui::Done prints it.
inline std::string done(const std::string& line) { return "\x1b[32m✓ \x1b[0m" + line + "\n"; }
// A "!" line, as ui::Warn prints it.
inline std::string warned(const std::string& line) { return "\x1b[33m! \x1b[0m" + line + "\n"; }

}  // namespace zarnu::cmd
