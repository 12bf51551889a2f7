#include "internal/components/install.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"

namespace zarnu::components {

namespace fs = std::filesystem;

fs::path EnvPath(const fs::path& dir) { return dir / ".env"; }

fs::path EnvFilePath(const fs::path& dir, std::string_view name) { return dir / "env" / name; }

// ---------------------------------------------------------------------------------------------
// Install

Install::Install(fs::path dir, state::State st, envfile::File env)
    : Dir(std::move(dir)), State(std::move(st)), Env(std::move(env)) {}

Result<std::unique_ptr<Install>> NewInstall(const fs::path& dir, state::State st) {
  auto env = envfile::Read(EnvPath(dir));
  if (!env) return env.error();
  return std::make_unique<Install>(dir, std::move(st), std::move(*env));
}

Result<envfile::File*> Install::EnvFile(const std::string& name) {
  auto it = files_.find(name);
  if (it != files_.end()) return &it->second;
  auto file = envfile::Read(EnvFilePath(Dir, name));
  if (!file) return file.error();
  std::erase(removed_, name);
  return &files_.emplace(name, std::move(*file)).first->second;
}

void Install::RemoveEnvFile(const std::string& name) {
  files_.erase(name);
  if (std::find(removed_.begin(), removed_.end(), name) == removed_.end()) {
    removed_.push_back(name);
  }
}

void Install::Force(std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (std::find(Forced.begin(), Forced.end(), key) == Forced.end()) Forced.emplace_back(key);
  }
}

void Install::Force(const std::vector<std::string>& keys) {
  for (const auto& key : keys) Force({std::string_view(key)});
}

Result<void> Install::save() const {
  if (auto r = Env.Write(EnvPath(Dir)); !r) return r;
  for (const auto& [name, file] : files_) {
    if (auto r = file.Write(EnvFilePath(Dir, name)); !r) return r;
  }
  for (const auto& name : removed_) {
    fs::path path = EnvFilePath(Dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove", path, errno);
    }
  }
  return caddy::Write(Dir, State);
}

// ---------------------------------------------------------------------------------------------
// Server lists

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // The app may put a list into HTML, so the characters that could end or open markup
          // are escaped as well.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = base::UTF8Len(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view ch = s.substr(i, n);
    // U+2028 and U+2029 end a line in JavaScript.
    if (ch == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (ch == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += n;
  }
  out += '"';
}

// The shortest text that reads back as d: plain digits, with an exponent only for very small
// or very large magnitudes (as "1e-7" and "1e+21").
void writeDouble(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e(text);
    size_t n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
    return;
  }
  // The shortest digits, placed around the point.
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  size_t epos = text.find('e');
  std::string digits(text.substr(0, epos));
  std::erase(digits, '.');
  int exp = 0;
  std::string_view e = text.substr(epos + 1);
  if (e.starts_with('+')) e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits + std::string(exp - (n - 1), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  } else {
    out += "0." + std::string(-exp - 1, '0') + digits;
  }
}

void writeJSON(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::string> names;
      for (const auto& [name, _] : v.items()) names.push_back(name);
      std::sort(names.begin(), names.end());
      out += '{';
      bool first = true;
      for (const auto& name : names) {
        if (!first) out += ',';
        first = false;
        writeString(out, name);
        out += ':';
        writeJSON(out, v.at(name));
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeJSON(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writeDouble(out, v.get<double>());
      return;
    default:
      out += "null";
  }
}

// Numbers read back from a list are kept as double-precision values.
void numbersToDouble(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToDouble(e);
  }
}

std::string_view typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

