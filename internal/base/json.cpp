/*
 * Produces JSON text in two ways that share one layout. writeGo walks a parsed nlohmann value and
 * sends its strings through AppendJSONString; rawIndenter scans existing text, checking its
 * grammar while it copies tokens. Both append to a caller's string, call newline for line breaks
 * and pass depth plus one to nested values. When the scan fails, IndentRawJSON drops the partial
 * output and reports where it stopped.
 */
#include "internal/base/json.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::base {

namespace {

// The shortest text that reads back as d: plain digits, with an exponent only for very small
// or very large magnitudes (as "1e-7" and "1e+21").
void writeDouble(std::string& out, double d) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as d; 64 bytes are
  // ample for that.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  double a = std::fabs(d);
  // Zero is kept out of the exponent form: its "0e+00" becomes plain "0" below.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e(text);
    size_t n = e.size();
    // to_chars writes at least two exponent digits, so "1e-07" loses its zero and becomes "1e-7",
    // while "1e-10" stays. Positive exponents here start at 21 and need no such step.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
    return;
  }
  // The shortest digits, placed around the point.
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  size_t epos = text.find('e');
  std::string digits(text.substr(0, epos));
  // Without the point, "1.234e+02" leaves the digits 1234 and the exponent 2.
  std::erase(digits, '.');
  int exp = 0;
  std::string_view e = text.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (e.starts_with('+')) e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    // All digits lie before the point: 1.5e+03 has digits 15 and exponent 3, so two zeros follow,
    // giving 1500.
    out += digits + std::string(exp - (n - 1), '0');
  } else if (exp >= 0) {
    // The point falls among the digits: 1234 with exponent 2 gives 123.4.
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  } else {
    // The value is below 1: 1.5e-03 puts two zeros after the point, giving 0.0015.
    out += "0." + std::string(-exp - 1, '0') + digits;
  }
}

// Starts a line at the depth given, when the output is indented.
void newline(std::string& out, int indent, int depth) {
  if (indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// A template, so that it takes both nlohmann::json and ordered_json; the order of members is
// whatever the value iterates in.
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
      // Kept apart from the signed case because values above the int64_t maximum would not survive
      // that conversion.
      out += std::to_string(v.template get<uint64_t>());
      return;
    case J::value_t::number_float:
      writeDouble(out, v.template get<double>());
      return;
    default:
      out += "null";
  }
}

// Copies one JSON value from raw into out, laid out as writeGo does.
class rawIndenter {
 public:
  rawIndenter(std::string_view raw, int indent, std::string& out)
      : raw_(raw), indent_(indent), out_(out) {}

