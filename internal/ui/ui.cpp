/*
 * Asks the operator questions and prints lines over a replaceable set of streams. Confirm and
 * Secret each build a one-field form and pass it to Run, which refuses without a terminal, flushes
 * earlier output and calls RunForm. The streams and the Accessible flag are shared by the whole
 * process and have no lock.
 */
#include "internal/ui/ui.h"

#include <cstdlib>
#include <iostream>

#include "internal/base/text.h"

namespace zarnu::ui {

const Error ErrNoTerminal("this needs an answer and there is no terminal to ask on");

bool Accessible = false;

namespace {
// Created on first use, so it is ready even when called during static initialisation.
Streams& streams() {
  static Streams s;
  return s;
}
std::ostream& output() {
  std::ostream* out = streams().out;
  return out ? *out : std::cout;
}
bool dumbTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}
}  // namespace

Streams SetStreams(Streams s) {
  // The previous streams are returned so that a caller can put them back later.
  Streams old = streams();
  streams() = s;
  return old;
}

const Streams& CurrentStreams() { return streams(); }

void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::ostream& out = output();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

bool Interactive() { return IsTerminal(streams().in_fd) && IsTerminal(streams().out_fd); }

// Takes the groups by value because RunForm needs a modifiable vector.
Result<void> Run(const Context& ctx, std::vector<Group> groups) {
  if (!Interactive()) return ErrNoTerminal;
  // Lines printed before the form must appear above it.
  output().flush();
  FormOptions options;
  options.in_fd = streams().in_fd;
  options.out_fd = streams().err_fd;
  options.accessible = Accessible || dumbTerminal();
  return RunForm(ctx, groups, options);
}

Result<bool> Confirm(const Context& ctx, std::string_view title, std::string_view description,
                     bool yes) {
  // Comes before the terminal check, so a given yes works in scripts too.
  if (yes) return true;
  if (!Interactive()) {
    return Errorf("{} Pass --yes to go ahead without a terminal", base::TrimSpace(title));
  }
  // Starting on false makes a bare Enter mean No. An aborted form comes back as an error, not as
  // false.
  bool answer = false;
  std::vector<Group> groups{Group{{YesNo{std::string(title), std::string(description), &answer}}}};
  if (auto r = Run(ctx, std::move(groups)); !r) return r.error();
  return answer;
}

Result<secrets::Secret> Secret(const Context& ctx, std::string_view title,
                               std::string_view description) {
  std::string answer;
  Input input{.title = std::string(title),
              .description = std::string(description),
              .value = &answer,
              .hidden = true,
              .validate = [](const std::string& v) -> Result<void> {
                // Blanks alone are refused, matching the trim on return: " abc " gives "abc", and
                // the result is never empty.
                if (base::TrimSpace(v).empty()) return Errorf("enter a value");
                return Ok();
              }};
  std::vector<Group> groups{Group{{std::move(input)}}};
  if (auto r = Run(ctx, std::move(groups)); !r) return r.error();
  return secrets::Secret(std::string(base::TrimSpace(answer)));
}

}  // namespace zarnu::ui
