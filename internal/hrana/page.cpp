// The in-place reader of execute answers. A page of a dump is up to about 8 MB of base64 blobs;
// reading it into a JSON tree first copied every blob twice and spent most of the dump's CPU in
// the tree's lexer. Here one pass over the answer checks its syntax, skips what is not needed and
// decodes each value over its own bytes (decoded text and blobs are never longer than their
// encoding), so a value's bytes are written once and read once more by whoever binds them.
#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/text.h"
#include "internal/hrana/hrana.h"
#include "internal/hrana/wire.h"

namespace zarnu::hrana {

struct Page::Builder {
  std::unique_ptr<std::string>& body(Page& p) { return p.body_; }
  std::vector<Value>& owned(Page& p) { return p.owned_; }
  std::vector<std::string>& columns(Page& p) { return p.columns_; }
  std::vector<ValueRef>& values(Page& p) { return p.values_; }
  std::vector<size_t>& starts(Page& p) { return p.starts_; }
};

namespace {

using detail::decodeBase64InPlace;

// Nesting beyond this is refused rather than followed, so no answer can exhaust the stack.
constexpr int kMaxDepth = 64;

constexpr std::array<int8_t, 256> kHexDigit = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}();

// Four hexadecimal digits at p, or -1.
int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int8_t d = kHexDigit[static_cast<unsigned char>(p[i])];
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

char* putUTF8(char* o, uint32_t c) {
  if (c < 0x80) {
    *o++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *o++ = static_cast<char>(0xc0 | c >> 6);
    *o++ = static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *o++ = static_cast<char>(0xe0 | c >> 12);
    *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *o++ = static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *o++ = static_cast<char>(0xf0 | c >> 18);
    *o++ = static_cast<char>(0x80 | (c >> 12 & 0x3f));
    *o++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *o++ = static_cast<char>(0x80 | (c & 0x3f));
  }
  return o;
}

// Unescapes the string body s..e over itself; the new end, or nullptr for a bad escape. Every
// escape is at least as long as what it stands for, so the output never overtakes the input.
char* unescape(char* s, char* e) {
  char* o = s;
  for (char* p = s; p < e;) {
    if (*p != '\\') {
      *o++ = *p++;
      continue;
    }
    if (e - p < 2) return nullptr;
    char c = p[1];
    p += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *o++ = c;
        break;
      case 'b':
        *o++ = '\b';
        break;
      case 'f':
        *o++ = '\f';
        break;
      case 'n':
        *o++ = '\n';
        break;
      case 'r':
        *o++ = '\r';
        break;
      case 't':
        *o++ = '\t';
        break;
      case 'u': {
        if (e - p < 4) return nullptr;
        int32_t u = hex4(p);
        if (u < 0) return nullptr;
        p += 4;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xdc00 && cp <= 0xdfff) return nullptr;  // a low surrogate alone
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (e - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
          int32_t lo = hex4(p + 2);
          if (lo < 0xdc00 || lo > 0xdfff) return nullptr;
          p += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<uint32_t>(lo) - 0xdc00);
        }
        o = putUTF8(o, cp);
        break;
      }
      default:
        return nullptr;
    }
  }
  return o;
}

// A recursive-descent reader over a buffer it may write to. The first failure is kept and
// every later step fails at once.
class reader {
 public:
  reader(char* begin, char* end) : begin_(begin), p_(begin), end_(end) {}

  std::optional<Error> err;

