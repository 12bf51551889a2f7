/*
 * Turns a command line into a call of one run function in a tree of commands. Execute adds the
 * built-in commands and flags and puts flags back to their defaults. Parser then works in two
 * passes: find walks the words down the tree and marks those that name commands, and parse reads
 * the rest as flags and arguments of the command found. Flags write straight into variables bound
 * at registration, so run functions read values there. Redacted makes the same two passes but
 * echoes words instead of setting flags. Lookups build lazy commands, so even const methods can
 * change the tree.
 */
#include "internal/cli/cli.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "internal/base/text.h"
#include "internal/ui/term.h"

namespace zarnu::cli {

// ---- Invocation

bool Invocation::Changed(std::string_view name) const {
  // Resolved as the parser resolves it, so a name this command cannot see gives false rather than
  // an error. A flag given with its default value still counts as changed.
  const Flag* f = command.FindFlag(name);
  return f != nullptr && f->changed();
}

void Invocation::PrintHelp() const { command.Help(out, out_term); }

// ---- argument checks

ArgsCheck NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    if (!args.empty()) {
      // Just the first extra word is named. The opening "unknown command" is one of the prefixes
      // IsUsageError looks for, so keep the two in step.
      return Errorf("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.Path()));
    }
    return Ok();
  };
}

ArgsCheck ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Result<void> { return Ok(); };
}

ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    // The cast keeps the comparison signed; against a size_t, a negative n would turn into a huge
    // count.
    if (static_cast<int>(args.size()) != n) {
      return Errorf("accepts {} arg(s), received {}", n, args.size());
    }
    return Ok();
  };
}

ArgsCheck MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (static_cast<int>(args.size()) > n) {
      return Errorf("accepts at most {} arg(s), received {}", n, args.size());
    }
    return Ok();
  };
}

ArgsCheck MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<void> {
    if (static_cast<int>(args.size()) < n) {
      return Errorf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return Ok();
  };
}

// ---- flags

namespace {

// Matches whole spellings, so "tRuE" or "yes" gives nullopt, which Flag::set turns into an error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Flag::Display() const {
  if (short_ != 0) return fmt::format("-{}, --{}", short_, name_);
  return "--" + name_;
}

std::string Flag::DefaultText() const {
  // Compares the stored text, not the bound variable, so the answer stays the same after parsing
  // has changed the value.
  switch (kind_) {
    case FlagKind::Bool:
      return default_ == "true" ? "true" : "";
    case FlagKind::Int:
      return default_ == "0" ? "" : default_;
    case FlagKind::Duration:
      return default_ == "0s" ? "" : default_;
    case FlagKind::Strings:
    case FlagKind::StringList:
      return base::Join(default_list_, ",");
    case FlagKind::String:
      return default_;
  }
  return "";
}

// Converts value by kind and writes it through target_. A scalar that fails to convert leaves both
// the target and changed_ as they were, because changed_ is set after the switch.
Result<void> Flag::set(std::string_view value) {
  switch (kind_) {
    case FlagKind::Bool: {
      auto b = parseBool(value);
      if (!b) return Errorf("want true or false");
      *static_cast<bool*>(target_) = *b;
      break;
    }
    case FlagKind::String:
      *static_cast<std::string*>(target_) = std::string(value);
      break;
    case FlagKind::Int: {
      std::string_view digits = value;
      // std::from_chars accepts a minus sign but no plus, so "+5" has to lose its sign first.
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      int v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // Tested before the general failure so that a number too big for int gets its own message.
      if (ec == std::errc::result_out_of_range) return Errorf("out of range");
      // The end check refuses trailing text: "12x" parses as 12 but stops before the x.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return Errorf("not a whole number");
      }
      *static_cast<int*>(target_) = v;
      break;
    }
    case FlagKind::Duration: {
      auto d = base::ParseDuration(value);
      if (!d) return d.error();
      *static_cast<base::Duration*>(target_) = *d;
      break;
    }
    case FlagKind::Strings:
    case FlagKind::StringList: {
      auto* list = static_cast<std::vector<std::string>*>(target_);
      // The first value given replaces the default list and later ones append. With default {x},
      // giving a and then b leaves {a, b}. This relies on changed_ still being false at the first
      // call.
      if (!changed_) list->clear();
      if (kind_ == FlagKind::Strings) {
        list->emplace_back(value);
      } else if (!value.empty()) {
        for (auto& part : base::Split(value, ",")) list->push_back(std::move(part));
      }
      break;
    }
  }
  changed_ = true;
  return Ok();
}

