// Help pages and the error block.
#include <ostream>

#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/ui/term.h"

namespace zarnu::cli {

namespace {

// The smallest width a description is wrapped to. On a narrow terminal the lines run past the edge
// rather than the wrap width falling to zero or below: with descriptions starting at column 21 on
// a 30-column terminal only 9 columns are left, so 20 are used.
constexpr int kMinDescription = 20;

std::string title(const Terminal& t, std::string_view text) {
  return t.color ? ui::Bold(text) : std::string(text);
}

std::string entry(const Terminal& t, std::string_view text) {
  return t.color ? ui::Cyan(text) : std::string(text);
}

// Rows of a two-column section: entries at four columns, descriptions two blanks after the
// longest entry, wrapped to the width with their continuation lines under the description.
void writeRows(std::ostream& out, const Terminal& t,
               const std::vector<std::pair<std::string, std::string>>& rows) {
  int longest = 0;
  for (const auto& [left, _] : rows) longest = std::max(longest, ui::DisplayWidth(left));
  // Four blanks of indent, the longest entry and a gap of two. With "   --accessible" (15 columns)
  // descriptions start after column 21.
  int column = 4 + longest + 2;
  int width = std::max(kMinDescription, t.width - column);
  for (const auto& [left, right] : rows) {
    // Measured on the plain entry, since colour codes take no columns on screen. Next to a longest
    // entry of 15, "-h --help" (9) gets 15 - 9 + 2 = 8 blanks.
    std::string pad(static_cast<size_t>(longest - ui::DisplayWidth(left) + 2), ' ');
    out << "    " << entry(t, left);
    // The padding is written only after this test, so a row without a description has no trailing
    // blanks.
    if (right.empty()) {
      out << "\n";
      continue;
    }
    out << pad;
    auto lines = base::Split(ui::Wrap(right, width), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out << std::string(static_cast<size_t>(column), ' ');
      out << lines[i] << "\n";
    }
  }
}

// Three blanks stand in for a missing "-x ", so that the long names line up.
std::string flagEntry(const Flag& f) {
  std::string s = f.shorthand() != 0 ? fmt::format("-{} ", f.shorthand()) : "   ";
  return s + "--" + f.name();
}

std::string flagHelp(const Flag& f) {
  std::string help = f.help();
  std::string def = f.DefaultText();
  if (!def.empty()) help += fmt::format(" (default {})", def);
  return help;
}

}  // namespace

// A command whose subcommands are all hidden is shown as a leaf. A leaf joins its parent's path
// with its own use text, which keeps argument names: "zarnu" and "logs COMPONENT" give "zarnu logs
// COMPONENT [--flags]".
std::string Command::UseLine() const {
  bool group = false;
  for (const auto& c : Commands()) group = group || !c->hidden;
  if (parent_ == nullptr) return use + (group ? " [command]" : "") + " [--flags]";
  if (group) return Path() + " [command] [--flags]";
  return parent_->Path() + " " + use + " [--flags]";
}

void Command::Help(std::ostream& out, const Terminal& t) const {
  std::string desc = long_help.empty() ? short_help : long_help;
  out << "\n";
  for (const auto& line :
       base::Split(ui::Wrap(desc, std::max(kMinDescription, t.width - 2)), "\n")) {
    out << (line.empty() ? "" : "  ") << line << "\n";
  }
  out << "\n  " << title(t, "USAGE") << "\n\n    " << UseLine() << "\n";
  if (!example.empty()) {
    out << "\n  " << title(t, "EXAMPLES") << "\n\n";
    for (const auto& line : base::Split(example, "\n")) {
      out << (line.empty() ? "" : "    ") << line << "\n";
    }
  }
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& c : Commands()) {
    if (!c->hidden) commands.emplace_back(c->Name(), c->short_help);
  }
  if (!commands.empty()) {
    out << "\n  " << title(t, "COMMANDS") << "\n\n";
    writeRows(out, t, commands);
  }
  std::vector<std::pair<std::string, std::string>> flags;
  // Own and inherited flags go into one table, own flags first, so that both share one description
  // column.
  for (const Flag* f : VisibleFlags(FlagSource::Own))
    flags.emplace_back(flagEntry(*f), flagHelp(*f));
  for (const Flag* f : VisibleFlags(FlagSource::Inherited))
    flags.emplace_back(flagEntry(*f), flagHelp(*f));
  if (!flags.empty()) {
    out << "\n  " << title(t, "FLAGS") << "\n\n";
    writeRows(out, t, flags);
  }
  out << "\n";
}

void PrintErrorBlock(std::ostream& out, const Terminal& t, std::string_view message,
                     const std::function<std::string(std::string_view)>& transform) {
  std::string text = transform ? transform(message) : std::string(message);
  text += ".";
  std::string header = " ERROR ";
  out << "\n  " << (t.color ? ui::ErrorHeader(header) : header) << "\n\n";
  // Two columns go to the indent and two stay free at the right, so 120 columns wrap at 116. The
  // lower bound of 1 keeps the width positive on a tiny terminal.
  for (const auto& line : base::Split(ui::Wrap(text, std::max(1, t.width - 4)), "\n")) {
    out << "  " << (t.color ? ui::Red(line) : line) << "\n";
  }
  out << "\n";
  // The hint depends on the message as it was passed in, so a transform that rewords the text does
  // not change the decision.
  if (IsUsageError(message)) {
    std::string flag = " --help ";
    out << "  " << (t.color ? ui::Red("Try") + ui::Cyan(flag) : "Try" + flag) << "for usage.\n\n";
  }
  out.flush();
}

}  // namespace zarnu::cli
