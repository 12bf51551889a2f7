#include "internal/base/url.h"

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

#include "internal/base/text.h"

namespace zarnu::base {

namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

constexpr lut_chars kSchemeChars = lut_chars(urls::grammar::alnum_chars) + "+-.";
// What RFC 3986 lets stand unescaped in each part of a URL (escapes aside).
constexpr lut_chars kUserChars = urls::unreserved_chars + urls::sub_delim_chars + ':';
constexpr lut_chars kPathQueryChars = urls::pchars + "/?";
// What this reader takes in a host and port; any byte from 0x80 up as well.
constexpr lut_chars kHostChars = urls::unreserved_chars + urls::sub_delim_chars + ":[]<>\"%";

// The offset of the first "%" in s that two hexadecimal digits do not follow; npos when none.
size_t badEscapeAt(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || !urls::grammar::hexdig_chars(s[i + 1]) ||
        !urls::grammar::hexdig_chars(s[i + 2])) {
      return i;
    }
  }
  return std::string_view::npos;
}

Result<void> checkEscapes(std::string_view s) {
  if (size_t at = badEscapeAt(s); at != std::string_view::npos) {
    return Errorf("invalid URL escape {}", Quote(s.substr(at, 3)));
  }
  return Ok();
}

// Whether s holds an escape at i: "%" and two hexadecimal digits.
bool escapeAt(std::string_view s, size_t i) {
  return s[i] == '%' && badEscapeAt(s.substr(i, 3)) != 0;
}

// s with each "%" that starts no escape written as "%25", the escape of the "%" itself.
std::string escapeBadPercents(std::string_view s) {
  std::string out;
  for (size_t at; (at = badEscapeAt(s)) != std::string_view::npos; s.remove_prefix(at + 1)) {
    out.append(s.substr(0, at));
    out += "%25";
  }
  out.append(s);
  return out;
}

// A port part is empty or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!urls::grammar::digit_chars(c)) return false;
  }
  return true;
}

Result<void> checkHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return Errorf("missing ']' in host");
    port = host.substr(end + 1);
    if (!validOptionalPort(port)) return Errorf("invalid port {} after host", Quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    if (!validOptionalPort(port)) return Errorf("invalid port {} after host", Quote(port));
  }
  for (char c : host) {
    if (!kHostChars(c) && static_cast<unsigned char>(c) < 0x80) {
      return Errorf("invalid character {} in host name", Quote(std::string_view(&c, 1)));
    }
  }
  return checkEscapes(host);
}

// The length of the scheme that raw starts with ("http" of "http://a"), without its ":"; 0 when
// it starts with none.
size_t schemeLength(std::string_view raw) {
  if (raw.empty() || !urls::grammar::alpha_chars(raw.front())) return 0;
  size_t n = 1;
  while (n < raw.size() && kSchemeChars(raw[n])) ++n;
  return n < raw.size() && raw[n] == ':' ? n : 0;
}

// The text that Boost.URL reads for ParseURL: raw with each byte that this reader takes but RFC
// 3986 does not in its part escaped as "%XX". For each byte of the text it keeps the offset of
// the raw byte it comes from, so that each part Boost.URL finds maps back to the text as written.
class lenientText {
 public:
  explicit lenientText(std::string_view raw) : raw_(raw) {}

  // Adds raw[from, to), escaping each byte that keep lacks and each "%" that starts no escape.
  void Add(size_t from, size_t to, const lut_chars& keep) {
    for (size_t i = from; i < to; ++i) {
      const char c = raw_[i];
      if (escapeAt(raw_, i)) {
        push(raw_.substr(i, 3), i);
        i += 2;
      } else if (keep(c)) {
        push(std::string_view(&c, 1), i);
      } else {
        Escape(i);
      }
    }
  }
  // Adds raw[from, to) unchanged.
  void Copy(size_t from, size_t to) { push(raw_.substr(from, to - from), from); }
  // Adds raw[i] as "%XX".
  void Escape(size_t i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(raw_[i]);
    const char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
    for (char c : escape) {
      text_ += c;
      at_.push_back(i);
    }
  }

  // Keeps raw[from, to) as the host and port, which Boost.URL is given no part of.
  void SetHost(size_t from, size_t to) { host_ = raw_.substr(from, to - from); }

  const std::string& text() const { return text_; }
  std::string_view host() const { return host_; }

  // The raw text of a part of text() that Boost.URL found.
  std::string Raw(urls::string_view part) const {
    if (part.empty()) return "";
    const auto from = static_cast<size_t>(part.data() - text_.data());
    const size_t to = from + part.size();
    const size_t rawFrom = at_[from];
    const size_t rawTo = to < at_.size() ? at_[to] : raw_.size();
    return std::string(raw_.substr(rawFrom, rawTo - rawFrom));
  }