// Writes the default into the bound variable and forgets that the flag was given. Registration
// uses it to set the first value, and Execute uses it to wipe what an earlier run left behind.
void Flag::reset() {
  changed_ = false;
  switch (kind_) {
    case FlagKind::Bool:
      *static_cast<bool*>(target_) = default_ == "true";
      break;
    case FlagKind::String:
      *static_cast<std::string*>(target_) = default_;
      break;
    case FlagKind::Int: {
      int v = 0;
      // The text comes from std::to_string in FlagSet::Int, so it has no plus sign and fits an
      // int.
      std::from_chars(default_.data(), default_.data() + default_.size(), v);
      *static_cast<int*>(target_) = v;
      break;
    }
    // The default is kept as text and parsed back here, so it has to survive the trip through
    // FormatDuration and ParseDuration; text that does not parse gives zero.
    case FlagKind::Duration:
      *static_cast<base::Duration*>(target_) =
          base::ParseDuration(default_).value_or(base::Duration::zero());
      break;
    case FlagKind::Strings:
    case FlagKind::StringList:
      *static_cast<std::vector<std::string>*>(target_) = default_list_;
      break;
  }
}

// The pointer loses its type here, and set and reset cast it back by kind, so kind and the type
// behind target must agree. Each Flag has its own allocation, so the returned reference stays
// valid when flags_ grows. Duplicate names are not refused; Lookup returns the one registered
// first.
Flag& FlagSet::add(std::string name, std::string help, FlagKind kind, void* target) {
  auto f = std::make_unique<Flag>();
  f->name_ = std::move(name);
  f->help_ = std::move(help);
  f->kind_ = kind;
  f->target_ = target;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  Flag& f = add(std::move(name), std::move(help), FlagKind::Bool, target);
  f.default_ = def ? "true" : "false";
  // The default has to be stored before reset, which copies it into the target. The other
  // registration methods keep the same order.
  f.reset();
  return f;
}

Flag& FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  Flag& f = add(std::move(name), std::move(help), FlagKind::String, target);
  f.default_ = std::move(def);
  f.reset();
  return f;
}

Flag& FlagSet::Int(int* target, std::string name, int def, std::string help) {
  Flag& f = add(std::move(name), std::move(help), FlagKind::Int, target);
  f.default_ = std::to_string(def);
  f.reset();
  return f;
}

Flag& FlagSet::Strings(std::vector<std::string>* target, std::string name,
                       std::vector<std::string> def, std::string help) {
  Flag& f = add(std::move(name), std::move(help), FlagKind::Strings, target);
  f.default_list_ = std::move(def);
  f.reset();
  return f;
}

Flag& FlagSet::StringList(std::vector<std::string>* target, std::string name,
                          std::vector<std::string> def, std::string help) {
  Flag& f = add(std::move(name), std::move(help), FlagKind::StringList, target);
  f.default_list_ = std::move(def);
  f.reset();
  return f;
}

Flag& FlagSet::Duration(base::Duration* target, std::string name, base::Duration def,
                        std::string help) {
  Flag& f = add(std::move(name), std::move(help), FlagKind::Duration, target);
  f.default_ = base::FormatDuration(def);
  f.reset();
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand() == c) return f.get();
  }
  return nullptr;
}

// ---- commands

void Command::eachBuilt(const std::function<void(Command&)>& fn) {
  fn(*this);
  for (const auto& c : children_) {
    if (c) c->eachBuilt(fn);
  }
}

