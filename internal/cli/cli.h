// A small command-line parser: a tree of commands with use lines, short and long help,
// annotations, hidden commands, argument checks, a persistent pre-run and persistent flags that
// sub-commands inherit; the flag kinds bool, string, integer, repeated string, comma list and
// duration; help pages, a help command, shell completion scripts and a man page.
//
// A command is a value built by its constructor:
//
//   cli::Command newLogsCommand() {
//     auto flags = std::make_shared<logsFlags>();
//     cli::Command cmd("logs COMPONENT", "Show a component's container logs");
//     cmd.args = cli::ExactArgs(1);
//     cmd.annotations["modes"] = "server";
//     cmd.Flags().Bool(&flags->follow, "follow", false, "keep printing new lines").Short('f');
//     cmd.run = [flags](cli::Invocation& inv) { return runLogs(inv, *flags); };
//     return cmd;
//   }
//
// Flags are bound to variables that must live as long as the command: keep them in a shared
// record that the run function captures. Before each Execute every flag is set back to its
// default.
//
// A sub-command added with AddLazy is built when it is first needed, so that a run builds the
// commands its command line names and not the whole tree:
//
//   root.AddLazy("logs", newLogsCommand);
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::cli {

class Command;
struct RunOptions;

// How a stream shows text: with colours or without, and how many columns wide it is.
struct Terminal {
  bool color = false;
  int width = 120;
};

// What a run function (and the persistent pre-run) gets.
struct Invocation {
  const Context& ctx;
  Command& command;               // the command that runs
  std::vector<std::string> args;  // its positional arguments
  // The whole command line, the program as invoked first.
  const std::vector<std::string>& argv;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  Terminal out_term;  // how standard output shows text (for help pages)

  // True when the flag of this long name was given on the command line (the command's own or an
  // inherited one).
  bool Changed(std::string_view name) const;
  // Prints the command's help page on out.
  void PrintHelp() const;
};

using RunFunc = std::function<Result<void>(Invocation&)>;
using ArgsCheck = std::function<Result<void>(const Command&, const std::vector<std::string>&)>;

// Argument checks. NoArgs refuses a word with the unknown-command error, so that it gets the
// usage hint of the error block: `unknown command "W" for "zarnu status"`.
ArgsCheck NoArgs();
ArgsCheck ArbitraryArgs();
ArgsCheck ExactArgs(int n);     // "accepts N arg(s), received M"
ArgsCheck MaximumNArgs(int n);  // "accepts at most N arg(s), received M"
ArgsCheck MinimumNArgs(int n);  // "requires at least N arg(s), only received M"

enum class FlagKind { Bool, String, Int, Strings, StringList, Duration };

// What of a value is a secret, never to be echoed: nothing, all of it, or the part behind the
// first "=" of a KEY=VALUE.
enum class SecretPart { None, Whole, Value };

class Flag {
 public:
  // A one-letter form, used as -x.
  Flag& Short(char c) {
    short_ = c;
    return *this;
  }
  // Left out of help pages and completions.
  Flag& Hide() {
    hidden_ = true;
    return *this;
  }
  // Its values are secrets: Redacted shows them as "…".
  Flag& Secret(SecretPart part = SecretPart::Whole) {
    secret_ = part;
    return *this;
  }

  const std::string& name() const { return name_; }
  char shorthand() const { return short_; }
  const std::string& help() const { return help_; }
  FlagKind kind() const { return kind_; }
  bool hidden() const { return hidden_; }
  SecretPart secret() const { return secret_; }
  bool changed() const { return changed_; }
  // The default as help shows it; empty for false, "", 0-free lists and a zero duration.
  std::string DefaultText() const;
  // "--name", or "-x, --name" with a short form (as parser messages name it).
  std::string Display() const;

 private:
  friend class FlagSet;
  friend class Parser;
  friend Result<void> Execute(const Context&, Command&, const RunOptions&);
  Result<void> set(std::string_view value);
  void reset();

  std::string name_;
  char short_ = 0;
  std::string help_;
  FlagKind kind_ = FlagKind::Bool;
  bool hidden_ = false;
  SecretPart secret_ = SecretPart::None;
  bool changed_ = false;
  void* target_ = nullptr;
  // The default: a bool, int and duration as text; lists joined by ",".
  std::string default_;
  std::vector<std::string> default_list_;
};

class FlagSet {
 public:
  Flag& Bool(bool* target, std::string name, bool def, std::string help);
  Flag& String(std::string* target, std::string name, std::string def, std::string help);
  Flag& Int(int* target, std::string name, int def, std::string help);
  // Given more than once, each value is added: --env A=1 --env B=2.
  Flag& Strings(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                std::string help);
  // A comma list, also repeatable: --addresses a,b --addresses c gives a, b, c.
  Flag& StringList(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                   std::string help);
  // A duration in the compact form: 90s, 1h30m.
  Flag& Duration(base::Duration* target, std::string name, base::Duration def, std::string help);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char c) const;
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::string name, std::string help, FlagKind kind, void* target);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Which flags of a command VisibleFlags gives: its own (local and persistent), or the
// persistent flags of its parents that no nearer flag of the same name hides.
enum class FlagSource { Own, Inherited };

