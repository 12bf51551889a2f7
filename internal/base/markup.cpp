#include "internal/base/markup.h"

namespace zarnu::base {

namespace {

// The entity reference that stands for c in the text of an element, or nullptr when c stands
// as it is there.
const char* textEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* e = textEntity(c)) {
      out += e;
    } else if (c == '"') {
      out += "&#34;";
    } else if (c == '\'') {
      out += "&#39;";
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeXMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (const char* e = textEntity(c)) {
      out += e;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zarnu::base