void Command::addHelpFlags() {
  eachBuilt([](Command& cmd) {
    // A command that defines its own help flag keeps it, and the check also stops a second Execute
    // from adding another. The flag points at want_help_ inside this Command, so the command must
    // already be at its final address.
    if (cmd.Flags().Lookup("help") == nullptr) {
      cmd.Flags().Bool(&cmd.want_help_, "help", false, "Help for " + cmd.Name()).Short('h');
    }
  });
}

Command::Command(std::string use_line, std::string short_text)
    : use(std::move(use_line)),
      short_help(std::move(short_text)),
      flags_(std::make_unique<FlagSet>()),
      persistent_(std::make_unique<FlagSet>()) {}

// Children and flags live on the heap and keep their addresses, but the children's parent_ still
// points at the old object until relink. The moved-from command is left with null flag sets, so
// Flags() must not be called on it. Move a command before Execute adds the help and version flags,
// since their targets are members of the object itself.
Command::Command(Command&& o) noexcept
    : use(std::move(o.use)),
      short_help(std::move(o.short_help)),
      long_help(std::move(o.long_help)),
      example(std::move(o.example)),
      hidden(o.hidden),
      secret_args(o.secret_args),
      annotations(std::move(o.annotations)),
      args(std::move(o.args)),
      run(std::move(o.run)),
      persistent_pre_run(std::move(o.persistent_pre_run)),
      parent_(o.parent_),
      want_help_(o.want_help_),
      want_version_(o.want_version_),
      has_help_flags_(o.has_help_flags_),
      children_(std::move(o.children_)),
      lazy_(std::move(o.lazy_)),
      flags_(std::move(o.flags_)),
      persistent_(std::move(o.persistent_)) {
  relink();
}

Command& Command::operator=(Command&& o) noexcept {
  // Self-assignment returns early, before any member is moved onto itself.
  if (this == &o) return *this;
  use = std::move(o.use);
  short_help = std::move(o.short_help);
  long_help = std::move(o.long_help);
  example = std::move(o.example);
  hidden = o.hidden;
  secret_args = o.secret_args;
  annotations = std::move(o.annotations);
  args = std::move(o.args);
  run = std::move(o.run);
  persistent_pre_run = std::move(o.persistent_pre_run);
  parent_ = o.parent_;
  want_help_ = o.want_help_;
  want_version_ = o.want_version_;
  has_help_flags_ = o.has_help_flags_;
  children_ = std::move(o.children_);
  lazy_ = std::move(o.lazy_);
  flags_ = std::move(o.flags_);
  persistent_ = std::move(o.persistent_);
  relink();
  return *this;
}

Command::~Command() = default;

void Command::relink() {
  for (auto& c : children_) {
    if (c) c->parent_ = this;
  }
}

Command& Command::Add(Command child) {
  // The child is moved to the heap before its address is handed out, so the returned reference
  // survives later additions to children_.
  children_.push_back(std::make_unique<Command>(std::move(child)));
  // An empty entry keeps lazy_ the same length as children_; build, hasChild and Child use one
  // index for both.
  lazy_.emplace_back();
  children_.back()->parent_ = this;
  return *children_.back();
}

// The null child marks the slot as unbuilt, while its entry in lazy_ holds the name by which it
// can be found until then.
void Command::AddLazy(std::string name, std::function<Command()> build) {
  children_.emplace_back();
  lazy_.push_back(Lazy{std::move(name), std::move(build)});
}

// Call it just for a slot that is still null: once built, the entry in lazy_ is emptied and its
// function can no longer be called.
void Command::build(size_t i) const {
  auto child = std::make_unique<Command>(lazy_[i].build());
  lazy_[i] = Lazy{};
  // Building changes what the tree holds, not what it is: the lookups that build are const.
  child->parent_ = const_cast<Command*>(this);
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  // Execute adds help flags to commands that are already built, so one built later catches up
  // here. The child is on the heap by now, so the address its help flag keeps stays good.
  if (root->has_help_flags_) child->addHelpFlags();
  children_[i] = std::move(child);
}

