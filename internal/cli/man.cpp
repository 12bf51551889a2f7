// One roff man page of the whole command tree.
#include <sstream>

#include "internal/base/text.h"
#include "internal/cli/cli.h"

namespace zarnu::cli {

namespace {

// Text safe in roff: backslashes and hyphens escaped, a line that would start a request
// guarded.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // At the start of a line a dot or an apostrophe would be read as a request. The zero-width \&
    // in front makes it ordinary text, so ".x" is written as "\&.x".
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // Set again after each newline, so every line of a longer text is guarded and not just the
    // first.
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

void flagsSection(std::ostringstream& s, const Command& cmd) {
  std::vector<const Flag*> flags = cmd.VisibleFlags(FlagSource::Own);
  for (const Flag* f : cmd.VisibleFlags(FlagSource::Inherited)) flags.push_back(f);
  for (const Flag* f : flags) {
    s << ".TP\n\\fB";
    if (f->shorthand() != 0) s << "\\-" << f->shorthand() << "\\fR, \\fB";
    s << "\\-\\-" << roff(f->name()) << "\\fR";
    // A boolean flag needs no argument, so only the other kinds show one, as in "--replicas
    // value".
    if (f->kind() != FlagKind::Bool) s << " \\fIvalue\\fR";
    s << "\n" << roff(f->help());
    std::string def = f->DefaultText();
    if (!def.empty()) s << " (default " << roff(def) << ")";
    s << "\n";
  }
}

void commandSection(std::ostringstream& s, const Command& cmd) {
  // Returns before the recursion, so the subcommands of a hidden command are left out as well,
  // even those not hidden themselves.
  if (cmd.hidden) return;
  // The root gets no section here because ManPage has already written its description and options.
  // Its children are still visited.
  if (cmd.Parent() != nullptr) {
    s << ".SS \"" << roff(cmd.Path()) << "\"\n";
    s << roff(cmd.long_help.empty() ? cmd.short_help : cmd.long_help) << "\n";
    s << ".PP\n\\fB" << roff(cmd.UseLine()) << "\\fR\n";
    flagsSection(s, cmd);
  }
  for (const auto& c : cmd.Commands()) commandSection(s, *c);
}

}  // namespace

std::string ManPage(const Command& root, std::string_view version) {
  std::ostringstream s;
  std::string name = root.Name();
  s << ".TH \"" << base::ToUpper(name) << "\" \"1\" \"\" \"" << roff(name) << " " << roff(version)
    << "\" \"" << roff(name) << " manual\"\n";
  s << ".SH NAME\n" << roff(name) << " \\- " << roff(root.short_help) << "\n";
  s << ".SH SYNOPSIS\n\\fB" << roff(root.UseLine()) << "\\fR\n";
  s << ".SH DESCRIPTION\n"
    << roff(root.long_help.empty() ? root.short_help : root.long_help) << "\n";
  s << ".SH OPTIONS\n";
  flagsSection(s, root);
  s << ".SH COMMANDS\n";
  commandSection(s, root);
  return s.str();
}

}  // namespace zarnu::cli
