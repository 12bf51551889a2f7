// Shell completion scripts for bash, zsh and fish, generated from the command tree. Each script
// walks the words typed so far the way the parser does (flags and their values skipped, the
// first word that names no sub-command ends the walk) and offers the sub-commands or the flags
// of the command reached.
#include <sstream>

#include "internal/base/text.h"
#include "internal/cli/cli.h"

namespace zarnu::cli {

namespace {

// One command as the script generators see it. The pointers are borrowed from the command tree, so
// a Node is valid only while that tree lives unchanged.
struct Node {
  std::string path;
  std::vector<const Command*> children;  // visible ones
  std::vector<const Flag*> flags;        // own and inherited, visible
};

// Appends cmd before its children, so nodes[0] is the root, which the generators rely on. Skipping
// a hidden command drops its whole subtree; a user who types its name ends the walk there, as with
// any unknown word.
void collect(const Command& cmd, std::vector<Node>& out) {
  Node n;
  n.path = cmd.Path();
  for (const auto& c : cmd.Commands()) {
    if (!c->hidden) n.children.push_back(c.get());
  }
  for (const Flag* f : cmd.VisibleFlags(FlagSource::Own)) n.flags.push_back(f);
  for (const Flag* f : cmd.VisibleFlags(FlagSource::Inherited)) n.flags.push_back(f);
  out.push_back(n);
  for (const auto& c : cmd.Commands()) {
    if (!c->hidden) collect(*c, out);
  }
}

std::vector<std::string> flagWords(const Node& n) {
  std::vector<std::string> words;
  for (const Flag* f : n.flags) {
    words.push_back("--" + f->name());
    if (f->shorthand() != 0) words.push_back(std::string("-") + f->shorthand());
  }
  return words;
}

// Flags that consume the following word. Bool flags are left out because their value can only be
// attached with "="; listing one would make the walk swallow a real sub-command after it.
std::vector<std::string> valueFlagWords(const Node& n) {
  std::vector<std::string> words;
  for (const Flag* f : n.flags) {
    if (f->kind() == FlagKind::Bool) continue;
    words.push_back("--" + f->name());
    if (f->shorthand() != 0) words.push_back(std::string("-") + f->shorthand());
  }
  return words;
}

std::string fishQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside fish single quotes only the quote and the backslash need escaping: it's becomes
    // 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Turns the program name into a valid shell function name: "my-tool" gives "_my_tool".
std::string funcName(const Command& root) {
  std::string name = root.Name();
  for (char& c : name) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes
    // outside ASCII may have.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return "_" + name;
}

// The walk over the typed words, shared by bash and zsh (their syntax agrees here).
void walk(std::ostringstream& s, const std::vector<Node>& nodes, const std::string& fn,
          const std::string& first, const std::string& last, const std::string& wordsVar) {
  // The generated loop starts at the root's path. For "zarnu add worker" it tries "zarnu add",
  // then "zarnu add worker", and extends cmdpath at each match.
  s << "  local cmdpath=" << base::ShellQuote(nodes[0].path) << " word i skip=0 stop=0\n";
  s << "  for ((i = " << first << "; i < " << last << "; i++)); do\n";
  s << "    word=\"${" << wordsVar << "[i]}\"\n";
  // Tested first, so that a flag's value is never read as "--", a flag or a sub-command.
  s << "    if [[ $skip == 1 ]]; then skip=0; continue; fi\n";
  s << "    [[ $word == -- ]] && break\n";
  s << "    case \"$word\" in\n";
  s << "      --*=*) continue ;;\n";
  // The blanks around both sides force a whole-word match, so --to is not mistaken for --token.
  s << "      -*) [[ \" $(" << fn
    << "_value_flags \"$cmdpath\") \" == *\" $word \"* ]] && skip=1\n";
  s << "          continue ;;\n";
  s << "    esac\n";
  s << "    [[ $stop == 1 ]] && continue\n";
  s << "    case \"$cmdpath $word\" in\n";
  std::vector<std::string> paths;
  // Starts at 1 because the root is where the walk begins and is not reached by adding a word.
  for (size_t i = 1; i < nodes.size(); ++i) paths.push_back(base::ShellQuote(nodes[i].path));
  if (!paths.empty())
    s << "      " << base::Join(paths, "|") << ") cmdpath=\"$cmdpath $word\" ;;\n";
  s << "      *) stop=1 ;;\n";
  s << "    esac\n";
  s << "  done\n";
}

void valueFlagsFunction(std::ostringstream& s, const std::vector<Node>& nodes,
                        const std::string& fn) {
  // Emits a shell function that maps a command path to its value-taking flags, separated by
  // spaces. Paths without such flags get no branch and print nothing, so no word is skipped for
  // them.
  s << fn << "_value_flags() {\n  case \"$1\" in\n";
  for (const auto& n : nodes) {
    auto words = valueFlagWords(n);
    if (!words.empty()) {
      s << "    " << base::ShellQuote(n.path) << ") echo " << base::Join(words, " ") << " ;;\n";
    }
  }
  s << "  esac\n}\n\n";
}

std::string bash(const Command& root, const std::vector<Node>& nodes) {
  std::string fn = funcName(root);
  std::ostringstream s;
  s << "# bash completion for " << root.Name() << "\n\n";
  valueFlagsFunction(s, nodes, fn);
  s << fn << "() {\n";
  s << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  // COMP_WORDS counts from 0 with the program first, so the walk starts at 1; it stops before
  // COMP_CWORD, the word still being typed.
  walk(s, nodes, fn, "1", "COMP_CWORD", "COMP_WORDS");
  s << "  local commands='' flags=''\n";
  s << "  case \"$cmdpath\" in\n";
  for (const auto& n : nodes) {
    std::vector<std::string> names;
    for (const Command* c : n.children) names.push_back(c->Name());
    // compgen -W splits these lists at blanks, so each name has to be a single word.
    s << "    " << base::ShellQuote(n.path) << ") commands='" << base::Join(names, " ")
      << "' flags='" << base::Join(flagWords(n), " ") << "' ;;\n";
  }
  s << "  esac\n";
  s << "  if [[ $cur == -* ]]; then\n";
  s << "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s << "  elif [[ $stop == 0 ]]; then\n";
  s << "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n";
  s << "  else\n";
  s << "    COMPREPLY=()\n";
  s << "  fi\n";
  s << "}\n\n";
  // With -o default, an empty COMPREPLY falls back to file names, which is what a positional
  // argument gets.
  s << "complete -o default -F " << fn << " " << root.Name() << "\n";
  return s.str();
}

std::string zsh(const Command& root, const std::vector<Node>& nodes) {
  std::string fn = funcName(root);
  std::ostringstream s;
  // compinit looks for #compdef on the first line of the file, so nothing may be written before
  // it.
  s << "#compdef " << root.Name() << "\n# zsh completion for " << root.Name() << "\n\n";
  valueFlagsFunction(s, nodes, fn);
  s << fn << "() {\n";
  // zsh arrays count from 1 with the program at words[1], so the first typed word is at 2 and
  // CURRENT is the one being completed.
  walk(s, nodes, fn, "2", "CURRENT", "words");
  s << "  local -a commands flags\n";
  s << "  case \"$cmdpath\" in\n";
  for (const auto& n : nodes) {
    std::vector<std::string> cmds;
    for (const Command* c : n.children) {
      // _describe expects "name:description"; quoting keeps a description with blanks as one array
      // element.
      cmds.push_back(base::ShellQuote(c->Name() + ":" + c->short_help));
    }
    std::vector<std::string> flags;
    for (const Flag* f : n.flags) {
      flags.push_back(base::ShellQuote("--" + f->name() + ":" + f->help()));
      if (f->shorthand() != 0) {
        flags.push_back(base::ShellQuote(std::string("-") + f->shorthand() + ":" + f->help()));
      }
    }
    s << "    " << base::ShellQuote(n.path) << ")\n";
    s << "      commands=(" << base::Join(cmds, " ") << ")\n";
    s << "      flags=(" << base::Join(flags, " ") << ") ;;\n";
  }
  s << "  esac\n";
  s << "  if [[ ${words[CURRENT]} == -* ]]; then\n";
  s << "    _describe -t flags 'flag' flags\n";
  s << "  elif [[ $stop == 0 && ${#commands} -gt 0 ]]; then\n";
  s << "    _describe -t commands 'command' commands\n";
  s << "  else\n";
  s << "    _files\n";
  s << "  fi\n";
  s << "}\n\n";
  // When zsh autoloads the file, its body runs as the function itself and must pass the first call
  // on to the definition just made. When the file is sourced instead, it only registers the
  // function with compdef.
  s << "if [[ \"${funcstack[1]}\" == \"" << fn << "\" ]]; then\n";
  s << "  " << fn << " \"$@\"\n";
  s << "else\n";
  s << "  compdef " << fn << " " << root.Name() << "\n";
  s << "fi\n";
  return s.str();
}

std::string fish(const Command& root, const std::vector<Node>& nodes) {
  // funcName already starts with one underscore; it is dropped and two are put in front, giving
  // "__zarnu".
  std::string fn = "__" + funcName(root).substr(1);
  std::string name = root.Name();
  std::ostringstream s;
  s << "# fish completion for " << name << "\n\n";
  // A global list of the reachable paths, which the walk searches with contains in place of the
  // case patterns used for bash and zsh.
  s << "set -g " << fn << "_commands";
  for (size_t i = 1; i < nodes.size(); ++i) s << " " << fishQuoted(nodes[i].path);
  s << "\n\n";
  s << "function " << fn << "_value_flags\n    switch $argv[1]\n";
  for (const auto& n : nodes) {
    auto words = valueFlagWords(n);
    if (!words.empty()) {
      s << "        case " << fishQuoted(n.path) << "\n            echo " << base::Join(words, " ")
        << "\n";
    }
  }
  s << "    end\nend\n\n";
  s << "function " << fn << "_path\n";
  // Gives the finished words before the cursor, without the one being typed; the loop then skips
  // the program name by starting at 2.
  s << "    set -l tokens (commandline -opc)\n";
  s << "    set -l cmdpath " << fishQuoted(nodes[0].path) << "\n";
  s << "    set -l skip 0\n    set -l stop 0\n";
  s << "    for word in $tokens[2..-1]\n";
  s << "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  s << "        if test \"$word\" = --\n            break\n        end\n";
  s << "        switch $word\n";
  s << "            case '--*=*'\n                continue\n";
  s << "            case '-*'\n";
  s << "                if contains -- $word (string split ' ' -- (" << fn
    << "_value_flags \"$cmdpath\"))\n";
  s << "                    set skip 1\n                end\n                continue\n";
  s << "        end\n";
  s << "        if test $stop = 1\n            continue\n        end\n";
  s << "        if contains -- \"$cmdpath $word\" $" << fn << "_commands\n";
  s << "            set cmdpath \"$cmdpath $word\"\n";
  s << "        else\n            set stop 1\n        end\n";
  s << "    end\n";
  s << "    echo $cmdpath\nend\n\n";
  for (const auto& n : nodes) {
    // Ties each completion to one command: it is offered only if the walk ends exactly at this
    // path. Inherited flags are therefore repeated for each command that has them.
    std::string cond = "-n \"test (" + fn + "_path) = '" + n.path + "'\"";
    for (const Command* c : n.children) {
      // -f keeps file names out of the sub-command suggestions.
      s << "complete -c " << name << " -f " << cond << " -a " << c->Name() << " -d "
        << fishQuoted(c->short_help) << "\n";
    }
    for (const Flag* f : n.flags) {
      s << "complete -c " << name << " " << cond << " -l " << f->name();
      if (f->shorthand() != 0) s << " -s " << f->shorthand();
      // -r tells fish that the flag needs a value, so the next word is completed as that value.
      if (f->kind() != FlagKind::Bool) s << " -r";
      s << " -d " << fishQuoted(f->help()) << "\n";
    }
  }
  return s.str();
}

}  // namespace

// Returns an empty string for a shell other than bash, zsh or fish, which the caller has to check
// for. The root is collected even if it is marked hidden, so there is at least one node for the
// generators to start from.
std::string CompletionScript(const Command& root, std::string_view shell) {
  std::vector<Node> nodes;
  collect(root, nodes);
  if (shell == "bash") return bash(root, nodes);
  if (shell == "zsh") return zsh(root, nodes);
  if (shell == "fish") return fish(root, nodes);
  return "";
}

}  // namespace zarnu::cli
