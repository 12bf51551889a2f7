/*
 * Names the kind of a Value for messages, reads it as an integer and prints it in gtest failures.
 * Printing shortens long text and blobs, so a large value cannot swamp the output.
 */
#include <ostream>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/hrana/hrana.h"
#include "internal/hrana/wire.h"

namespace zarnu::hrana {

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Integer:
      return "int64_t";
    case Kind::Float:
      return "double";
    case Kind::Text:
      return "std::string";
    case Kind::Blob:
      return "hrana::Blob";
  }
  return "unknown";
}

// NULL reads as 0, so a caller that must tell the two apart has to look at kind() first. A float
// is refused even when it is whole, such as 3.0.
Result<int64_t> Int(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return int64_t{0};
    case Value::Kind::Integer:
      return value.integer();
    default:
      return Errorf("expected an integer, got {}", value.TypeName());
  }
}

void PrintTo(const Value& v, std::ostream* os) {
  switch (v.kind()) {
    case Value::Kind::Null:
      *os << "NULL";
      break;
    case Value::Kind::Integer:
      *os << v.integer();
      break;
    case Value::Kind::Float:
      *os << detail::formatFloat(v.real());
      break;
    case Value::Kind::Text:
      *os << base::Quote(v.text().size() > 200 ? v.text().substr(0, 200) + "…" : v.text());
      break;
    case Value::Kind::Blob: {
      // The limit counts bytes, not digits: a blob of 101 bytes prints 200 hex digits and the
      // ellipsis.
      const size_t n = std::min<size_t>(v.blob().size(), 100);
      *os << "x'" << base::Hex(std::string_view(v.blob()).substr(0, n))
          << (n < v.blob().size() ? "…'" : "'");
      break;
    }
  }
}

}  // namespace zarnu::hrana