  // A JSON syntax failure, named with the byte where it was found.
  bool syntax(std::string_view what) {
    if (!err) {
      err = Errorf("reading the database's answer: the answer is not JSON: {} at byte {}", what,
                   p_ - begin_);
    }
    return false;
  }
  // A failure of what the JSON says.
  bool fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }

  // The next character after white space, 0 at the end.
  char peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  // Only white space is left.
  bool atEnd() { return peek() == '\0' && p_ == end_ ? true : syntax("text after the answer"); }

  // The JSON kind of the next value, as messages name it. A byte that starts no value fails
  // the reading as JSON that is broken there, as the whole answer is no JSON then.
  std::string_view kindAhead() {
    switch (peek()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        if (char c = peek(); c != '-' && (c < '0' || c > '9')) syntax("expected a value");
        return "number";
    }
  }

  // A string still in its encoding: the bytes between the quotes.
  struct token {
    char* s = nullptr;
    char* e = nullptr;
    bool escaped = false;
  };

  bool rawString(token& t) {
    if (peek() != '"') return syntax("expected a string");
    char* s = ++p_;
    for (;;) {
      auto* q = static_cast<char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
      if (q == nullptr) {
        p_ = end_;
        return syntax("unterminated string");
      }
      // A quote after an odd run of backslashes is part of the string.
      char* b = q;
      while (b > s && b[-1] == '\\') --b;
      p_ = q + 1;
      if ((q - b) % 2 == 0) {
        t = token{s, q, std::memchr(s, '\\', static_cast<size_t>(q - s)) != nullptr};
        return true;
      }
    }
  }

  // The text of a string token, unescaped over itself.
  bool text(const token& t, std::string_view& out) {
    char* e = t.escaped ? unescape(t.s, t.e) : t.e;
    if (e == nullptr) {
      p_ = t.s;
      return syntax("invalid escape in a string");
    }
    out = std::string_view(t.s, static_cast<size_t>(e - t.s));
    return true;
  }

  bool string(std::string_view& out) {
    token t;
    return rawString(t) && text(t, out);
  }

  // A string's text into out; a value of another kind is passed over and leaves out as it was.
  bool stringOr(int depth, std::string& out) {
    if (peek() != '"') return skip(depth);
    std::string_view v;
    if (!string(v)) return false;
    out = std::string(v);
    return true;
  }

  // A number token, checked against JSON's grammar.
  bool number(token& t) {
    peek();
    char* s = p_;
    auto digits = [&] {
      char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      p_ = s;
      return syntax("expected a value");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return syntax("expected a digit");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return syntax("expected a digit");
    }
    t = token{s, p_, false};
    return true;
  }

  bool literal(std::string_view word) {
    peek();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return syntax("expected a value");
    }
    p_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool skip(int depth) {
    switch (peek()) {
      case '{':
        return object(depth, [&](std::string_view) { return skip(depth + 1); });
      case '[':
        return array(depth, [&] { return skip(depth + 1); });
      case '"': {
        token t;
        return rawString(t);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        token t;
        return number(t);
      }
    }
  }

  // An object, member(key) reading each member's value.
  template <class F>
  bool object(int depth, F&& member) {
    if (depth > kMaxDepth) return syntax("too deeply nested");
    if (!eat('{')) return syntax("expected an object");
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      if (!eat(':')) return syntax("expected ':'");
      if (!member(key)) return false;
      if (eat(',')) continue;
      if (eat('}')) return true;
      return syntax("expected ',' or '}'");
    }
  }

  // An array, element() reading each element.
  template <class F>
  bool array(int depth, F&& element) {
    if (depth > kMaxDepth) return syntax("too deeply nested");
    if (!eat('[')) return syntax("expected an array");
    if (eat(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (eat(',')) continue;
      if (eat(']')) return true;
      return syntax("expected ',' or ']'");
    }
  }

 private:
  char* begin_;
  char* p_;
  char* end_;
};