const std::vector<std::unique_ptr<Command>>& Command::Commands() const {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (!children_[i]) build(i);
  }
  return children_;
}

std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::Path() const {
  // Recurses up to the root, so a command not yet added to a parent gives just its own name.
  if (parent_ == nullptr) return Name();
  return parent_->Path() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

bool Command::hasChild(std::string_view name) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    // A built child is compared by the first word of its use and an unbuilt one by its registered
    // name, because its entry in lazy_ is cleared on building.
    if (children_[i] ? children_[i]->Name() == name : lazy_[i].name == name) return true;
  }
  return false;
}

Command* Command::Child(std::string_view name) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (!children_[i]) {
      // Names are compared before building, so looking up one command leaves its lazy siblings
      // unbuilt.
      if (lazy_[i].name != name) continue;
      build(i);
    }
    // Checked again after building, since the name now comes from use. If it differs from the
    // registered name, the search goes on.
    if (children_[i]->Name() == name) return children_[i].get();
  }
  return nullptr;
}

std::vector<const Flag*> Command::VisibleFlags(FlagSource source) const {
  std::vector<const Flag*> out;
  if (source == FlagSource::Own) {
    for (const auto& f : flags_->All()) out.push_back(f.get());
    for (const auto& f : persistent_->All()) out.push_back(f.get());
  } else {
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
      for (const auto& f : c->persistent_->All()) {
        // A flag of the same name nearer down hides an inherited one.
        if (FindFlag(f->name()) == f.get()) out.push_back(f.get());
      }
    }
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const Flag* f) { return f->hidden(); }),
            out.end());
  // Stable, so among equal names a local flag stays ahead of a persistent one.
  std::stable_sort(out.begin(), out.end(),
                   [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return out;
}

// Local flags win, then persistent ones from this command upwards, so the nearest definition is
// found. Local flags of a parent are not searched: a flag in the root's Flags() is unknown to its
// sub-commands.
Flag* Command::FindFlag(std::string_view name) const {
  if (Flag* f = flags_->Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_->Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::FindShort(char ch) const {
  if (Flag* f = flags_->LookupShort(ch)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_->LookupShort(ch)) return f;
  }
  return nullptr;
}

// ---- parsing

class Parser {
 public:
  explicit Parser(Command& root) : root_(root) {}

  // Finds the command the words name; marks the words that named it.
  Command* find(const std::vector<std::string>& args, std::vector<bool>& used) {
    // Descends one level for each word that names a child and stops at "--" or the first word that
    // names none, so in "logs web status" the words after logs stay arguments if logs has no child
    // web.
    Command* cmd = &root_;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '-') {
        // The value of a flag must not be taken for a command name. In "--region add status", if
        // --region takes a value, add is skipped and status is looked up next.
        if (takesNext(*cmd, a)) ++i;
        continue;
      }
      Command* child = cmd->Child(a);
      if (child == nullptr) break;
      used[i] = true;
      cmd = child;
    }
    return cmd;
  }

  // Parses the flags of cmd among the words not used to name it; the rest are its arguments.
  Result<std::vector<std::string>> parse(Command& cmd, const std::vector<std::string>& args,
                                         const std::vector<bool>& used) {
    // All flags are looked up from the command found, even those written before its name. Flags
    // set before an error keep their new values until the next Execute resets them.
    std::vector<std::string> positional;
    bool onlyArgs = false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (used[i]) continue;
      const std::string& a = args[i];
      if (onlyArgs) {
        positional.push_back(a);
      } else if (a == "--") {
        onlyArgs = true;
      } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
        std::string body = a.substr(2);
        auto eq = body.find('=');
        // Without "=", eq is npos and substr gives the whole body. Only the first "=" splits, so
        // "--env=A=1" sets env to "A=1".
        std::string name = body.substr(0, eq);
        Flag* f = cmd.FindFlag(name);
        if (f == nullptr) return Errorf("unknown flag: --{}", name);
        std::optional<std::string> value;
        if (eq != std::string::npos) {
          value = body.substr(eq + 1);
        } else if (f->kind() == FlagKind::Bool) {
          value = "true";
        } else if (i + 1 < args.size() && !used[i + 1]) {
          value = args[++i];
        } else {
          return Errorf("flag needs an argument: --{}", name);
        }
        if (auto r = setFlag(*f, *value); !r) return r.error();
      } else if (a.size() > 1 && a[0] == '-' && a != "--") {
        std::string letters = a.substr(1);
        // Walks a cluster of short flags. Bool flags may be followed by more letters, while the
        // first flag that takes a value ends the cluster: "-vn5" sets v and gives n the value "5".
        for (size_t j = 0; j < letters.size(); ++j) {
          char c = letters[j];
          Flag* f = cmd.FindShort(c);
          if (f == nullptr) return Errorf("unknown shorthand flag: '{}' in {}", c, a);
          if (f->kind() == FlagKind::Bool) {
            // For "-f=false", letters is "f=false" and j is 0, so the value starts at index 2.
            if (j + 1 < letters.size() && letters[j + 1] == '=') {
              if (auto r = setFlag(*f, letters.substr(j + 2)); !r) return r.error();
              break;
            }
            if (auto r = setFlag(*f, "true"); !r) return r.error();
            continue;
          }
          std::string value;
          if (j + 1 < letters.size()) {
            value = letters.substr(j + 1);
            // "-n=5" and "-n5" mean the same. "-n=" gives an empty value and does not reach for
            // the next word.
            if (!value.empty() && value[0] == '=') value.erase(0, 1);
          } else if (i + 1 < args.size() && !used[i + 1]) {
            value = args[++i];
          } else {
            return Errorf("flag needs an argument: '{}' in {}", c, a);
          }
          if (auto r = setFlag(*f, value); !r) return r.error();
          break;
        }
      } else {
        // A lone "-" ends up here too, as an ordinary argument.
        positional.push_back(a);
      }
    }
    return positional;
  }

  // The words of args as parse reads them, each secret value hidden (Redacted).
  Echo redact(const Command& cmd, const std::vector<std::string>& args,
              const std::vector<bool>& used) {
    // Follows the branches of parse so that a value is recognised in the same place, but sets no
    // flag and returns no error.
    Echo e;
    auto hide = [&e](SecretPart part, const std::string& value) -> std::string {
      if (part == SecretPart::None) return value;
      e.redacted = true;
      auto eq = value.find('=');
      // With SecretPart::Value, "KEY=abc" becomes "KEY=…". A value without "=" has no part known
      // to be harmless and is hidden whole.
      if (part == SecretPart::Value && eq != std::string::npos) {
        return value.substr(0, eq + 1) + "…";
      }
      return "…";
    };
    bool onlyArgs = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (used[i]) {
        e.words.push_back(a);
      } else if (onlyArgs) {
        e.words.push_back(hide(cmd.secret_args, a));
      } else if (a == "--") {
        onlyArgs = true;
        e.words.push_back(a);
      } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
        auto eq = a.find('=');
        // The length leaves out the two dashes: in "--token=abc", eq is 7 and the name is the 5
        // characters from index 2.
        const Flag* f = cmd.FindFlag(a.substr(2, eq == std::string::npos ? eq : eq - 2));
        const SecretPart part = f ? f->secret() : SecretPart::None;
        if (eq != std::string::npos) {
          e.words.push_back(a.substr(0, eq + 1) + hide(part, a.substr(eq + 1)));
        } else {
          e.words.push_back(a);
          if (f && f->kind() != FlagKind::Bool && i + 1 < args.size() && !used[i + 1]) {
            e.words.push_back(hide(part, args[++i]));
          }
        }
      } else if (a.size() > 1 && a[0] == '-') {
        std::string word = "-";
        bool next = false;
        SecretPart part = SecretPart::None;
        for (size_t j = 1; j < a.size(); ++j) {
          const Flag* f = cmd.FindShort(a[j]);
          word += a[j];
          if (f == nullptr || f->kind() == FlagKind::Bool) continue;
          if (j + 1 < a.size()) {
            // The rest of the word is the value, joined or after "=", so it is hidden in one piece
            // while the flag letters before it stay readable.
            word += hide(f->secret(), a.substr(j + 1));
          } else {
            next = true;
            part = f->secret();
          }
          break;
        }
        e.words.push_back(word);
        if (next && i + 1 < args.size() && !used[i + 1]) e.words.push_back(hide(part, args[++i]));
      } else {
        e.words.push_back(hide(cmd.secret_args, a));
      }
    }
    return e;
  }

 private:
  // Tells find whether the word after this flag is its value. An unknown flag counts as taking
  // none; parse reports it later.
  static bool takesNext(const Command& cmd, const std::string& a) {
    if (a[1] == '-') {
      if (a.find('=') != std::string::npos) return false;
      const Flag* f = cmd.FindFlag(a.substr(2));
      return f != nullptr && f->kind() != FlagKind::Bool;
    }
    for (size_t j = 1; j < a.size(); ++j) {
      const Flag* f = cmd.FindShort(a[j]);
      if (f == nullptr) return false;
      // A flag that takes a value claims the next word if it is the last letter: "-vn" does, "-n5"
      // already holds its value.
      if (f->kind() != FlagKind::Bool) return j + 1 == a.size();
    }
    return false;
  }

  static Result<void> setFlag(Flag& f, std::string_view value) {
    // Adds the value and the flag's name to the short reason from Flag::set. The message starts
    // with "invalid argument", which IsUsageError recognises.
    if (auto r = f.set(value); !r) {
      return Errorf("invalid argument {} for {} flag: {}", base::Quote(value),
                    base::Quote(f.Display()), r.error().message());
    }
    return Ok();
  }

  Command& root_;
};

