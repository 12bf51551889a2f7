// Texts that messages and records use: quoting, compact durations, RFC 3339 times and a few
// string helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::base {

// s in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for control
// bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for characters that do not print; printable
// characters stay as they are.
std::string Quote(std::string_view s);

// s in single quotes for a POSIX shell, each "'" in it written as '\''.
std::string ShellQuote(std::string_view s);

// A duration in the compact form: "0s", "5s", "1.5s", "1m0s", "2h3m4.5s", "1.5ms", "300µs",
// "12ns"; negative ones with a leading "-".
std::string FormatDuration(Duration d);

// Reads a duration in the compact form ("90s", "1h30m", "1.5h", "300ms"); a bare "0" is zero.
Result<Duration> ParseDuration(std::string_view s);

// Reads an RFC 3339 time ("2026-01-02T15:04:05Z", "2026-01-02T15:04:05.123456789+02:00"),
// fractions to nanoseconds, any zone; the result is in UTC. A time that a TimePoint cannot hold
// (before 1677-09-21 or after 2262-04-11) fails with "…: the year is out of range".
Result<TimePoint> ParseRFC3339(std::string_view s);
// Writes t in UTC as "2026-01-02T15:04:05Z" (whole seconds).
std::string FormatRFC3339(TimePoint t);
// Writes t in UTC with its fraction, trailing zeros dropped ("…05.5Z", "…05Z").
std::string FormatRFC3339Nano(TimePoint t);

// Small string helpers.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view part);
// The byte length of the well-formed UTF-8 character at the start of s (1 to 4), or 0 when s
// is empty or does not start with one.
size_t UTF8Len(std::string_view s);
// True when s is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool ValidUTF8(std::string_view s);
// True when the code point r is punctuation: Unicode's general category P (connector, dash,
// open, close, initial quote, final quote, other); false for a negative r.
bool IsPunct(int32_t r);

}  // namespace zarnu::base