// One value object, with decodeValue's outcome and messages.
bool readValue(reader& r, int depth, ValueRef& v) {
  if (r.peek() != '{') {
    // Not an object: a value without a type.
    return r.skip(depth) && r.fail(Errorf("unknown value type {}", base::Quote("")));
  }
  enum class Held { None, Null, String, Number, Other };
  std::string_view type;
  reader::token value, base64;
  Held valueHeld = Held::None, base64Held = Held::None;
  std::string_view valueKind, base64Kind;
  auto held = [&](reader::token& t, Held& h, std::string_view& kind) {
    kind = r.kindAhead();
    switch (r.peek()) {
      case '"':
        h = Held::String;
        return r.rawString(t);
      case 'n':
        h = Held::Null;
        return r.literal("null");
      case '{':
      case '[':
      case 't':
      case 'f':
        h = Held::Other;
        return r.skip(depth + 1);
      default:
        h = Held::Number;
        return r.number(t);
    }
  };
  bool ok = r.object(depth, [&](std::string_view key) {
    if (key == "type") {
      if (r.peek() == '"') return r.string(type);
      type = {};
      return r.skip(depth + 1);
    }
    if (key == "value") return held(value, valueHeld, valueKind);
    if (key == "base64") return held(base64, base64Held, base64Kind);
    return r.skip(depth + 1);
  });
  if (!ok) return false;

  // Only a blob's "base64" may be null; for the others null is a value of the wrong kind.
  auto absent = [](Held h) { return h == Held::None; };
  if (type == "null") {
    v = ValueRef{};
    return true;
  }
  if (type == "integer" || type == "text") {
    const std::string_view what = type == "integer" ? "integer" : "text";
    if (absent(valueHeld)) return r.fail(Errorf("{} value without \"value\"", what));
    if (valueHeld != Held::String) {
      return r.fail(Errorf("{} value: cannot read a JSON {} as a string", what, valueKind));
    }
    std::string_view s;
    if (!r.text(value, s)) return false;
    if (type == "text") {
      if (!base::ValidUTF8(s)) return r.fail(Errorf("text value: not valid UTF-8"));
      v = ValueRef{Value::Kind::Text, 0, 0, s};
      return true;
    }
    auto i = detail::parseInt(s);
    if (!i) return r.fail(i.error());
    v = ValueRef{Value::Kind::Integer, *i, 0, {}};
    return true;
  }
  if (type == "float") {
    if (absent(valueHeld)) return r.fail(Errorf("float value without \"value\""));
    if (valueHeld != Held::Number) {
      return r.fail(Errorf("float value: cannot read a JSON {} as a number", valueKind));
    }
    double d = 0;
    auto [end, ec] = std::from_chars(value.s, value.e, d);
    if (ec == std::errc::result_out_of_range && end == value.e) {
      // Too small for a double, as the JSON reader of other answers takes it: zero, with its
      // sign. Too large stays out of range.
      static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
      const std::string text(value.s, value.e);
      const double near = ::strtod_l(text.c_str(), nullptr, c);
      if (near == 0) {
        d = near;
        ec = std::errc();
      }
    }
    if (ec != std::errc() || end != value.e) {
      return r.fail(Errorf("float value: {} is out of range",
                           std::string_view(value.s, static_cast<size_t>(value.e - value.s))));
    }
    v = ValueRef{Value::Kind::Float, 0, d, {}};
    return true;
  }
  if (type == "blob") {
    if (absent(base64Held) || base64Held == Held::Null) {
      v = ValueRef{Value::Kind::Blob, 0, 0, {}};
      return true;
    }
    if (base64Held != Held::String) {
      return r.fail(Errorf("blob value: cannot read a JSON {} as a string", base64Kind));
    }
    std::string_view s;
    if (!r.text(base64, s)) return false;
    char* at = base64.s;
    auto n = decodeBase64InPlace(at, s.size());
    if (!n) return r.fail(n.error());
    v = ValueRef{Value::Kind::Blob, 0, 0, std::string_view(at, *n)};
    return true;
  }
  return r.fail(Errorf("unknown value type {}", base::Quote(type)));
}

// An execute result's columns and rows into the page; other members are passed over.
bool readResult(reader& r, int depth, Page& page) {
  Page::Builder b;
  if (r.peek() != '{') {
    return r.fail(Errorf("cannot read a JSON {} as an execute result", r.kindAhead()));
  }
  bool ok = r.object(depth, [&](std::string_view key) {
    if (key == "cols") {
      if (r.peek() == 'n') return r.literal("null");
      if (r.peek() != '[') return r.fail(Errorf("cannot read a JSON {} as columns", r.kindAhead()));
      return r.array(depth + 1, [&] {
        std::string name;
        if (r.peek() != '{') return r.skip(depth + 2) && (b.columns(page).push_back(""), true);
        bool ok = r.object(depth + 2, [&](std::string_view k) {
          return k == "name" ? r.stringOr(depth + 3, name) : r.skip(depth + 3);
        });
        b.columns(page).push_back(std::move(name));
        return ok;
      });
    }
    if (key == "rows") {
      if (r.peek() == 'n') return r.literal("null");
      if (r.peek() != '[') return r.fail(Errorf("cannot read a JSON {} as rows", r.kindAhead()));
      return r.array(depth + 1, [&] {
        if (r.peek() != '[') {
          return r.fail(Errorf("cannot read a JSON {} as a row", r.kindAhead()));
        }
        b.starts(page).push_back(b.values(page).size());
        return r.array(depth + 2, [&] {
          ValueRef v;
          if (!readValue(r, depth + 3, v)) return false;
          b.values(page).push_back(v);
          return true;
        });
      });
    }
    return r.skip(depth + 1);
  });
  if (!ok) return false;
  const std::vector<size_t>& starts = b.starts(page);
  const size_t columns = b.columns(page).size(), values = b.values(page).size();
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t width = (i + 1 < starts.size() ? starts[i + 1] : values) - starts[i];
    if (width != columns) return r.fail(detail::rowWidthError(width, columns));
  }
  return true;
}

}  // namespace