class Command {
 public:
  // use is the name followed by the arguments as help shows them ("logs COMPONENT").
  explicit Command(std::string use, std::string short_help = "");
  Command(Command&& other) noexcept;
  Command& operator=(Command&& other) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  std::string use;
  std::string short_help;
  std::string long_help;  // shown at the top of the help page instead of short_help
  std::string example;    // an EXAMPLES section when set
  bool hidden = false;    // left out of help listings and completions
  // What of each positional argument is a secret (Redacted).
  SecretPart secret_args = SecretPart::None;
  std::map<std::string, std::string> annotations;
  ArgsCheck args;  // unset: any arguments
  // The body. A command without one prints its help when run, whatever follows it.
  RunFunc run;
  // Runs before the body of this command and of every command below it that has no
  // pre-run of its own (the nearest one up the tree is taken).
  RunFunc persistent_pre_run;

  // Adds a sub-command (kept in registration order) and returns it.
  Command& Add(Command child);
  // Adds a sub-command that build makes only when it is needed: when Child is asked for name
  // (which must be the first word of its use), or when the sub-commands are listed (Commands,
  // help pages, completion, the man page). It keeps its place among those added with Add.
  void AddLazy(std::string name, std::function<Command()> build);

  // Flags of this command only, and flags that sub-commands inherit.
  FlagSet& Flags() { return *flags_; }
  FlagSet& PersistentFlags() { return *persistent_; }
  const FlagSet& Flags() const { return *flags_; }
  const FlagSet& PersistentFlags() const { return *persistent_; }

  // The first word of use.
  std::string Name() const;
  // The names from the root down, joined by blanks ("zarnu add sqld").
  std::string Path() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  // The sub-commands in registration order, every lazy one built.
  const std::vector<std::unique_ptr<Command>>& Commands() const;
  // The sub-command of this name, building it if it was added lazily; nullptr if there is none.
  Command* Child(std::string_view name) const;
  // The flags of source that are not hidden, sorted by name.
  std::vector<const Flag*> VisibleFlags(FlagSource source) const;
  Flag* FindFlag(std::string_view name) const;
  Flag* FindShort(char c) const;

  // The usage line: "zarnu add [command] [--flags]", "zarnu logs COMPONENT [--flags]".
  std::string UseLine() const;
  // Writes the help page.
  void Help(std::ostream& out, const Terminal& term) const;

 private:
  friend Result<void> Execute(const Context&, Command&, const RunOptions&);
  friend class Parser;
  void relink();
  // Builds the lazy sub-command at index i of children_.
  void build(size_t i) const;
  // Whether a sub-command of this name was added, built or not; builds nothing.
  bool hasChild(std::string_view name) const;
  // Calls fn on this command and on every built command below it; lazy ones stay unbuilt.
  void eachBuilt(const std::function<void(Command&)>& fn);
  // Gives this command and every built command below it the -h/--help flag.
  void addHelpFlags();

  // A sub-command not built yet: its name and its constructor.
  struct Lazy {
    std::string name;
    std::function<Command()> build;
  };

  Command* parent_ = nullptr;
  bool want_help_ = false;
  bool want_version_ = false;
  // Set on the root once Execute has given every command its help flag; a lazy sub-command
  // built afterwards gets it when it is built.
  bool has_help_flags_ = false;
  // Registration order; a lazy sub-command is a nullptr here until it is built, with its
  // constructor at the same index of lazy_.
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::vector<Lazy> lazy_;
  std::unique_ptr<FlagSet> flags_;
  std::unique_ptr<FlagSet> persistent_;
};

struct RunOptions {
  std::vector<std::string> argv;  // program first
  std::string version;            // --version on the root prints "<root> version <version>"
  std::ostream* out = nullptr;    // standard output when nullptr
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  std::optional<Terminal> out_term;  // read from standard output when unset
};

// Parses argv against the tree and runs the command it names. Before parsing it adds, once, a
// -h/--help flag to every command, -v/--version to the root, and to the root the commands
// help, completion (bash, zsh, fish) and the hidden man. The parser checks flags and argument
// counts before the pre-run; -h answers before them.
Result<void> Execute(const Context& ctx, Command& root, const RunOptions& options);

// A command line to echo where others may read it (a terminal, a log, a shared screen).
struct Echo {
  std::vector<std::string> words;  // argv with every secret value as "…", or "KEY=…"
  bool redacted = false;           // a secret was left out
};
// argv (the program first) as the parser reads it against root: each value of a secret flag
// (long or short, joined with "=" or the next word) and each positional argument of a command
// with secret_args, as "…" (SecretPart::Whole) or as its part up to the first "=" followed by
// "…" (SecretPart::Value); every other word as it is.
Echo Redacted(Command& root, const std::vector<std::string>& argv);

// True when a message is one of the parser's usage errors, which the error block follows with
// "Try --help for usage.".
bool IsUsageError(std::string_view message);

// Writes the error block for message: a blank line, the header " ERROR " at two columns, a blank
// line, the message (transformed by transform when given) and "." at two columns wrapped at
// term.width - 4, a blank line, and for a usage error the hint line and a blank line.
void PrintErrorBlock(std::ostream& out, const Terminal& term, std::string_view message,
                     const std::function<std::string(std::string_view)>& transform = {});

// The completion script of the tree for "bash", "zsh" or "fish".
std::string CompletionScript(const Command& root, std::string_view shell);
// One roff man page of the whole tree.
std::string ManPage(const Command& root, std::string_view version);

// The terminal facts of a descriptor: colours when it is a terminal and TERM is not "dumb"; the
// width of its terminal, else 120.
Terminal TerminalOf(int fd);

}  // namespace zarnu::cli
