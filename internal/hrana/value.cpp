#include "internal/hrana/hrana.h"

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

}  // namespace zarnu::hrana
