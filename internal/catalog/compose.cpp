/*
 * Turns the YAML text of a compose file into a Project, or into an error that names the file, the
 * line and the key path. LoadProject parses the text with yaml-cpp and hands the tree to a Reader,
 * which walks it from the top level down to single values. Scalar values pass through Reader::str,
 * where "${NAME}" is replaced from the options' environment before the text is split or converted.
 * The project name is settled first, then the top-level volumes and networks are read, and
 * services come last because their references are checked against those two maps. Reading stops at
 * the first fault, which is handed up as it stands.
 */
#include "internal/catalog/compose.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <set>
#include <utility>

#include "internal/base/text.h"

namespace zarnu::catalog {

namespace {

// Where in the file a value sits: its key path ("services.app.ports[0]") and its line, counted
// from 0 as yaml-cpp does; -1 when not known.
struct At {
  // Empty for the top level; fail() then leaves the path out of the message.
  std::string path;
  int line = -1;

  // A value is cited at its key's line (a null value or a block mapping would report the
  // token after the key); an item of a list at its own line.
  At key(std::string_view k, const YAML::Node& keyNode) const {
    // With path "services" and key "app" this gives "services.app"; an empty path gives plain
    // "services", without a leading dot.
    return {path.empty() ? std::string(k) : fmt::format("{}.{}", path, k), keyNode.Mark().line};
  }
  At index(std::size_t i, const YAML::Node& item) const {
    // A null item, or one without a known position, is cited at the list's own line instead.
    int l = item.IsNull() || item.Mark().line < 0 ? line : item.Mark().line;
    return {fmt::format("{}[{}]", path, i), l};
  }
  // The same path, cited at another line.
  At on(const At& other) const { return {path, other.line}; }
};

// One pair of a mapping with the place to cite for it. YAML::Node is a handle on the shared tree,
// so copying an Entry does not copy the subtree.
struct Entry {
  std::string key;
  YAML::Node value;
  At at;
};

// Plain ASCII ranges, so the answer does not depend on the locale as isalpha would.
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// One pass over s: "$$", "${NAME}" and "${NAME:-default}". Replacement text is never scanned.
Result<std::string> interpolate(std::string_view s, const std::map<std::string, std::string>& env) {
  // Passed to Errorf as an argument and not as the format, so its braces need no doubling.
  constexpr std::string_view kForms = R"(write ${NAME}, ${NAME:-default}, or "$$" for a "$")";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    // A "$" at the very end or before anything but "$" or "{" lands here, so "$HOME" is an error
    // and is not copied through.
    if (i + 1 >= s.size() || s[i + 1] != '{') {
      return Errorf("{}: a lone \"$\"; {}", base::Quote(s), kForms);
    }
    // The first "}" ends the form, even inside a default: with A unset, "${A:-{x}}" yields the
    // default "{x" and then the remaining "}" as ordinary text.
    std::size_t close = s.find('}', i + 2);
    if (close == std::string_view::npos) {
      return Errorf("{}: \"${{\" is not closed", base::Quote(s));
    }
    std::string_view inner = s.substr(i + 2, close - i - 2);
    // Length of the leading name. It stays 0 for "${}" and "${1A}", which the check on an empty
    // name then refuses.
    std::size_t n = 0;
    if (!inner.empty() && isNameStart(inner[0])) {
      n = 1;
      while (n < inner.size() && isNameChar(inner[n])) ++n;
    }
    std::string_view name = inner.substr(0, n);
    std::string_view rest = inner.substr(n);
    // After the name may come nothing or ":-"; other shell forms such as "${A-b}" or "${A:?msg}"
    // are errors.
    if (name.empty() || (!rest.empty() && !rest.starts_with(":-"))) {
      return Errorf("{}: cannot read \"${{{}}}\"; {}", base::Quote(s), inner, kForms);
    }
    auto it = env.find(std::string(name));
    // A plain "${NAME}" that is not in env adds nothing and is no error, so callers that need a
    // text must check for an empty result.
    if (rest.empty()) {
      if (it != env.end()) out += it->second;
    } else if (it != env.end() && !it->second.empty()) {
      out += it->second;
    } else {
      // Reached when the variable is unset or set to an empty text. substr(2) drops the ":-", and
      // the rest is copied as written: "${A:-$B}" gives "$B".
      out += rest.substr(2);
    }
    // Leaves i on the "}", which the loop's ++i then steps over.
    i = close;
  }
  return out;
}

// Words of a command line as a POSIX shell splits them: blanks separate, single quotes keep
// everything, double quotes keep everything but \\ \" \$ \` escapes, a backslash outside quotes
// escapes the next character.
Result<std::vector<std::string>> splitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty word counts: "a ''" gives the two words
  // "a" and "".
  bool inWord = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // std::exchange hands the word over and leaves an empty one to start the next.
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return Error("a single quote is not closed");
      // Quoted text is appended to the current word and does not end it, so a'b c'd is the single
      // word "ab cd".
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '\\' || s[j + 1] == '"' || s[j + 1] == '$' || s[j + 1] == '`')) {
          // Steps over the backslash so that the escaped character is the one copied, and so that
          // \" does not end the loop. Before other characters the backslash stays: "\n" keeps both
          // characters.
          ++j;
        }
        word += s[j];
      }
      // The loop ran off the end without meeting the closing quote.
      if (j >= s.size()) return Error("a double quote is not closed");
      i = j;
    } else if (c == '\\' && i + 1 < s.size()) {
      word += s[++i];
    } else {
      // Everything else is literal, including a backslash that is the last character, and "|",
      // ";", "#" or "*", which a shell would act on.
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The whole text must be digits. from_chars takes no blanks or sign here, and the end check
// refuses trailing text, so "80a", "+80" and the range "8000-8010" fail, as do "0" and "65536".
// Leading zeros pass: "0080" is 80.
bool isPortNumber(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= 1 && v <= 65535;
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms; the bytes themselves are not
// used.
bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Checks the parts of a port entry; the reason of the first fault, or nothing.
std::optional<std::string> portFault(const PortConfig& p, std::string_view target) {
  // The container port comes as text beside p because p.Target is a number that Reader::port sets
  // after this check has passed.
  if (!isPortNumber(target)) {
    return fmt::format("the container port {} is not a number from 1 to 65535",
                       base::Quote(target));
  }
  // An empty host port means that none was given, and so does an empty host address below.
  if (!p.Published.empty() && !isPortNumber(p.Published)) {
    return fmt::format("the host port {} is not a number from 1 to 65535",
                       base::Quote(p.Published));
  }
  if (!p.HostIP.empty() && !isIP(p.HostIP)) {
    return fmt::format("the host address {} is not an IP address", base::Quote(p.HostIP));
  }
  // Compared even when the entry named no protocol, so the value PortConfig starts with has to be
  // one of the three. Case matters: "TCP" is refused.
  if (p.Protocol != "tcp" && p.Protocol != "udp" && p.Protocol != "sctp") {
    return fmt::format("the protocol {} is not tcp, udp or sctp", base::Quote(p.Protocol));
  }
  return std::nullopt;
}

// Ignores conversion errors, so call it on text that isPortNumber has accepted; other text could
// silently give 0 or a leading part of the number.
std::uint32_t portValue(std::string_view s) {
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Accepts the four fixed words, or "on-failure:" with a retry limit. substr(11) skips that prefix,
// so "on-failure:5" leaves "5"; "on-failure:" with nothing after it fails, and a limit of 0
// passes.
bool validRestart(std::string_view r) {
  if (r == "no" || r == "always" || r == "unless-stopped" || r == "on-failure") return true;
  if (!r.starts_with("on-failure:")) return false;
  std::string_view n = r.substr(11);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  return !n.empty() && ec == std::errc() && end == n.data() + n.size();
}

// What a key without a value ("KEY" in a list, "KEY:" in a map) stands for in a mapping: unset
// (environment), or the empty text (labels).
enum class NoValue { Unset, Empty };

// Walks the tree, with a method for each kind of value. It holds references to the file and the
// options, so both must outlive it, and it keeps no state between calls. A method that fails
// returns the error of the innermost value unchanged, so fail() is called where the exact place is
// known.
class Reader {
 public:
  Reader(const ConfigFile& file, const LoadOptions& options) : file_(file), options_(options) {}

  Result<Project> project(const YAML::Node& root);

 private:
  Error fail(const At& at, std::string_view message) const {
    std::string where = file_.Filename;
    if (at.line >= 0) where += fmt::format(":{}", at.line + 1);
    if (at.path.empty()) return Errorf("{}: {}", where, message);
    return Errorf("{}: {}: {}", where, at.path, message);
  }

  Result<std::vector<Entry>> entries(const YAML::Node& n, const At& at) const;
  Result<std::string> str(const YAML::Node& n, const At& at) const;
  Result<bool> boolean(const YAML::Node& n, const At& at) const;
  Result<std::uint64_t> count(const YAML::Node& n, const At& at) const;
  Result<Duration> duration(const YAML::Node& n, const At& at) const;
  Result<std::vector<std::string>> strings(const YAML::Node& n, const At& at) const;
  Result<std::vector<std::string>> command(const YAML::Node& n, const At& at) const;
  std::string absolute(const std::string& path) const;

  Result<void> mapping(const YAML::Node& n, const At& at, NoValue noValue,
                       std::map<std::string, std::optional<std::string>>& out) const;
  Result<void> envFiles(const YAML::Node& n, const At& at, std::vector<EnvFile>& out) const;
  Result<PortConfig> port(const YAML::Node& n, const At& at) const;
  Result<ServiceVolumeConfig> volume(const YAML::Node& n, const At& at) const;
  Result<void> networks(const YAML::Node& n, const At& at, const Project& p,
                        std::map<std::string, ServiceNetworkConfig>& out) const;
  Result<HealthCheckConfig> healthCheck(const YAML::Node& n, const At& at) const;
  Result<ServiceConfig> service(const std::string& name, const YAML::Node& n, const At& at,
                                const Project& p) const;
  Result<void> topVolumes(const YAML::Node& n, const At& at, Project& p) const;
  Result<void> topNetworks(const YAML::Node& n, const At& at, Project& p) const;

  const ConfigFile& file_;
  const LoadOptions& options_;
};

// Lists the pairs of a mapping, with a null value standing for an empty one, so "volumes:" with
// nothing after it is accepted. Callers that must refuse null have to test for it first.
Result<std::vector<Entry>> Reader::entries(const YAML::Node& n, const At& at) const {
  std::vector<Entry> out;
  if (n.IsNull()) return out;
  if (!n.IsMap()) return fail(at, "must be a mapping");
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) return fail(at, "has a key that is not a plain text");
    // Keys are taken as written; "${NAME}" is not replaced in them.
    std::string k = it->first.Scalar();
    At child = at.key(k, it->first);
    // yaml-cpp keeps both pairs of a repeated key when iterating, so this set is what catches the
    // duplicate.
    if (!seen.insert(k).second) return fail(child, "the key appears twice");
    out.push_back({std::move(k), it->second, std::move(child)});
  }
  return out;
}

// Text of a scalar after interpolation. Numbers and booleans are scalars too and come back as
// written, but null is not one and fails here, so callers that allow null test for it before
// calling.
Result<std::string> Reader::str(const YAML::Node& n, const At& at) const {
  if (!n.IsScalar()) return fail(at, "must be a text");
  auto r = interpolate(n.Scalar(), options_.Environment);
  // interpolate knows just the text, so the place is added to its reason here.
  if (!r) return fail(at, r.error().message());
  return std::move(*r);
}

// Interpolation comes first, so "${RO:-true}" works. Other YAML spellings such as "yes", "on" or
// "1" are refused.
Result<bool> Reader::boolean(const YAML::Node& n, const At& at) const {
  auto s = str(n, at);
  if (!s) return s.error();
  if (*s == "true" || *s == "True" || *s == "TRUE") return true;
  if (*s == "false" || *s == "False" || *s == "FALSE") return false;
  return fail(at, fmt::format("{} is not true or false", base::Quote(*s)));
}

// Digits only, up to the largest 64-bit value: "-1", "1.5" and an empty text fail, and a larger
// number fails through ec instead of wrapping around.
Result<std::uint64_t> Reader::count(const YAML::Node& n, const At& at) const {
  auto s = str(n, at);
  if (!s) return s.error();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (s->empty() || ec != std::errc() || end != s->data() + s->size()) {
    return fail(at, fmt::format("{} is not a whole number", base::Quote(*s)));
  }
  return v;
}

// Zero is accepted; a negative duration gets the same message as one that does not parse.
Result<Duration> Reader::duration(const YAML::Node& n, const At& at) const {
  auto s = str(n, at);
  if (!s) return s.error();
  auto d = base::ParseDuration(*s);
  if (!d || *d < Duration::zero()) {
    return fail(at, fmt::format("{} is not a duration such as 30s or 1m30s", base::Quote(*s)));
  }
  return *d;
}

// Null gives an empty list, but a single text is not taken as a list of one, and a null item fails
// in str.
Result<std::vector<std::string>> Reader::strings(const YAML::Node& n, const At& at) const {
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) return fail(at, "must be a list");
  for (std::size_t i = 0; i < n.size(); ++i) {
    auto s = str(n[i], at.index(i, n[i]));
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

// A list gives the words exactly as its items. A text is interpolated first and split afterwards,
// so blanks and quotes from a variable count: with A set to "x y", "run ${A}" becomes three words.
Result<std::vector<std::string>> Reader::command(const YAML::Node& n, const At& at) const {
  if (n.IsSequence()) return strings(n, at);
  auto s = str(n, at);
  if (!s) return s.error();
  auto words = splitWords(*s);
  if (!words) return fail(at, words.error().message());
  return std::move(*words);
}

// Resolves a relative path against the working directory: "./data" under "/srv/app" becomes
// "/srv/app/data". An absolute path is returned as written, without normalising, and "~" has no
// special meaning.
std::string Reader::absolute(const std::string& path) const {
  std::filesystem::path p(path);
  if (p.is_absolute()) return path;
  return (options_.WorkingDir / p).lexically_normal().string();
}

// Reads either a list of "KEY=value" items or a mapping into out. In a list a later item replaces
// an earlier one with the same key; in a mapping a repeated key is an error from entries. A
// failure can leave out partly filled.
Result<void> Reader::mapping(const YAML::Node& n, const At& at, NoValue noValue,
                             std::map<std::string, std::optional<std::string>>& out) const {
  const std::optional<std::string> none =
      noValue == NoValue::Empty ? std::optional<std::string>("") : std::nullopt;
  if (n.IsSequence()) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      At item = at.index(i, n[i]);
      // The whole item is interpolated before it is cut, so in the list form a variable can supply
      // the key as well.
      auto s = str(n[i], item);
      if (!s) return s.error();
      // The first "=" divides, so "A=b=c" gives A the value "b=c". Without one, eq is npos and
      // substr takes the whole text as the key.
      std::size_t eq = s->find('=');
      std::string key = s->substr(0, eq);
      // The entry as written: its value may hold a secret.
      if (key.empty()) return fail(item, fmt::format("{} has no key", base::Quote(n[i].Scalar())));
      // "A=" sets an empty text, while a bare "A" takes what noValue stands for.
      if (eq != std::string::npos) {
        out[key] = s->substr(eq + 1);
      } else {
        out[key] = none;
      }
    }
    return Ok();
  }
  auto es = entries(n, at);
  if (!es) return es.error();
  for (auto& e : *es) {
    if (e.key.empty()) return fail(e.at, "has an empty key");
    // Tested before str, which refuses null.
    if (e.value.IsNull()) {
      out[e.key] = none;
      continue;
    }
    auto s = str(e.value, e.at);
    if (!s) return s.error();
    out[e.key] = std::move(*s);
  }
  return Ok();
}

