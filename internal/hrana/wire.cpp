/*
 * Translates values, statements and conditions into JSON for the database and its answers back.
 * Requests are built by appending to the caller's string: encodeStmt writes the SQL and has
 * encodeValue add each argument. Answers are read in stages: decodeResponse parses the body into
 * one RequestResult per request, whose result tree then goes to decodeResult for a single
 * statement or decodeBatchResult for a batch. The JSON type is checked before each get, since
 * nlohmann throws on a mismatch; faults are returned as errors instead.
 */
#include "internal/hrana/wire.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace zarnu::hrana::detail {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The JSON type of a member as messages name it.
std::string_view jsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::binary:
      return "binary";
    case nlohmann::json::value_t::discarded:
      return "discarded";
    default:
      return "number";
  }
}

// The member name of j, or nullptr when j is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

// name is the member looked up and what heads the message, as in "integer value: cannot read a
// JSON number as a string".
Result<std::string> stringMember(const nlohmann::json& v, const char* name, const char* what) {
  const nlohmann::json* m = member(v, name);
  if (m == nullptr) return Errorf("{} value without \"{}\"", what, name);
  if (!m->is_string()) {
    return Errorf("{} value: cannot read a JSON {} as a string", what, jsonKind(*m));
  }
  return m->get<std::string>();
}

}  // namespace

Condition okCondition(int step) { return Condition{"ok", step, nullptr}; }

// The inner condition lives on the heap, because a type cannot hold a member of itself. The step 0
// is a filler that encodeCondition does not write.
Condition notCondition(Condition c) {
  return Condition{"not", 0, std::make_shared<const Condition>(std::move(c))};
}

// Takes a whole decimal int64_t with an optional sign and nothing around it. from_chars knows no
// plus sign, so one is taken off first; "+-5" would then pass as -5 and is refused separately.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view d = s;
  bool plus = !d.empty() && d.front() == '+';
  if (plus) d.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 10);
  // Syntax comes before range: from_chars passes over all digits of a number that is too large, so
  // such a number followed by a letter is bad syntax, while 9223372036854775808 alone is out of
  // range.
  if (d.empty() || (plus && d.front() == '-') || ec == std::errc::invalid_argument ||
      end != d.data() + d.size()) {
    return Errorf("parsing {}: invalid syntax", base::Quote(s));
  }
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parsing {}: value out of range", base::Quote(s));
  }
  return v;
}

// Writes the decoded bytes over text from its start and returns their number. Three bytes are
// written for four characters read, so writing never overtakes reading. Padding is optional, since
// trailing = signs are dropped first. After an error the start of text may already be overwritten.
Result<size_t> decodeBase64InPlace(char* text, size_t n) {
  while (n > 0 && text[n - 1] == '=') --n;
  // Built once, on the first call. -1 marks a byte outside the alphabet, and its sign bit survives
  // the OR below, so one test covers four characters.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kBase64[k])] = static_cast<int8_t>(k);
    return t;
  }();
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  char* out = text;
  size_t i = 0;
  // Four characters of the alphabet at a time, while there is no line end; each group is read
  // before its three bytes are written, which land behind it.
  for (; i + 4 <= n; i += 4) {
    int32_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // i stays at the start of the group, so the loop below reads it again and either skips the
    // line end or names the exact bad byte.
    if ((a | b | c | d) < 0) break;
    uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8 & 0xff);
    out[2] = static_cast<char>(v & 0xff);
    out += 3;
  }
  // The rest one character at a time, line ends skipped.
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;  // characters of the alphabet read here
  for (; i < n; ++i) {
    auto c = in[i];
    if (c == '\r' || c == '\n') continue;
    int8_t v = table[c];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    // Each character adds 6 bits, and 8 or more give a byte from the upper end. "/w" is 63 and 48,
    // together 4080 in 12 bits; shifted right by 4 that is 0xff, and the last 4 bits are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One character over holds 6 bits, too few for a byte. The fast loop takes whole fours, so count
  // alone shows the remainder: "AAAAA" leaves one and fails at byte 5.
  if (count % 4 == 1) return Errorf("illegal base64 data at input byte {}", n);
  return static_cast<size_t>(out - text);
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string out(text);
  auto n = decodeBase64InPlace(out.data(), out.size());
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

// Gives the shortest digits that read back as the same double, fixed for exponents from -4 to 5
// and scientific otherwise: 123456 stays "123456", 1000000 becomes "1e+06".
std::string formatFloat(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<void> encodeValue(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += R"({"type":"null"})";
      return Ok();
    case Value::Kind::Integer:
      // Sent as a string, because a reader that takes JSON numbers as doubles would lose digits
      // above 2^53.
      out += R"({"type":"integer","value":")";
      out += std::to_string(v.integer());
      out += "\"}";
      return Ok();
    case Value::Kind::Float: {
      double d = v.real();
      // JSON has no form for NaN or infinity; both are refused before anything is added to out.
      if (std::isnan(d)) return Errorf("NaN cannot be sent to libSQL");
      if (std::isinf(d)) return Errorf("{}Inf cannot be sent to libSQL", d > 0 ? "+" : "-");
      out += R"({"type":"float","value":)";
      out += formatFloat(d);
      out += '}';
      return Ok();
    }
    case Value::Kind::Text:
      out += R"({"type":"text","value":)";
      base::AppendJSONString(out, v.text(), base::JSONEscape::Minimal);
      out += '}';
      return Ok();
    case Value::Kind::Blob:
      // Always with "base64", also when empty: libSQL servers refuse a blob without it.
      out += R"({"type":"blob","base64":")";
      base::AppendBase64(out, v.blob());
      out += "\"}";
      return Ok();
  }
  return Errorf("unsupported value {}", v.TypeName());
}

