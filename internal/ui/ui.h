// What the operator reads and answers: the line printers on standard output, and questions
// asked through terminal forms drawn on standard error and read from standard input.
#pragma once

#include <fmt/core.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/secrets/secrets.h"
#include "internal/ui/form.h"
#include "internal/ui/term.h"

namespace zarnu::ui {

// "this needs an answer and there is no terminal to ask on"
extern const Error ErrNoTerminal;

// Bound to the root's --accessible flag: forms ask plain line-by-line prompts.
extern bool Accessible;

// The streams of this package: the line printers write to out; Interactive tests in_fd and
// out_fd; forms read in_fd and draw on err_fd. The defaults are the process's standard streams.
struct Streams {
  std::ostream* out = nullptr;  // nullptr: standard output
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
};
// For tests and for the command runner: replaces the streams (returns the previous ones).
Streams SetStreams(Streams s);
const Streams& CurrentStreams();

// Writes one line (a newline is appended) to the output as a single write, then flushes it.
void PrintLine(std::string_view line);

// The line printers. Their escape sequences are written also when the output is no terminal.
template <class... Args>
void Heading(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(Bold(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void Done(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(Green("✓ ") + fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(Yellow("! ") + fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Faint(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(FaintText(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(fmt::format(f, std::forward<Args>(args)...));
}

// True when standard input and standard output are both terminals (input tested first).
bool Interactive();

// Runs a form of the given groups, one after another; a group whose hide condition holds when
// it is reached is skipped. Without a terminal it asks nothing and fails with ErrNoTerminal.
// With Accessible set, or TERM exactly "dumb", it asks plain prompts instead of drawing the
// form. An aborted form fails with ErrAborted; a done context with its error.
Result<void> Run(const Context& ctx, std::vector<Group> groups);

// A yes/no question starting at No. yes answers true without asking (also without a terminal);
// without a terminal it fails with "<title> Pass --yes to go ahead without a terminal".
Result<bool> Confirm(const Context& ctx, std::string_view title, std::string_view description,
                     bool yes);

// A hidden text question that refuses a blank answer with "enter a value"; the answer comes back
// trimmed. Fails as Run does.
Result<secrets::Secret> Secret(const Context& ctx, std::string_view title,
                               std::string_view description);

}  // namespace zarnu::ui