// Accepts one entry or a list of them, where an entry is a path or a mapping with a path. List
// order is kept in out. The files are not opened here.
Result<void> Reader::envFiles(const YAML::Node& n, const At& at, std::vector<EnvFile>& out) const {
  auto add = [&](const YAML::Node& item, const At& itemAt) -> Result<void> {
    EnvFile f;
    if (item.IsMap()) {
      auto es = entries(item, itemAt);
      if (!es) return es.error();
      // Tells a missing path from an empty one, which gets its own message below.
      bool hasPath = false;
      for (auto& e : *es) {
        if (e.key == "path") {
          auto s = str(e.value, e.at);
          if (!s) return s.error();
          f.Path = std::move(*s);
          hasPath = true;
        } else if (e.key == "required") {
          auto b = boolean(e.value, e.at);
          if (!b) return b.error();
          f.Required = *b;
        } else if (e.key == "format") {
          auto s = str(e.value, e.at);
          if (!s) return s.error();
          if (!s->empty() && *s != "raw") {
            return fail(e.at, fmt::format("the format {} is not raw", base::Quote(*s)));
          }
          f.Format = std::move(*s);
        } else {
          // An unknown key is cited with its parent's path but its own line, since the message
          // already names the key.
          return fail(itemAt.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
        }
      }
      if (!hasPath) return fail(itemAt, "has no path");
    } else {
      auto s = str(item, itemAt);
      if (!s) return s.error();
      f.Path = std::move(*s);
    }
    // Must come before absolute(), which would turn an empty path into the working directory.
    if (f.Path.empty()) return fail(itemAt, "the path is empty");
    f.Path = absolute(f.Path);
    out.push_back(std::move(f));
    return Ok();
  };
  if (!n.IsSequence()) return add(n, at);
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (auto r = add(n[i], at.index(i, n[i])); !r) return r;
  }
  return Ok();
}