namespace {

Command helpCommand() {
  Command cmd("help [command]", "Show the help of a command");
  // The words after help reach this function as arguments, because help has no children for find
  // to descend into. It follows them from the root, building lazy commands on the way; with no
  // words it shows the root's help.
  cmd.run = [](Invocation& inv) -> Result<void> {
    Command* target = &inv.command.Root();
    for (const auto& word : inv.args) {
      Command* child = target->Child(word);
      if (child == nullptr) {
        return Errorf("unknown command {} for {}", base::Quote(word), base::Quote(target->Path()));
      }
      target = child;
    }
    target->Help(inv.out, inv.out_term);
    return Ok();
  };
  return cmd;
}

Command completionCommand() {
  Command cmd("completion", "Print a script that completes commands and flags in a shell");
  cmd.long_help =
      "Print a script for bash, zsh or fish that completes the commands and flags of zarnu. "
      "Load it in the current shell with: source <(zarnu completion bash)";
  // This check takes effect because the command has a run function: Execute prints help for a
  // command without one before it looks at args. With both, an unsupported shell name gives an
  // error instead of the help page.
  cmd.args = NoArgs();
  cmd.run = [](Invocation& inv) -> Result<void> {
    inv.PrintHelp();
    return Ok();
  };
  for (const char* shell : {"bash", "zsh", "fish"}) {
    Command sub(shell, fmt::format("Print the completion script for {}", shell));
    sub.args = NoArgs();
    std::string name = shell;
    sub.run = [name](Invocation& inv) -> Result<void> {
      inv.out << CompletionScript(inv.command.Root(), name);
      return Ok();
    };
    cmd.Add(std::move(sub));
  }
  return cmd;
}

Command manCommand(std::string version) {
  Command cmd("man", "Generates manpages");
  cmd.hidden = true;
  cmd.args = NoArgs();
  cmd.run = [version](Invocation& inv) -> Result<void> {
    inv.out << ManPage(inv.command.Root(), version);
    return Ok();
  };
  return cmd;
}

}  // namespace

