// JSON text as this tool writes it by hand: strings under one of a few escaping rules, and
// JSON of nlohmann values in Go's style, compact or indented.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::base {

// How a string's characters are written. Every mode writes a double quote and a backslash as
// \" and \\, line feed, carriage return and tab as \n, \r and \t, and the other characters
// below U+0020 as \u00XX with lower-case hexadecimal digits; every other character is copied
// as it is unless the mode says otherwise.
enum class JSONEscape {
  // As Go's encoding/json writes strings: backspace and form feed as \b and \f; "<", ">" and
  // "&" as \u003c, \u003e and \u0026 (so the text is safe inside HTML); U+2028 and U+2029 as
  // \u2028 and \u2029; each byte that starts no well-formed UTF-8 character as \ufffd.
  Go,
  // As Go, but "<", ">" and "&" stand as themselves.
  GoNoHTML,
  // Only what JSON requires: backspace and form feed as \u0008 and \u000c, U+2028 and U+2029
  // as themselves; each byte that starts no well-formed UTF-8 character becomes the character
  // U+FFFD.
  Minimal,
};

// Appends s to out as a JSON string in double quotes, escaped as mode says.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode);

// v as compact JSON in Go's style: no blanks between tokens, the members of every object in
// the order v holds them (nlohmann::json holds them in ascending byte order of their names),
// strings as JSONEscape::Go, integers in decimal, and other numbers in the shortest text that
// reads back as the same double: plain digits, with an exponent only below 1e-6 and from 1e21
// on in magnitude ("1e-7", "1e+21").
std::string GoJSON(const nlohmann::json& v);

// v as GoJSON writes it, with the members of every object in the order they were added, laid
// out as Go's MarshalIndent does when indent is above zero: each member and element on a line
// of its own, indent blanks a level, ": " after a name, empty objects and arrays as {} and [].
std::string GoJSONIndent(const nlohmann::ordered_json& v, int indent);

// JSON text re-indented as GoJSONIndent lays values out, without decoding it: every token is
// kept as written (members in their order, numbers as they stand, "1.0" stays "1.0", escapes in
// strings unchanged), except that "<", ">" and "&" in strings become \u003c, \u003e and \u0026
// and U+2028 and U+2029 become \u2028 and \u2029. Lines after the first start with depth
// levels of indent blanks more, so that the text can stand as a member value at that depth of
// an enclosing layout. Text that is not one JSON value (blanks around it allowed) fails with
// "invalid JSON at offset <n>"; empty text or blanks alone read as null.
Result<std::string> IndentRawJSON(std::string_view raw, int indent, int depth = 0);

}  // namespace zarnu::base