// Both forms fill the same parts as text and then share the checks at the end. A mapping names its
// parts; a short text is cut up from the right.
Result<PortConfig> Reader::port(const YAML::Node& n, const At& at) const {
  PortConfig p;
  std::string target;
  // The entry as the fault message shows it: the whole text, or the target for a mapping.
  std::string shown;
  if (n.IsMap()) {
    auto es = entries(n, at);
    if (!es) return es.error();
    for (auto& e : *es) {
      std::string* field = nullptr;
      if (e.key == "target") {
        field = &target;
      } else if (e.key == "published") {
        field = &p.Published;
      } else if (e.key == "host_ip") {
        field = &p.HostIP;
      } else if (e.key == "protocol") {
        field = &p.Protocol;
      } else {
        return fail(at.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
      }
      auto s = str(e.value, e.at);
      if (!s) return s.error();
      *field = std::move(*s);
    }
    if (target.empty()) return fail(at, "has no target");
    shown = "with target " + base::Quote(target);
  } else {
    // [[host address:]host port:]container port[/protocol]; the address may be an IPv6 one,
    // in brackets or not, so the parts are taken from the right.
    auto s = str(n, at);
    if (!s) return s.error();
    shown = base::Quote(*s);
    std::string_view rest = *s;
    if (std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
      p.Protocol = std::string(rest.substr(slash + 1));
      rest = rest.substr(0, slash);
    }
    std::size_t colon = rest.rfind(':');
    target = std::string(rest.substr(colon == std::string_view::npos ? 0 : colon + 1));
    if (colon != std::string_view::npos) {
      rest = rest.substr(0, colon);
      std::size_t second = rest.rfind(':');
      p.Published = std::string(rest.substr(second == std::string_view::npos ? 0 : second + 1));
      if (second != std::string_view::npos) {
        std::string_view ip = rest.substr(0, second);
        // "[::1]:80:80" leaves "[::1]", and the brackets go because inet_pton does not take them.
        if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
          ip = ip.substr(1, ip.size() - 2);
        }
        p.HostIP = std::string(ip);
        // Refused here because portFault reads an empty address as none given, so ":80:80" would
        // pass.
        if (p.HostIP.empty()) {
          return fail(at, fmt::format("invalid port {}: an empty host address", shown));
        }
      }
    }
  }
  if (auto fault = portFault(p, target)) {
    return fail(at, fmt::format("invalid port {}: {}", shown, *fault));
  }
  // Safe to convert without a check now that portFault has accepted the text.
  p.Target = portValue(target);
  return p;
}

