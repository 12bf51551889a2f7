/*
 * Turns JSON text into a tree of values in one left-to-right pass, then writes that tree back in a
 * fixed form whose SHA-256 does not depend on layout or member order. The parser advances a single
 * offset through the text, and its helpers both read and move that offset, so each must be entered
 * with the offset on the character it expects. Numbers stay as source text and strings are
 * decoded, which decides what the hash can tell apart: 3.0 and 3 differ, an escaped and a plain
 * letter do not. Syntax errors come back as results that stop the parse, so the writing half works
 * on complete trees.
 */
#include "internal/archive/json.h"

#include <map>

#include "internal/archive/crypto.h"
#include "internal/base/json.h"

namespace zarnu::archive::detail {

namespace {

// Deep enough for any header; keeps a hostile document from exhausting the stack.
constexpr int kMaxDepth = 512;

// Recursive descent over a borrowed view: the text must outlive the parser, while the values it
// returns own their strings.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Exactly one value may stand in the text. The end check after the second skipSpace is what
  // refuses "{} x", at offset 3.
  Result<Value> Document() {
    skipSpace();
    auto v = value(0);
    if (!v) return v;
    skipSpace();
    if (pos_ != s_.size()) return unexpected();
    return v;
  }

 private:
  // Reports whatever pos_ points at, so callers must leave pos_ on the offending byte, or at the
  // end for input that is cut short.
  Error unexpected() {
    if (pos_ >= s_.size()) return Error("unexpected end of JSON input");
    return Errorf("invalid character {} at offset {}", describe(s_[pos_]), pos_);
  }

  // The cast keeps bytes from 0x80 up positive where char is signed. They fail the printable test
  // and are shown in hex, so the message itself stays plain ASCII.
  static std::string describe(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("0x{:02x}", u);
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A mismatch leaves pos_ alone, so value can try the next word and still report the first
  // character. What follows the word is left to the caller: in "truex" the x is refused
  // afterwards. substr shortens near the end of the text, so a cut-off word simply compares
  // unequal.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Callers skip white space first, so begin lands on the value's first byte. The top value has
  // depth 0 and depth 512 still passes, so 513 nested arrays parse and a 514th is refused before
  // it recurses further.
  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    Value v;
    v.begin = pos_;
    if (pos_ >= s_.size()) return unexpected();
    char c = s_[pos_];
    if (c == '{') {
      v.kind = Value::Kind::Object;
      ++pos_;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
      } else {
        for (;;) {
          skipSpace();
          // This check also refuses a trailing comma: after the comma in {"a":1,} the loop returns
          // here and finds a brace where a quote is needed.
          if (pos_ >= s_.size() || s_[pos_] != '"') return unexpected();
          auto name = string();
          if (!name) return name.error();
          skipSpace();
          if (pos_ >= s_.size() || s_[pos_] != ':') return unexpected();
          ++pos_;
          skipSpace();
          auto member = value(depth + 1);
          if (!member) return member;
          // Duplicates are stored as they come. Which one wins is settled when the tree is written
          // or decoded.
          v.members.push_back({std::move(*name), std::move(*member)});
          skipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            break;
          }
          return unexpected();
        }
      }
    } else if (c == '[') {
      v.kind = Value::Kind::Array;
      ++pos_;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
      } else {
        for (;;) {
          skipSpace();
          // An item is required after each comma, so for "[1,]" the recursive call meets the
          // bracket and fails.
          auto item = value(depth + 1);
          if (!item) return item;
          v.items.push_back(std::move(*item));
          skipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            break;
          }
          return unexpected();
        }
      }
    } else if (c == '"') {
      v.kind = Value::Kind::String;
      auto s = string();
      if (!s) return s.error();
      v.text = std::move(*s);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = Value::Kind::Number;
      if (auto r = number(); !r) return r.error();
      // Copying the literal rather than converting it avoids rounding and keeps 1.50 distinct from
      // 1.5 in the hash.
      v.text = std::string(s_.substr(v.begin, pos_ - v.begin));
    } else if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
    } else if (literal("false")) {
      v.kind = Value::Kind::Bool;
    } else if (literal("null")) {
      v.kind = Value::Kind::Null;
    } else {
      return unexpected();
    }
    // Set before trailing space is skipped, so [begin, end) can be cut out of the text as the
    // value's exact bytes.
    v.end = pos_;
    return v;
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Expects pos_ on a minus sign or a digit. It checks the form and moves pos_ past the literal;
  // the value is not computed, so size has no limit here.
  Result<void> number() {
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return unexpected();
    // A leading zero ends the integer part. In "01" the number is 0, and the 1 is left for the
    // caller to refuse at offset 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return unexpected();
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return unexpected();
      while (digit()) ++pos_;
    }
    return Ok();
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return unexpected();
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      char c = s_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return unexpected();
      }
    }
    return v;
  }

  // Writes a code point as one to four UTF-8 bytes. U+00E9 takes the second branch: 0xe9 >> 6 is
  // 3, giving 0xc3, and the low six bits 0x29 give 0xa9. Surrogates must be sorted out before the
  // call, since they would be encoded like other values here.
  static void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xc0 | cp >> 6);
      out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += char(0xe0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    } else {
      out += char(0xf0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3f));
      out += char(0x80 | (cp >> 6 & 0x3f));
      out += char(0x80 | (cp & 0x3f));
    }
  }

  // The length of the valid UTF-8 sequence at pos_, or 0.
  size_t utf8Length() const {
    auto at = [&](size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
    unsigned char c = at(0);
    size_t left = s_.size() - pos_;
    // Tests the remaining length before reading, so a sequence cut off by the end of the text
    // yields 0 instead of a read past it.
    auto cont = [&](size_t i) { return i < left && (at(i) & 0xc0) == 0x80; };
    // Lead bytes start at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms; they fall
    // through to the final 0.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xe0 && at(1) < 0xa0) return 0;   // overlong
      if (c == 0xed && at(1) >= 0xa0) return 0;  // a surrogate
      return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xf0 && at(1) < 0x90) return 0;   // overlong
      if (c == 0xf4 && at(1) >= 0x90) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  // Expects pos_ on the opening quote and returns the decoded content with pos_ behind the closing
  // one. Used for member names too, so names spelled with different escapes become equal before
  // they are sorted.
  Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return unexpected();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return unexpected();
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return unexpected();
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            // pos_ is already past the u, so two back is the backslash, the offset that surrogate
            // errors name.
            size_t at = pos_ - 2;
            auto cp = hex4();
            if (!cp) return cp.error();
            if (*cp >= 0xdc00 && *cp <= 0xdfff) {
              return Errorf("lone surrogate in string at offset {}", at);
            }
            if (*cp >= 0xd800 && *cp <= 0xdbff) {
              if (s_.substr(pos_, 2) != "\\u") {
                return Errorf("lone surrogate in string at offset {}", at);
              }
              pos_ += 2;
              auto low = hex4();
              if (!low) return low.error();
              if (*low < 0xdc00 || *low > 0xdfff) {
                return Errorf("lone surrogate in string at offset {}", at);
              }
              *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
            }
            append(out, *cp);
            break;
          }
          default:
            // pos_ was advanced past the escape letter when it was read; stepping back makes the
            // error name that letter.
            --pos_;
            return unexpected();
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++pos_;
        continue;
      }
      size_t n = utf8Length();
      if (n == 0) return Errorf("invalid UTF-8 in string at offset {}", pos_);
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The canonical form's escapes are fixed by the format: \" \\ \b \f \n \r \t, \u00XX for the
// other control characters, \u2028 and \u2029, everything else as it is. Go's rules without
// the HTML escapes write exactly those for well-formed UTF-8, the only text the parser lets in.
void writeString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, base::JSONEscape::GoNoHTML);
}