Result<void> encodeStmt(const Stmt& s, std::string& out) {
  out += R"({"sql":)";
  base::AppendJSONString(out, s.SQL, base::JSONEscape::Minimal);
  out += R"(,"args":[)";
  for (size_t i = 0; i < s.Args.size(); ++i) {
    if (i > 0) out += ',';
    // On an error out keeps what was written before the failing argument, so the caller has to
    // drop it.
    if (auto r = encodeValue(s.Args[i], out); !r) return r.error();
  }
  out += R"(],"want_rows":true})";
  return Ok();
}

// Recurses into the inner condition: notCondition(okCondition(0)) gives
// {"type":"not","cond":{"type":"ok","step":0}}.
void encodeCondition(const Condition& c, std::string& out) {
  out += R"({"type":)";
  base::AppendJSONString(out, c.type, base::JSONEscape::Minimal);
  if (c.type == "ok") {
    out += R"(,"step":)";
    out += std::to_string(c.step);
  }
  if (c.cond) {
    out += R"(,"cond":)";
    encodeCondition(*c.cond, out);
  }
  out += '}';
}

Result<Value> decodeValue(const nlohmann::json& v) {
  // Stays empty when v is no object or its type is no string; such a value falls through to the
  // last line as unknown value type "".
  std::string type;
  if (const nlohmann::json* t = member(v, "type"); t != nullptr && t->is_string()) {
    type = t->get<std::string>();
  }
  if (type == "null") return Value();
  if (type == "integer") {
    auto s = stringMember(v, "value", "integer");
    if (!s) return s.error();
    auto i = parseInt(*s);
    if (!i) return i.error();
    return Value(*i);
  }
  if (type == "float") {
    const nlohmann::json* m = member(v, "value");
    if (m == nullptr) return Errorf("float value without \"value\"");
    if (!m->is_number()) {
      return Errorf("float value: cannot read a JSON {} as a number", jsonKind(*m));
    }
    return Value(m->get<double>());
  }
  if (type == "text") {
    auto s = stringMember(v, "value", "text");
    if (!s) return s.error();
    return Value(std::move(*s));
  }
  if (type == "blob") {
    const nlohmann::json* m = member(v, "base64");
    if (m == nullptr || m->is_null()) return Value::Bytes("");
    if (!m->is_string()) {
      return Errorf("blob value: cannot read a JSON {} as a string", jsonKind(*m));
    }
    auto bytes = decodeBase64(m->get_ref<const std::string&>());
    if (!bytes) return bytes.error();
    return Value::Bytes(std::move(*bytes));
  }
  return Errorf("unknown value type {}", base::Quote(type));
}

Error rowWidthError(size_t values, size_t columns) {
  // A short row would reach its reader with the columns it lacks as NULL.
  return Errorf("the database answered a row of {} values for {} columns", values, columns);
}

Result<Rows> decodeResult(const nlohmann::json& result) {
  Rows out;
  if (!result.is_object()) {
    return Errorf("cannot read a JSON {} as an execute result", jsonKind(result));
  }
  if (const nlohmann::json* cols = member(result, "cols"); cols != nullptr && !cols->is_null()) {
    if (!cols->is_array()) return Errorf("cannot read a JSON {} as columns", jsonKind(*cols));
    out.Columns.reserve(cols->size());
    for (const auto& c : *cols) {
      const nlohmann::json* name = member(c, "name");
      // A column without a name keeps its place as an empty string; leaving it out would shift the
      // names after it and break the width check.
      out.Columns.push_back(name != nullptr && name->is_string() ? name->get<std::string>() : "");
    }
  }
  if (const nlohmann::json* rows = member(result, "rows"); rows != nullptr && !rows->is_null()) {
    if (!rows->is_array()) return Errorf("cannot read a JSON {} as rows", jsonKind(*rows));
    out.Rows.reserve(rows->size());
    for (const auto& row : *rows) {
      if (!row.is_array()) return Errorf("cannot read a JSON {} as a row", jsonKind(row));
      Row values;
      values.reserve(row.size());
      for (const auto& v : row) {
        auto value = decodeValue(v);
        if (!value) return value.error();
        values.push_back(std::move(*value));
      }
      out.Rows.push_back(std::move(values));
    }
  }
  // Checked after both members are read, so rows that hold values are refused when cols is absent
  // or null.
  for (const auto& row : out.Rows) {
    if (row.size() != out.Columns.size()) return rowWidthError(row.size(), out.Columns.size());
  }
  return out;
}