// Reads a mapping or a short text. A bind ends up with its source resolved by absolute(), while a
// volume keeps its source as a name, or empty for an anonymous one; service() checks that a name
// is declared.
Result<ServiceVolumeConfig> Reader::volume(const YAML::Node& n, const At& at) const {
  ServiceVolumeConfig v;
  if (n.IsMap()) {
    auto es = entries(n, at);
    if (!es) return es.error();
    for (auto& e : *es) {
      // Handled apart because it is a boolean; the other keys share the text path through field.
      if (e.key == "read_only") {
        auto b = boolean(e.value, e.at);
        if (!b) return b.error();
        v.ReadOnly = *b;
        continue;
      }
      std::string* field = nullptr;
      if (e.key == "type") {
        field = &v.Type;
      } else if (e.key == "source") {
        field = &v.Source;
      } else if (e.key == "target") {
        field = &v.Target;
      } else {
        return fail(at.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
      }
      auto s = str(e.value, e.at);
      if (!s) return s.error();
      *field = std::move(*s);
    }
    // The mapping form has to name its type; just the short form derives it from the source.
    if (v.Type.empty()) return fail(at, "has no type (volume or bind)");
    if (v.Type != kVolumeTypeVolume && v.Type != kVolumeTypeBind) {
      return fail(at, fmt::format("the type {} is not volume or bind", base::Quote(v.Type)));
    }
    if (v.Type == kVolumeTypeBind) {
      if (v.Source.empty()) return fail(at, "a bind has no source");
      v.Source = absolute(v.Source);
    }
  } else {
    // [source:]target[:mode]; a source starting with "/" or "." is a host path.
    auto s = str(n, at);
    if (!s) return s.error();
    std::vector<std::string> parts = base::Split(*s, ":");
    auto bad = [&](std::string_view why) {
      return fail(at, fmt::format("invalid volume {}: {}", base::Quote(*s), why));
    };
    if (parts.size() > 3) return bad("more than source, target and mode");
    for (const auto& part : parts) {
      if (part.empty()) return bad("an empty part");
    }
    // A single part is the target, and Source stays empty: "/data" is an anonymous volume, while
    // "db:/data:ro" names the volume "db" and is read-only.
    if (parts.size() == 1) {
      v.Target = parts[0];
    } else {
      v.Source = parts[0];
      v.Target = parts[1];
    }
    if (parts.size() == 3) {
      for (const auto& mode : base::Split(parts[2], ",")) {
        // "rw" changes nothing, so "ro,rw" is still read-only.
        if (mode == "ro") {
          v.ReadOnly = true;
        } else if (mode != "rw") {
          return bad(fmt::format("the mode {} is not ro or rw", base::Quote(mode)));
        }
      }
    }
    v.Type = std::string(kVolumeTypeVolume);
    // Any leading "." counts, so "./x", "../x" and ".x" are host paths, while "x/y" is taken as a
    // volume name.
    if (v.Source.starts_with("/") || v.Source.starts_with(".")) {
      v.Type = std::string(kVolumeTypeBind);
      v.Source = absolute(v.Source);
    }
  }
  // Applies to both forms, and also catches a mapping without a target.
  if (!v.Target.starts_with("/")) {
    return fail(at, fmt::format("the target {} is not an absolute path", base::Quote(v.Target)));
  }
  return v;
}

// Reads the networks a service joins, as a list of names or a mapping from name to settings.
// p.Networks must be complete by now, so topNetworks has to run before any service is read.
Result<void> Reader::networks(const YAML::Node& n, const At& at, const Project& p,
                              std::map<std::string, ServiceNetworkConfig>& out) const {
  auto declared = [&](const std::string& name, const At& where) -> Result<void> {
    if (p.Networks.contains(name)) return Ok();
    return fail(where, fmt::format("the network {} is not declared under the top-level networks",
                                   base::Quote(name)));
  };
  if (n.IsSequence()) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      At item = at.index(i, n[i]);
      auto name = str(n[i], item);
      if (!name) return name.error();
      if (auto r = declared(*name, item); !r) return r;
      out[*name] = {};
    }
    return Ok();
  }
  auto es = entries(n, at);
  if (!es) return es.error();
  for (auto& e : *es) {
    if (auto r = declared(e.key, e.at); !r) return r;
    ServiceNetworkConfig c;
    // A network with a null value gives no entries here and is joined without aliases.
    auto inner = entries(e.value, e.at);
    if (!inner) return inner.error();
    for (auto& i : *inner) {
      if (i.key != "aliases")
        return fail(e.at.on(i.at), fmt::format("unknown key {}", base::Quote(i.key)));
      auto aliases = strings(i.value, i.at);
      if (!aliases) return aliases.error();
      c.Aliases = std::move(*aliases);
    }
    out[e.key] = std::move(c);
  }
  return Ok();
}