Value ValueRef::Copy() const {
  switch (kind) {
    case Value::Kind::Null:
      return Value();
    case Value::Kind::Integer:
      return Value(integer);
    case Value::Kind::Float:
      return Value(real);
    case Value::Kind::Text:
      return Value(bytes);
    case Value::Kind::Blob:
      return Value::Bytes(std::string(bytes));
  }
  return Value();
}

ValueRef ValueRef::Of(const Value& v) {
  ValueRef r{v.kind(), 0, 0, {}};
  if (v.kind() == Value::Kind::Integer) r.integer = v.integer();
  if (v.kind() == Value::Kind::Float) r.real = v.real();
  if (v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Blob) r.bytes = v.bytes();
  return r;
}

hrana::Row Page::Copy(size_t i) const {
  hrana::Row out;
  for (const auto& v : Row(i)) out.push_back(v.Copy());
  return out;
}

std::string Page::Recycle() && {
  std::string buffer = body_ ? std::move(*body_) : std::string();
  *this = Page();
  return buffer;
}

namespace detail {

Result<Page> decodePage(std::string body, size_t sent, std::string_view sql) {
  Page page;
  Page::Builder b;
  b.body(page) = std::make_unique<std::string>(std::move(body));
  std::string& text = *b.body(page);
  reader r(text.data(), text.data() + text.size());

  // What the first result says; the others (the close request's) are only counted.
  size_t results = 0;
  std::string type, message;
  bool hasError = false, hasResponse = false, hasResult = false;
  auto readOne = [&] {
    const bool first = results++ == 0;
    if (r.peek() != '{') {
      return r.fail(Errorf("reading the database's answer: cannot read a JSON {} as a result",
                           r.kindAhead()));
    }
    return r.object(2, [&](std::string_view key) {
      if (!first) return r.skip(3);
      if (key == "type") return r.stringOr(3, type);
      if (key == "error") {
        if (r.peek() == 'n') return r.literal("null");
        hasError = true;
        if (r.peek() != '{') return r.skip(3);
        return r.object(3, [&](std::string_view k) {
          return k == "message" ? r.stringOr(4, message) : r.skip(4);
        });
      }
      if (key == "response") {
        if (r.peek() == 'n') return r.literal("null");
        hasResponse = true;
        if (r.peek() != '{') return r.skip(3);
        return r.object(3, [&](std::string_view k) {
          if (k != "result") return r.skip(4);
          hasResult = true;
          return readResult(r, 4, page);
        });
      }
      return r.skip(3);
    });
  };

  if (r.peek() != '{') {
    const std::string_view kind = r.kindAhead();
    if (!r.skip(0)) return *r.err;
    return Errorf("reading the database's answer: cannot read a JSON {} as an answer", kind);
  }
  bool ok = r.object(0, [&](std::string_view key) {
    if (key != "results") return r.skip(1);
    if (r.peek() == 'n') return r.literal("null");
    if (r.peek() != '[') {
      return r.fail(
          Errorf("reading the database's answer: cannot read a JSON {} as results", r.kindAhead()));
    }
    return r.array(1, readOne);
  });
  if (!ok || !r.atEnd()) return *r.err;

  if (results != sent) {
    return Errorf("the database answered {} results for {} requests", results, sent);
  }
  if (type != "ok" || !hasResponse) {
    return Errorf("{}: {}", short_(sql), hasError ? message : "no answer");
  }
  if (!hasResult) return Errorf("cannot read a JSON null as an execute result");
  return page;
}

Page pageOfRows(Rows rows) {
  Page page;
  Page::Builder b;
  b.columns(page) = std::move(rows.Columns);
  size_t n = 0;
  for (const auto& row : rows.Rows) n += row.size();
  std::vector<Value>& owned = b.owned(page);
  owned.reserve(n);  // never moved again, so what points into it stays valid
  for (auto& row : rows.Rows) {
    b.starts(page).push_back(owned.size());
    for (auto& v : row) {
      owned.push_back(std::move(v));
      b.values(page).push_back(ValueRef::Of(owned.back()));
    }
  }
  return page;
}

Result<std::string> readJSONString(std::string_view json) {
  std::string copy(json);
  reader r(copy.data(), copy.data() + copy.size());
  std::string_view s;
  if (!r.string(s)) return *r.err;
  return std::string(s);
}

}  // namespace detail

}  // namespace zarnu::hrana
