#include "internal/base/json.h"

#include <charconv>
#include <cmath>

#include "internal/base/text.h"

namespace zarnu::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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

// Starts a line at the depth given, when the output is indented.
void newline(std::string& out, int indent, int depth) {
  if (indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <typename J>
void writeGo(std::string& out, const J& v, int indent, int depth) {
  switch (v.type()) {
    case J::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        AppendJSONString(out, name, JSONEscape::Go);
        out += indent > 0 ? ": " : ":";
        writeGo(out, member, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      return;
    }
    case J::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        writeGo(out, e, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    }
    case J::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>(), JSONEscape::Go);
      return;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case J::value_t::number_float:
      writeDouble(out, v.template get<double>());
      return;
    default:
      out += "null";
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode) {
  const bool html = mode == JSONEscape::Go;
  // Go's rules beyond what JSON requires: \b and \f, the line separators, \ufffd.
  const bool go = mode != JSONEscape::Minimal;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t start = i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
          (html && (c == '<' || c == '>' || c == '&'))) {
        break;
      }
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8Len(s.substr(i));
      if (n == 0) {
        out += go ? "\\ufffd" : "\xef\xbf\xbd";
        ++i;
        continue;
      }
      std::string_view ch = s.substr(i, n);
      // U+2028 and U+2029 end a line in JavaScript.
      if (go && ch == "\xe2\x80\xa8") {
        out += "\\u2028";
      } else if (go && ch == "\xe2\x80\xa9") {
        out += "\\u2029";
      } else {
        out += ch;
      }
      i += n;
      continue;
    }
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
        out += go ? "\\b" : "\\u0008";
        break;
      case '\f':
        out += go ? "\\f" : "\\u000c";
        break;
      default:
        // The other control characters, and "<", ">" and "&" under Go's rules.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    ++i;
  }
  out += '"';
}

std::string GoJSON(const nlohmann::json& v) {
  std::string out;
  writeGo(out, v, 0, 0);
  return out;
}

std::string GoJSONIndent(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  writeGo(out, v, indent, 0);
  return out;
}

}  // namespace zarnu::base