  // Copies the value at pos_, which itself sits at depth, and moves pos_ past it. On false, pos_
  // stays near the fault and out_ may hold a partial copy, so the caller must discard it.
  bool value(int depth) {
    skipBlanks();
    if (pos_ >= raw_.size()) return false;
    char c = raw_[pos_];
    if (c == '{' || c == '[') return container(depth, c == '{' ? '}' : ']');
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Only the prefix is compared: "truex" passes here, and the leftover x is refused by the
    // container or by atEnd.
    for (std::string_view word : {"true", "false", "null"}) {
      if (raw_.substr(pos_, word.size()) == word) {
        out_ += word;
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }

  // Whether only blanks are left.
  bool atEnd() {
    skipBlanks();
    return pos_ == raw_.size();
  }
  size_t pos() const { return pos_; }

 private:
  void skipBlanks() {
    while (pos_ < raw_.size() &&
           (raw_[pos_] == ' ' || raw_[pos_] == '\t' || raw_[pos_] == '\n' || raw_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool container(int depth, char close) {
    const bool object = close == '}';
    out_ += raw_[pos_++];
    skipBlanks();
    // An empty container is closed before any newline is written, so "[ ]" comes out as "[]".
    if (pos_ < raw_.size() && raw_[pos_] == close) {
      out_ += close;
      ++pos_;
      return true;
    }
    // Each round needs a full entry, so a comma before the closing bracket fails: in "[1,]" value
    // finds "]" and returns false.
    while (true) {
      newline(out_, indent_, depth + 1);
      if (object) {
        skipBlanks();
        // string steps over the opening quote without looking at it, so the quote is checked
        // first.
        if (pos_ >= raw_.size() || raw_[pos_] != '"' || !string()) return false;
        skipBlanks();
        if (pos_ >= raw_.size() || raw_[pos_] != ':') return false;
        ++pos_;
        out_ += indent_ > 0 ? ": " : ":";
      }
      if (!value(depth + 1)) return false;
      skipBlanks();
      if (pos_ >= raw_.size()) return false;
      if (raw_[pos_] == ',') {
        out_ += ',';
        ++pos_;
        continue;
      }
      if (raw_[pos_] != close) return false;
      ++pos_;
      newline(out_, indent_, depth);
      out_ += close;
      return true;
    }
  }

  // A string token copied as written, with the HTML characters and the JavaScript line ends
  // escaped.
  bool string() {
    out_ += '"';
    ++pos_;
    while (pos_ < raw_.size()) {
      auto c = static_cast<unsigned char>(raw_[pos_]);
      if (c == '"') {
        out_ += '"';
        ++pos_;
        return true;
      }
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= raw_.size()) return false;
        char e = raw_[pos_ + 1];
        if (e == 'u') {
          // The whole escape is six bytes: the backslash, the u and four digits.
          if (pos_ + 6 > raw_.size()) return false;
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(raw_[i]))) return false;
          }
          out_.append(raw_.substr(pos_, 6));
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        // Both bytes are taken together, so an escaped quote does not end the string.
        out_.append(raw_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        out_ += "\\u";
        AppendHex(out_, c, 4);
        ++pos_;
        continue;
      }
      std::string_view rest = raw_.substr(pos_);
      // These two characters differ only in their third byte, which picks the escape.
      if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {
        out_ += rest[2] == '\xa8' ? "\\u2028" : "\\u2029";
        pos_ += 3;
        continue;
      }
      out_ += static_cast<char>(c);
      ++pos_;
    }
    return false;
  }

  // A number as JSON's grammar has it, copied as written.
  bool number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < raw_.size() && raw_[pos_] >= '0' && raw_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (raw_[pos_] == '-') ++pos_;
    if (pos_ < raw_.size() && raw_[pos_] == '0') {
      // Nothing may follow a leading zero but a fraction or an exponent: for "01" the number ends
      // at 0, and the 1 then fails in the caller.
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (pos_ < raw_.size() && raw_[pos_] == '.') {
      ++pos_;
      // A point needs digits after it, so "1." is refused; an exponent does as well.
      if (digits() == 0) return false;
    }
    if (pos_ < raw_.size() && (raw_[pos_] == 'e' || raw_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < raw_.size() && (raw_[pos_] == '+' || raw_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    out_.append(raw_.substr(start, pos_ - start));
    return true;
  }

  // raw_ is a view and out_ a reference, so the text and the output string must outlive the
  // indenter.
  std::string_view raw_;
  int indent_;
  std::string& out_;
  size_t pos_ = 0;
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode) {
  const bool html = mode == JSONEscape::Go;
  // Go's rules beyond what JSON requires: \b and \f, the line separators, \ufffd.
  const bool go = mode != JSONEscape::Minimal;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t start = i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 on also end the run, since they need the UTF-8 check below.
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
        // Just one byte is skipped, so each bad byte gets its own replacement and a good character
        // after it is still found.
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
        out += "\\u";
        AppendHex(out, c, 4);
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

Result<std::string> IndentRawJSON(std::string_view raw, int indent, int depth) {
  // Handled first, because value would find no token in blank text and fail.
  if (TrimSpace(raw).empty()) return std::string("null");
  std::string out;
  rawIndenter r(raw, indent, out);
  // depth moves every line but the first: with indent 2 and depth 1, "[1]" becomes "[", then 1
  // after four blanks, then "]" after two. atEnd refuses a second value after the first.
  if (!r.value(depth) || !r.atEnd()) return Errorf("invalid JSON at offset {}", r.pos());
  return out;
}

}  // namespace zarnu::base
