// A JSON reader that keeps what the header hashes need: numbers as their literal text, members
// in document order (duplicates included) and the byte span of every value; and the canonical
// form the header hashes are computed over.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace zarnu::archive::detail {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  // One member of an object. (A std::pair of the still incomplete Value would not compile with
  // clang, which the fuzz build uses.)
  struct Member;
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's literal text or a string's decoded UTF-8
  std::vector<Value> items;
  std::vector<Member> members;
  size_t begin = 0, end = 0;  // the value's bytes in the parsed text
};

struct Value::Member {
  std::string name;
  Value value;
};

// Parses text as one JSON value (RFC 8259; strings must be valid UTF-8 without lone
// surrogates), with surrounding white space.
Result<Value> ParseJSON(std::string_view text);

// The canonical form: compact, the members of every object sorted by name in byte order (the
// last of duplicate names wins), numbers as their literal text, and only the escapes \" \\ \b
// \f \n \r \t, \u00XX for other control characters and \u2028 \u2029 (v's strings are
// well-formed UTF-8, as ParseJSON gives them). Without the top-level member drop when it is
// given.
std::string CanonicalJSON(const Value& v, std::optional<std::string_view> drop = std::nullopt);

using Hash = std::array<uint8_t, 32>;

// The hash's bytes as a string view, as the ciphers take associated data.
inline std::string_view HashBytes(const Hash& h) {
  return std::string_view(reinterpret_cast<const char*>(h.data()), h.size());
}

// SHA-256 of the canonical form of raw JSON, optionally without one top-level member.
Result<Hash> canonicalHash(std::string_view raw, std::optional<std::string_view> drop);

// H_full (the whole header) and H_norcpt (the header without "recipients").
struct HeaderHashes {
  Hash Full;
  Hash NoRecipients;
};
Result<HeaderHashes> headerHashes(std::string_view rawHeader);

}  // namespace zarnu::archive::detail