 private:
  // Adds bytes that stand as they are from raw[i] on.
  void push(std::string_view bytes, size_t i) {
    text_.append(bytes);
    for (size_t k = 0; k < bytes.size(); ++k) at_.push_back(i + k);
  }

  std::string_view raw_;
  std::string text_;
  std::vector<size_t> at_;
  std::string_view host_;
};

// The text that Boost.URL reads for raw. Boost.URL finds the parts; only the authority's bounds
// are found here, because what this reader takes in it (an "@" in a password, a host that RFC
// 3986's host rules refuse) would move the bounds that Boost.URL finds.
lenientText lenient(std::string_view raw) {
  lenientText t(raw);
  size_t pos = schemeLength(raw);
  const bool scheme = pos > 0;
  if (scheme) t.Copy(0, ++pos);
  std::string_view rest = raw.substr(pos);
  // Without a scheme, "///x" is a path.
  const bool authority = rest.starts_with("//") && (scheme || !rest.starts_with("///"));
  if (authority) {
    t.Copy(pos, pos + 2);
    const size_t end = std::min(raw.find_first_of("/?#", pos + 2), raw.size());
    size_t host = pos + 2;
    if (size_t at = raw.substr(0, end).rfind('@'); at != std::string_view::npos && at >= host) {
      t.Add(host, at, kUserChars);
      t.Copy(at, at + 1);
      host = at + 1;
    }
    // Boost.URL reads an empty host in their place: its host rules would split them otherwise
    // ("1.2.3.4" and ":80" of "1.2.3.4:80" as an address and a path), and the rules of checkHost
    // are the ones that hold for them.
    t.SetHost(host, end);
    pos = end;
  } else if (rest.starts_with("//")) {
    // A path that starts with "//" would be read as an authority.
    t.Copy(pos, pos + 1);
    t.Escape(pos + 1);
    pos += 2;
  }
  const size_t fragment = std::min(raw.find('#', pos), raw.size());
  t.Add(pos, fragment, kPathQueryChars);
  if (fragment < raw.size()) {
    t.Copy(fragment, fragment + 1);
    t.Add(fragment + 1, raw.size(), kPathQueryChars);
  }
  return t;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Errorf("invalid control character in URL");
  }
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (auto r = checkEscapes(raw.substr(hash + 1)); !r) return r.error();
  }
  const lenientText text = lenient(raw);
  auto parsed = urls::parse_uri_reference(text.text());
  // All that the leniency does not cover is a scheme: missing before a ":", or not one (a
  // relative path whose first segment holds a ":").
  if (!parsed) {
    if (raw.starts_with(':')) return Errorf("missing protocol scheme");
    return Errorf("first path segment in URL cannot contain colon");
  }
  const urls::url_view& v = *parsed;
  URL u;
  u.scheme = ToLower(v.scheme());
  if (v.has_query()) u.query = text.Raw(v.encoded_query());
  if (v.has_fragment()) u.fragment = text.Raw(v.encoded_fragment());
  std::string path = text.Raw(v.encoded_path());
  if (!u.scheme.empty() && !v.has_authority() && !path.starts_with('/')) {
    u.opaque = std::move(path);
    return u;
  }
  if (v.has_authority()) {
    if (v.has_userinfo()) {
      u.has_user = true;
      u.user = text.Raw(v.encoded_userinfo());
      if (auto r = checkEscapes(u.user); !r) return r.error();
    }
    u.host = std::string(text.host());
    if (auto r = checkHost(u.host); !r) return r.error();
  }
  if (auto r = checkEscapes(path); !r) return r.error();
  u.path = std::move(path);
  return u;
}

Result<std::string> PercentDecode(std::string_view s, Plus plus, BadEscape bad) {
  auto escaped = urls::make_pct_string_view(s);
  std::string valid;
  if (!escaped) {
    if (bad == BadEscape::Refused) {
      if (auto r = checkEscapes(s); !r) return r.error();
    }
    // Each "%" that starts no escape becomes "%25", which decodes to the "%" as written.
    valid = escapeBadPercents(s);
    escaped = urls::make_pct_string_view(valid);
    if (!escaped) return Error("invalid URL escape");
  }
  urls::encoding_opts opts;
  opts.space_as_plus = plus == Plus::Blank;
  const urls::decode_view decoded(*escaped, opts);
  return std::string(decoded.begin(), decoded.end());
}

}  // namespace zarnu::base