Terminal TerminalOf(int fd) {
  Terminal t;
  t.color = ui::ColorOn(fd);
  t.width = ui::Width(fd).value_or(120);
  return t;
}

Result<void> Execute(const Context& ctx, Command& root, const RunOptions& options) {
  // A program without sub-commands gets none of these, so a word such as "help" remains an
  // ordinary argument there. A command of the same name already in the tree is kept, which also
  // makes repeated runs add nothing twice.
  if (!root.children_.empty()) {
    if (!root.hasChild("help")) root.AddLazy("help", helpCommand);
    if (!root.hasChild("completion")) root.AddLazy("completion", completionCommand);
    if (!root.hasChild("man")) {
      // The version is copied because the builder stays in the tree and may be called after
      // options is gone.
      root.AddLazy("man", [version = options.version] { return manCommand(version); });
    }
  }
  // Lazy commands not built yet get their help flag when they are built, with every flag at its
  // default.
  root.addHelpFlags();
  // Must be set before the parser looks up any command, since build reads it to decide whether a
  // new command needs its help flag.
  root.has_help_flags_ = true;
  if (!options.version.empty() && root.Flags().Lookup("version") == nullptr) {
    // A local flag of the root, so it is not accepted once a sub-command has been named.
    root.Flags()
        .Bool(&root.want_version_, "version", false, "Version for " + root.Name())
        .Short('v');
  }
  // Runs after the help and version flags are added, so want_help_ and want_version_ from an
  // earlier run are cleared too.
  root.eachBuilt([](Command& cmd) {
    for (const auto& f : cmd.Flags().All()) f->reset();
    for (const auto& f : cmd.PersistentFlags().All()) f->reset();
  });

  std::vector<std::string> args;
  // Drops the program name; the size check lets an empty argv run as one without arguments.
  if (options.argv.size() > 1) args.assign(options.argv.begin() + 1, options.argv.end());
  std::ostream& out = options.out ? *options.out : std::cout;
  std::ostream& err = options.err ? *options.err : std::cerr;
  std::istream& in = options.in ? *options.in : std::cin;

  Parser parser(root);
  std::vector<bool> used(args.size(), false);
  Command* cmd = parser.find(args, used);
  auto positional = parser.parse(*cmd, args, used);
  if (!positional) return positional.error();

  Invocation inv{ctx, *cmd, *positional, options.argv,
                 out, err,  in,          options.out_term.value_or(TerminalOf(1))};
  // Comes after parsing, so an unknown flag is still an error next to -h, but before the argument
  // check, so help works with arguments missing.
  if (cmd->want_help_) {
    inv.PrintHelp();
    return Ok();
  }
  if (cmd == &root && root.want_version_) {
    out << root.Name() << " version " << options.version << "\n";
    return Ok();
  }
  if (!cmd->run) {
    inv.PrintHelp();
    return Ok();
  }
  if (cmd->args) {
    if (auto r = cmd->args(*cmd, inv.args); !r) return r;
  }
  for (Command* c = cmd; c != nullptr; c = c->Parent()) {
    if (c->persistent_pre_run) {
      if (auto r = c->persistent_pre_run(inv); !r) return r;
      // Just the nearest pre-run is called; one further up that is also needed has to be called
      // from it.
      break;
    }
  }
  return cmd->run(inv);
}

Echo Redacted(Command& root, const std::vector<std::string>& argv) {
  // Without this check, begin() + 1 would step past the end of an empty vector.
  if (argv.empty()) return {};
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  Parser parser(root);
  std::vector<bool> used(args.size(), false);
  Command* cmd = parser.find(args, used);
  Echo e = parser.redact(*cmd, args, used);
  e.words.insert(e.words.begin(), argv.front());
  return e;
}

bool IsUsageError(std::string_view m) {
  // These are the opening words of errors made by Parser, NoArgs and the help command; rewording
  // one there means changing it here. Argument-count errors such as "accepts 1 arg(s), received 2"
  // do not match.
  for (std::string_view prefix :
       {"flag needs an argument:", "unknown flag:", "unknown shorthand flag:", "unknown command",
        "invalid argument"}) {
    if (m.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace zarnu::cli
