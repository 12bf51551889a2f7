// The error block that zarnu prints when a command fails, and the two rewrites of a message
// before it is shown.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cli/cli.h"

namespace zarnu::cmd {

// The first word to a capital when it is all lower-case letters (trailing punctuation aside).
std::string sentenceStart(std::string_view text);
// The error with one final period (and the blanks and newlines behind it) dropped from its
// message; unchanged when the message does not end in a period. The cause stays reachable.
Error withoutFinalPeriod(const Error& err);
// Prints the error block of err on out.
void printError(std::ostream& out, const cli::Terminal& term, const Error& err);
// The error block's terminal: colours when standard error is a terminal, the width of standard
// output's terminal (at most 120, 120 when it cannot be read).
cli::Terminal errorTerminal();

}  // namespace zarnu::cmd