Result<std::vector<RequestResult>> decodeResponse(std::string_view body) {
  // nlohmann's reader ends the text at a NUL byte, which JSON has no place for.
  if (body.find('\0') != std::string_view::npos) return Errorf("the answer is not JSON");
  // The false turns exceptions off; bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Errorf("the answer is not JSON");
  if (!doc.is_object()) return Errorf("cannot read a JSON {} as an answer", jsonKind(doc));
  std::vector<RequestResult> out;
  auto results = doc.find("results");
  // Missing results give an empty list and no error, so a caller must compare the count with the
  // requests it sent before taking an element.
  if (results == doc.end() || results->is_null()) return out;
  if (!results->is_array()) {
    return Errorf("cannot read a JSON {} as results", jsonKind(*results));
  }
  out.reserve(results->size());
  for (auto& r : *results) {
    if (!r.is_object()) return Errorf("cannot read a JSON {} as a result", jsonKind(r));
    RequestResult rr;
    if (const nlohmann::json* t = member(r, "type"); t != nullptr && t->is_string()) {
      rr.type = t->get<std::string>();
    }
    if (const nlohmann::json* e = member(r, "error"); e != nullptr && !e->is_null()) {
      // Also set for an error without a message, whose text then stays empty.
      rr.has_error = true;
      if (const nlohmann::json* m = member(*e, "message"); m != nullptr && m->is_string()) {
        rr.error = m->get<std::string>();
      }
    }
    if (auto it = r.find("response"); it != r.end() && !it->is_null()) {
      rr.has_response = true;
      if (auto res = it->find("result"); it->is_object() && res != it->end()) {
        // Moved out of doc, which ends with this call, so a large result is not copied.
        rr.result = std::move(*res);
      }
    }
    out.push_back(std::move(rr));
  }
  return out;
}

Result<std::vector<StepOutcome>> decodeBatchResult(const nlohmann::json& result) {
  if (!result.is_object()) {
    return Errorf("cannot read a JSON {} as a batch result", jsonKind(result));
  }
  std::vector<StepOutcome> out;
  if (const nlohmann::json* steps = member(result, "step_results");
      steps != nullptr && !steps->is_null()) {
    if (!steps->is_array()) {
      return Errorf("cannot read a JSON {} as step results", jsonKind(*steps));
    }
    // A null here means the step has no result. If its entry in step_errors is null or absent too,
    // the outcome shows neither a result nor an error.
    for (const auto& s : *steps) out.push_back(StepOutcome{!s.is_null(), false, ""});
  }
  if (const nlohmann::json* errs = member(result, "step_errors");
      errs != nullptr && !errs->is_null()) {
    if (!errs->is_array()) {
      return Errorf("cannot read a JSON {} as step errors", jsonKind(*errs));
    }
    // Errors past the last step result belong to no step that was sent.
    for (size_t i = 0; i < errs->size() && i < out.size(); ++i) {
      const auto& e = (*errs)[i];
      if (e.is_null()) continue;
      out[i].has_error = true;
      if (const nlohmann::json* m = member(e, "message"); m != nullptr && m->is_string()) {
        out[i].error = m->get<std::string>();
      }
    }
  }
  return out;
}

// Shortens SQL to one line: each run of white space becomes one space and the outer ones go, so "
// SELECT\n  1 " gives "SELECT 1".
std::string short_(std::string_view sql) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < sql.size()) {
    while (i < sql.size() && space(sql[i])) ++i;
    size_t start = i;
    while (i < sql.size() && !space(sql[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(sql.data() + start, i - start);
    }
    if (out.size() > 120) break;  // the rest is cut anyway
  }
  if (out.size() > 120) {
    // 120 bytes of SQL are followed by the three bytes of the ellipsis; a text of exactly 120
    // bytes is left whole.
    out.resize(120);
    out += "\xe2\x80\xa6";
  }
  return out;
}

}  // namespace zarnu::hrana::detail
