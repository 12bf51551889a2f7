/*
 * Keeps header fields as an ordered list that is searched linearly, gathers a streamed body into
 * one string and percent-encodes text for addresses. ReadAll is built on the virtual Read, so a
 * concrete stream needs to supply just that. EncodeQuery passes each key and value through Escape
 * before joining them.
 */
#include "internal/http/http.h"

#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::http {

const Error ErrTimeout("timeout");
const Error ErrBodyTooLarge("response body too large");
const Error ErrNotLoopback("only loopback addresses may be reached while ZARNU_LOOPBACK_ONLY=1");
const Error ErrFieldTooLong("header field longer than 64 KiB");

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del reads name through a view, so it must run before name is moved into Add. The new field
  // goes to the end of the list, not to the old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (base::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

Result<std::string> ResponseStream::ReadAll(size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Tested before the append, so out stays within max: with max 10 and 8 bytes held, a 2-byte
    // read fits and a 3-byte read fails.
    if (max != 0 && out.size() + *n > max) {
      return Error(fmt::format("response body exceeds {} bytes", max), ErrBodyTooLarge)
          .With(StatusDetail{status});
    }
    out.append(buf, *n);
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes, not characters: a space becomes %20, "/" becomes %2F and a UTF-8 "é" becomes
  // %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::AppendHex(out, c, 2, base::HexCase::Upper);
    }
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += Escape(k);
    out += '=';
    out += Escape(v);
  }
  return out;
}

}  // namespace zarnu::http