// The server list in text: an array whose elements are objects or null; a blank text and null
// give an empty list.
Result<std::vector<nlohmann::json>> readServerList(std::string_view text) {
  std::vector<nlohmann::json> list;
  if (text.empty()) return list;
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Errorf("the JSON does not read past byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number beyond what a double holds; the text itself may hold keys, so it is not shown.
    return Errorf("it holds a number out of range");
  }
  if (v.is_null()) return list;
  if (!v.is_array()) return Errorf("it is {}", typeName(v));
  size_t n = 0;
  for (auto& e : v) {
    ++n;
    if (!e.is_object() && !e.is_null()) return Errorf("element {} is {}", n, typeName(e));
    numbersToDouble(e);
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

std::string compactJSON(const nlohmann::json& value) {
  std::string out;
  writeJSON(out, value);
  return out;
}

Result<void> SetServerEntry(Install& install, std::string_view key, std::string_view id,
                            const std::optional<nlohmann::json>& entry) {
  std::string value(base::TrimSpace(install.Env.Value(key)));
  auto list = readServerList(value);
  if (!list) return Errorf("{} in .env is not a JSON array: {}", key, list.error());
  std::erase_if(*list, [&](const nlohmann::json& e) {
    if (!e.is_object()) return false;
    auto it = e.find("id");
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  });
  if (entry) list->push_back(*entry);
  if (list->empty()) {
    install.Env.Unset(key);
  } else {
    nlohmann::json array = nlohmann::json::array();
    for (auto& e : *list) array.push_back(std::move(e));
    if (auto r = install.Env.Set(key, compactJSON(array)); !r) return r;
  }
  install.Force({key});
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// The app's origin

std::string AppOrigin(const Install& install) {
  std::string url = install.Env.Value("BETTER_AUTH_URL");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return "";
  }
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !more)) return "";
  }
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A port that is not a number does not parse.
  size_t bracket = authority.rfind(']');
  size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    std::string_view port = authority.substr(portColon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "";
    }
    if (portColon == 0) return "";
  }
  if (authority.empty()) return "";
  return base::ToLower(scheme) + "://" + std::string(authority);
}

// ---------------------------------------------------------------------------------------------
// Runner

Changed Runner::Change(const Context& ctx, const ChangeFunc& change) const {
  Changed out;
  auto lock = state::Acquire(ctx, Dir);
  if (!lock) {
    out.Err = lock.error();
    return out;
  }
  auto st = state::Load(Dir);
  if (!st) {
    out.Err = st.error();
    return out;
  }
  auto install = NewInstall(Dir, std::move(*st));
  if (!install) {
    out.Err = install.error();
    return out;
  }
  out.Install = std::move(*install);
  Install& in = *out.Install;
  in.Stack = Stack;
  if (auto r = change(in); !r) {
    out.Err = r;
    return out;
  }
  if (auto r = in.save(); !r) {
    out.Err = r;
    return out;
  }
  // The state is written before the stack is touched: when bringing it in line fails, the
  // records hold the change and a later `zarnu apply` finishes the job.
  auto written = lock->Update([&in](state::State& s) -> Result<void> {
    s = in.State;
    return Ok();
  });
  if (!written) {
    out.Err = written.error();
    return out;
  }
  in.State = std::move(*written);
  out.Err = finish(ctx, in, out.Plan);
  return out;
}

Result<stack::Plan> Runner::First(const Context& ctx, Install& install) const {
  install.Stack = Stack;
  if (auto r = install.save(); !r) return r.error();
  if (auto r = state::Create(ctx, Dir, install.State); !r) return r.error();
  auto lock = state::Acquire(ctx, Dir);
  if (!lock) return lock.error();
  stack::Plan plan;
  if (auto r = finish(ctx, install, plan); !r) return r.error();
  return plan;
}

Result<void> Runner::finish(const Context& ctx, Install& install, stack::Plan& plan) const {
  for (const auto& hook : install.Before) {
    if (auto r = hook(ctx); !r) return r;
  }
  stack::Options options;
  if (!install.Forced.empty()) {
    options.Preflight = stack::PreflightAlways;
    options.PreflightOverrides[std::string(kForceKeysVariable)] = base::Join(install.Forced, ",");
  }
  if (!install.AfterSqld.empty()) {
    options.AfterSqld = [&install](const Context& c) -> Result<void> {
      for (const auto& hook : install.AfterSqld) {
        if (auto r = hook(c); !r) return r;
      }
      return Ok();
    };
  }
  auto applied = Stack->Apply(ctx, install.State, options);
  if (!applied) {
    if (const auto* carried = applied.error().Find<stack::Plan>()) plan = *carried;
    return applied.error();
  }
  plan = *applied;
  for (const auto& hook : install.After) {
    if (auto r = hook(ctx); !r) return r;
  }
  for (const auto& volume : install.Purge) {
    auto r = Stack->Engine->VolumeRemove(ctx, volume, stack::Force::Yes);
    if (!r && !r.error().Is(stack::ErrNotFound)) {
      return Errorf("removing volume {}: {}", volume, r.error());
    }
  }
  return Ok();
}

}  // namespace zarnu::components
