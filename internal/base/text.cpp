/*
 * Holds helpers for text: quoting for messages and shells, durations and RFC 3339 times in both
 * directions, trimming, splitting, case mapping and UTF-8 checks. They share no state. The
 * trimming functions return views into the caller's text, which must outlive them, while the
 * others that return text build new strings. Both parsers cite bad input through Quote, so that
 * control characters and broken bytes stay legible in the error.
 */
#include "internal/base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

#include "internal/base/hex.h"

namespace zarnu::base {

namespace {

bool isPrint(int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return IsPunct(r);
  }
}

}  // namespace

// Covers the Unicode categories that start with P. Symbols such as + and $ belong to other
// categories and give false.
bool IsPunct(int32_t r) {
  if (r < 0) return false;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) {  // invalid UTF-8: one byte at a time
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, static_cast<size_t>(n));
    i += static_cast<size_t>(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      out += raw;
      continue;
    }
    // The continue statements go on with the outer while loop, so a named escape skips the numeric
    // forms below; only the default reaches them.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      AppendHex(out, static_cast<uint32_t>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(r), 8);
    }
  }
  out += '"';
  return out;
}

// Inside single quotes a POSIX shell takes everything literally except the quote itself, which has
// to close the string, add an escaped quote and open a new string: it's becomes 'it'\''s'. An
// empty s gives '', which the shell still counts as an argument.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// Writes the fraction of v / 10^prec without trailing zeros (and without the point when it is
// zero) in front of the text built so far; returns v / 10^prec.
uint64_t prependFrac(std::string& buf, uint64_t v, int prec) {
  std::string digits;
  // Turns true at the first non-zero digit from the right, so only trailing zeros are dropped: v =
  // 1050 with prec 3 puts ".05" in front and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& buf, uint64_t v) { buf.insert(0, std::to_string(v)); }

}  // namespace

// Builds the text from right to left, starting with the unit. Under a second there is a single
// unit, so 1'500 ns gives 1.5µs. From a second on, 3'723'500'000'000 ns gives 1h2m3.5s, and zero
// parts stay behind a larger unit: one hour is 1h0m0s.
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow. Adding 1 before the sign change and again in
  // unsigned arithmetic yields 2^63 for it.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string buf;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      buf = "\xc2\xb5s";  // µs
    } else {
      prec = 6;
      buf = "ms";
    }
    u = prependFrac(buf, u, prec);
    prependInt(buf, u);
  } else {
    buf = "s";
    u = prependFrac(buf, u, 9);
    prependInt(buf, u % 60);
    u /= 60;
    if (u > 0) {
      buf.insert(0, "m");
      prependInt(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.insert(0, "h");
        prependInt(buf, u);
      }
    }
  }
  if (neg) buf.insert(0, "-");
  return buf;
}

// Reads an optional sign, then adds up pairs of number and unit in whatever order they come: 1h30m
// is 3600e9 + 30 * 60e9 = 5.4e12 ns. A bare 0, with or without a sign, is the one number that
// needs no unit.
Result<Duration> ParseDuration(std::string_view in) {
  auto bad = [&] { return Errorf("time: invalid duration {}", Quote(in)); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      frac = s.substr(i + 1, j - i - 1);
      i = j;
    }
    if (whole.empty() && frac.empty()) return bad();
    // The unit runs to the next digit or point. A blank becomes part of it, so "1h 30m" fails with
    // the unknown unit "h ".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(i, u - i);
    // Nanoseconds per unit. The µ may be the micro sign (U+00B5) or the Greek letter mu (U+03BC).
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return Errorf("time: missing unit in duration {}", Quote(in));
    else
      return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(in));
    long double v = 0;
    for (char c : whole) v = v * 10 + (c - '0');
    long double f = 0, div = 1;
    for (char c : frac) {
      f = f * 10 + (c - '0');
      div *= 10;
    }
    // Multiplying before dividing keeps common fractions exact: 0.1s is 1 * 1e9 / 10.
    total += v * scale + f * scale / div;
    // Checked before the conversion to int64_t below, which is undefined for a value that does not
    // fit.
    if (total > 9.2233720368547758e18L) return bad();
    s.remove_prefix(u);
  }
  // Rounds to the nearest nanosecond. The sign is applied afterwards, so 1.5ns gives 2 and -1.5ns
  // gives -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

namespace {

// Reads exactly n digits from pos. Positions past the end just give false, and out is set only on
// success.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Checks fixed positions up to the seconds, then takes an optional fraction and a required zone,
// and refuses anything after it. A time of 09:05:00.25+02:00 gives 07:05:00 UTC plus 250'000'000
// ns.
Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339", Quote(s)); };
  int year, month, day, hour, minute, second;
  // The size test comes before the first direct index into s, which keeps s[4] to s[16] in range.
  // The shortest form has 20 bytes: 19 up to the seconds and a Z.
  if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, hour) || s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, second)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // The ninth digit has scale 1; after it scale is 0, so further digits are read but cut off,
      // not rounded.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // A zone behind UTC gets a negative offset, and subtracting it below moves the time forward:
    // 09:05-02:00 is 11:05 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the length of each month and leap years. A leap second written as 60 is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  // A TimePoint counts nanoseconds in 64 bits, from 1677 to 2262: a time outside would wrap.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit leaves a second spare, so that adding up to 999'999'999 ns cannot pass the end of
  // the range.
  if (int64_t secs = t.time_since_epoch().count(); secs < -kMaxSeconds || secs > kMaxSeconds) {
    return Errorf("parsing time {} as RFC 3339: the year is out of range", Quote(s));
  }
  return TimePoint(duration_cast<nanoseconds>(t.time_since_epoch()) + nanoseconds(nanos));
}

namespace {

std::string formatRFC3339(TimePoint t, bool withFraction) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, which keeps the fraction and time of day non-negative
  // before 1970: -0.25 s splits into second -1 and 750'000'000 ns.
  auto secs = floor<seconds>(t);
  auto frac = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (withFraction && frac > 0) {
    // Padding must come before the zeros are cut: 50'000'000 ns becomes "050000000" and then .05,
    // not .5.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::string FormatRFC3339(TimePoint t) { return formatRFC3339(t, false); }
std::string FormatRFC3339Nano(TimePoint t) { return formatRFC3339(t, true); }

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// cutset is a set of single bytes, not a suffix: "a/./" trimmed by "./" leaves "a".
std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// With a separator there is at least one part, and empty parts are kept: "a::b" by ":" gives "a",
// "" and "b". An empty sep cuts s into single bytes, and then an empty s gives no parts.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which bytes past 0x7f are where char is signed;
  // hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal reads as many bytes from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Gives the length of the well-formed character at the front of s, or 0 when there is none. For e2
// 82 ac the lead sets n to 3 and both later bytes pass; e2 82 alone is too short and gives 0.
size_t UTF8Len(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  // c0 and c1 could only start overlong forms of ASCII, so they fall to the last else along with
  // stray continuation bytes and f5 to ff.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    // A second byte under 0x90 would encode a code point below U+10000, which fits in three bytes.
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    // The rest is not empty here, so 0 can only mean a malformed or cut-off sequence.
    size_t n = UTF8Len(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zarnu::base