// drop reaches the outermost object alone, because the recursive calls pass nullopt. A nested
// member of the same name stays, and for other kinds drop has no effect.
void writeCanonical(std::string& out, const Value& v, std::optional<std::string_view> drop) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::Number:
      out += v.text;
      break;
    case Value::Kind::String:
      writeString(out, v.text);
      break;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        writeCanonical(out, v.items[i], std::nullopt);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      // Byte order of the names; a later duplicate replaces an earlier one.
      std::map<std::string_view, const Value*> sorted;
      for (const auto& [name, member] : v.members) sorted[name] = &member;
      // Erasing after the duplicates have collapsed removes the name completely; a name that is
      // absent is no error.
      if (drop) sorted.erase(*drop);
      out += '{';
      bool first = true;
      for (const auto& [name, member] : sorted) {
        if (!first) out += ',';
        first = false;
        writeString(out, name);
        out += ':';
        writeCanonical(out, *member, std::nullopt);
      }
      out += '}';
      break;
    }
  }
}

Hash sha256(std::string_view s) {
  SHA256 h;
  h.Update(s);
  return h.Sum();
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) { return Parser(text).Document(); }

std::string CanonicalJSON(const Value& v, std::optional<std::string_view> drop) {
  std::string out;
  writeCanonical(out, v, drop);
  return out;
}

Result<Hash> canonicalHash(std::string_view raw, std::optional<std::string_view> drop) {
  auto v = ParseJSON(raw);
  if (!v) return v.error();
  return sha256(CanonicalJSON(*v, drop));
}

// Both hashes come from one parse, so they describe the same tree and differ just by the dropped
// member.
Result<HeaderHashes> headerHashes(std::string_view rawHeader) {
  auto v = ParseJSON(rawHeader);
  if (!v) return v.error();
  return HeaderHashes{sha256(CanonicalJSON(*v)), sha256(CanonicalJSON(*v, "recipients"))};
}

}  // namespace zarnu::archive::detail