Result<HealthCheckConfig> Reader::healthCheck(const YAML::Node& n, const At& at) const {
  HealthCheckConfig h;
  auto es = entries(n, at);
  if (!es) return es.error();
  bool disable = false;
  for (auto& e : *es) {
    static const std::set<std::string, std::less<>> kKeys = {"test",     "disable", "retries",
                                                             "interval", "timeout", "start_period"};
    // Checked before the null test, so an unknown key fails even without a value.
    if (!kKeys.contains(e.key))
      return fail(at.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
    if (e.value.IsNull()) continue;
    if (e.key == "test") {
      if (e.value.IsSequence()) {
        auto t = strings(e.value, e.at);
        if (!t) return t.error();
        // An empty list passes and leaves the check without a test.
        if (!t->empty() && (*t)[0] != "NONE" && (*t)[0] != "CMD" && (*t)[0] != "CMD-SHELL") {
          return fail(e.at, "a test list starts with NONE, CMD or CMD-SHELL");
        }
        h.Test = std::move(*t);
      } else {
        auto s = str(e.value, e.at);
        if (!s) return s.error();
        // A text is kept whole as the argument of CMD-SHELL, unlike command, which splits it into
        // words.
        h.Test = {"CMD-SHELL", std::move(*s)};
      }
    } else if (e.key == "disable") {
      auto b = boolean(e.value, e.at);
      if (!b) return b.error();
      disable = *b;
    } else if (e.key == "retries") {
      auto c = count(e.value, e.at);
      if (!c) return c.error();
      h.Retries = *c;
    } else if (e.key == "interval" || e.key == "timeout" || e.key == "start_period") {
      auto d = duration(e.value, e.at);
      if (!d) return d.error();
      (e.key == "interval" ? h.Interval : e.key == "timeout" ? h.Timeout : h.StartPeriod) = *d;
    } else {
      return fail(at.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
    }
  }
  // Waits until the loop is done because "disable" may stand before or after "test". A test of
  // NONE together with disable: true is refused too.
  if (disable) {
    if (!h.Test.empty()) return fail(at, "has both a test and disable: true");
    h.Test = {"NONE"};
  }
  return h;
}

// Builds one service. p must already hold the top-level volumes and networks, as the references
// are looked up there.
Result<ServiceConfig> Reader::service(const std::string& name, const YAML::Node& n, const At& at,
                                      const Project& p) const {
  // entries would take null as an empty mapping, so "app:" without a value is refused here.
  if (!n.IsMap()) return fail(at, "must be a mapping");
  ServiceConfig s;
  s.Name = name;
  auto es = entries(n, at);
  if (!es) return es.error();
  for (auto& e : *es) {
    const YAML::Node& v = e.value;
    // A new key needs a place both here and in the chain of branches below: missing here, it is
    // refused at once; missing there, it ends in the last else.
    static const std::set<std::string, std::less<>> kKeys = {
        "image",    "user",  "restart", "command",  "entrypoint",  "environment",      "labels",
        "env_file", "ports", "volumes", "networks", "healthcheck", "stop_grace_period"};
    // Extension keys are skipped unread, so a bad "${" inside one is not reported.
    if (e.key.starts_with("x-")) continue;
    if (!kKeys.contains(e.key))
      return fail(at.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
    // A known key without a value leaves its field as ServiceConfig starts it.
    if (v.IsNull()) continue;
    // Set by the branches that call a Result<void> method; the others return their own errors and
    // leave it alone, so it has to start as a success.
    Result<void> r;
    if (e.key == "image" || e.key == "user" || e.key == "restart") {
      auto t = str(v, e.at);
      if (!t) return t.error();
      if (e.key == "restart" && !validRestart(*t)) {
        return fail(e.at, fmt::format("{} is not no, always, unless-stopped or on-failure",
                                      base::Quote(*t)));
      }
      (e.key == "image" ? s.Image : e.key == "user" ? s.User : s.Restart) = std::move(*t);
    } else if (e.key == "command" || e.key == "entrypoint") {
      auto c = command(v, e.at);
      if (!c) return c.error();
      (e.key == "command" ? s.Command : s.Entrypoint) = std::move(*c);
    } else if (e.key == "environment") {
      r = mapping(v, e.at, NoValue::Unset, s.Environment);
    } else if (e.key == "labels") {
      // mapping writes optional values but Labels holds plain texts, so they pass through a
      // temporary map. After a failure the part already read is still copied, and the check of r
      // below then returns the error.
      std::map<std::string, std::optional<std::string>> labels;
      r = mapping(v, e.at, NoValue::Empty, labels);
      for (auto& [k, l] : labels) s.Labels[k] = l.value_or("");
    } else if (e.key == "env_file") {
      r = envFiles(v, e.at, s.EnvFiles);
    } else if (e.key == "ports" || e.key == "volumes") {
      if (!v.IsSequence()) return fail(e.at, "must be a list");
      for (std::size_t i = 0; i < v.size(); ++i) {
        At item = e.at.index(i, v[i]);
        if (e.key == "ports") {
          auto p = port(v[i], item);
          if (!p) return p.error();
          s.Ports.push_back(std::move(*p));
        } else {
          auto m = volume(v[i], item);
          if (!m) return m.error();
          // Host paths and anonymous volumes have nothing to declare. The lookup uses the key
          // under the top-level volumes, not the volume's Name.
          if (m->Type == kVolumeTypeVolume && !m->Source.empty() &&
              !p.Volumes.contains(m->Source)) {
            return fail(item, fmt::format("the volume {} is not declared under the top-level "
                                          "volumes",
                                          base::Quote(m->Source)));
          }
          s.Volumes.push_back(std::move(*m));
        }
      }
    } else if (e.key == "networks") {
      r = networks(v, e.at, p, s.Networks);
    } else if (e.key == "healthcheck") {
      auto h = healthCheck(v, e.at);
      if (!h) return h.error();
      s.HealthCheck = std::move(*h);
    } else if (e.key == "stop_grace_period") {
      auto d = duration(v, e.at);
      if (!d) return d.error();
      s.StopGracePeriod = *d;
    } else {
      return fail(at.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
    }
    if (!r) return r.error();
  }
  // Also catches an image that interpolated to nothing, such as "${IMG}" with IMG unset.
  if (s.Image.empty()) return fail(at, "has no image");
  return s;
}

// Needs p.Name to be settled, as default names are built from it. A volume with a null value is
// declared with defaults.
Result<void> Reader::topVolumes(const YAML::Node& n, const At& at, Project& p) const {
  auto es = entries(n, at);
  if (!es) return es.error();
  for (auto& e : *es) {
    VolumeConfig v;
    auto inner = entries(e.value, e.at);
    if (!inner) return inner.error();
    for (auto& i : *inner) {
      if (i.key != "name")
        return fail(e.at.on(i.at), fmt::format("unknown key {}", base::Quote(i.key)));
      auto s = str(i.value, i.at);
      if (!s) return s.error();
      v.Name = std::move(*s);
    }
    // Volume "data" in project "shop" becomes "shop_data". A name given in the file is used
    // without the prefix, and one that is empty after interpolation gets the default.
    if (v.Name.empty()) v.Name = p.Name + "_" + e.key;
    p.Volumes[e.key] = std::move(v);
  }
  return Ok();
}

// Works as topVolumes does, with a driver besides the name, and likewise needs p.Name first.
Result<void> Reader::topNetworks(const YAML::Node& n, const At& at, Project& p) const {
  auto es = entries(n, at);
  if (!es) return es.error();
  for (auto& e : *es) {
    NetworkConfig c;
    auto inner = entries(e.value, e.at);
    if (!inner) return inner.error();
    for (auto& i : *inner) {
      if (i.key != "name" && i.key != "driver") {
        return fail(e.at.on(i.at), fmt::format("unknown key {}", base::Quote(i.key)));
      }
      auto s = str(i.value, i.at);
      if (!s) return s.error();
      (i.key == "name" ? c.Name : c.Driver) = std::move(*s);
    }
    if (c.Name.empty()) c.Name = p.Name + "_" + e.key;
    p.Networks[e.key] = std::move(c);
  }
  return Ok();
}

Result<Project> Reader::project(const YAML::Node& root) {
  // An empty document parses to null, which entries would accept as an empty mapping, so it is
  // refused here.
  if (!root.IsMap()) return fail({}, "the top level is not a mapping");
  auto es = entries(root, {});
  if (!es) return es.error();
  // These point into *es, which must stay unchanged while they are used. Noting the sections first
  // lets them stand in the file in any order and still be read in the order the checks need.
  const Entry* services = nullptr;
  const Entry* volumes = nullptr;
  const Entry* networks = nullptr;
  Project p;
  for (const auto& e : *es) {
    if (e.key == "services") {
      services = &e;
    } else if (e.key == "volumes") {
      volumes = &e;
    } else if (e.key == "networks") {
      networks = &e;
    } else if (e.key == "name") {
      auto s = str(e.value, e.at);
      if (!s) return s.error();
      p.Name = std::move(*s);
    } else if (!e.key.starts_with("x-")) {
      return fail(At{}.on(e.at), fmt::format("unknown key {}", base::Quote(e.key)));
    }
  }
  // The option wins over the file's name, but a fault in that name has already been reported by
  // then.
  if (!options_.ProjectName.empty()) p.Name = options_.ProjectName;
  if (p.Name.empty()) return fail({}, "the project has no name");
  if (volumes) {
    if (auto r = topVolumes(volumes->value, volumes->at, p); !r) return r.error();
  }
  if (networks) {
    if (auto r = topNetworks(networks->value, networks->at, p); !r) return r.error();
  }
  // A file without services is valid and gives its volumes and networks alone.
  if (!services) return p;
  auto ss = entries(services->value, services->at);
  if (!ss) return ss.error();
  for (auto& e : *ss) {
    auto s = service(e.key, e.value, e.at, p);
    if (!s) return s.error();
    p.Services[e.key] = std::move(*s);
  }
  return p;
}

}  // namespace

// Parses the text, then has a Reader build the Project. Exceptions from both steps are caught here
// and turned into errors.
Result<Project> LoadProject(const Context& ctx, const ConfigFile& file,
                            const LoadOptions& options) {
  // Looked at once, before the work starts; a cancellation after that does not interrupt the load.
  if (auto err = ctx.Err()) return *err;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(file.Content));
  } catch (const YAML::Exception& e) {
    // Some yaml-cpp exceptions carry no position. e.msg is used instead of what(), whose text
    // already has a position written into it; the marks count from 0, hence the + 1.
    if (e.mark.is_null()) return Errorf("{}: {}", file.Filename, e.msg);
    return Errorf("{}:{}:{}: {}", file.Filename, e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  try {
    return Reader(file, options).project(root);
  } catch (const std::exception& e) {
    // yaml-cpp throws on malformed trees it built itself; nothing else in the reader throws.
    return Errorf("{}: {}", file.Filename, e.what());
  }
}

}  // namespace zarnu::catalog
