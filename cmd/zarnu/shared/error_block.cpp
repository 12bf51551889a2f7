/*
 * Prints an Error as a block: the message loses its final period and goes to cli::PrintErrorBlock
 * with sentenceStart, which capitalizes a plain first word. That word is found by walking code
 * points that remember their byte positions, so the text around the changed letter is copied byte
 * for byte. Colour and width come in through the terminal argument, which errorTerminal can
 * supply.
 */
#include "cmd/zarnu/shared/error_block.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "internal/base/text.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// code is -1 for a byte that is not valid UTF-8; at and len count bytes, so they fit substr.
struct Rune {
  int32_t code;
  size_t at, len;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    out.push_back({n > 0 ? r : -1, i, len});
    i += len;
  }
  return out;
}

bool isSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
  }
  // The blanks below U+0100 are all in the switch. The -1 of an invalid byte also stops here,
  // before the category lookup.
  if (r < 0x100) return false;
  auto c = utf8proc_category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string sentenceStart(std::string_view text) {
  std::vector<Rune> rs = runes(text);
  size_t i = 0;
  while (i < rs.size() && isSpace(rs[i].code)) ++i;
  size_t start = i;
  while (i < rs.size() && !isSpace(rs[i].code)) ++i;
  size_t end = i;
  while (end > start && base::IsPunct(rs[end - 1].code)) --end;
  if (end == start) return std::string(text);
  // Only a word of lowercase letters throughout is capitalized: restarting becomes Restarting,
  // while zarnu.env stays as typed.
  for (size_t k = start; k < end; ++k) {
    if (rs[k].code < 0 || utf8proc_category(rs[k].code) != UTF8PROC_CATEGORY_LL) {
      return std::string(text);
    }
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(utf8proc_toupper(rs[start].code), buf);
  std::string out(text.substr(0, rs[start].at));
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  out += text.substr(rs[start].at + rs[start].len);
  return out;
}

Error withoutFinalPeriod(const Error& err) {
  std::string_view m = err.message();
  size_t end = m.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos || m[end] != '.') return err;
  // Cuts a single period and the blanks after it, and hands err on to the new Error.
  return Error(std::string(m.substr(0, end)), err);
}

cli::Terminal errorTerminal() {
  cli::Terminal t;
  t.color = ui::ColorOn(2);
  // A width of 200 becomes 120, 80 stays 80, and an unknown width counts as 120.
  t.width = std::min(ui::Width(1).value_or(120), 120);
  return t;
}

void printError(std::ostream& out, const cli::Terminal& term, const Error& err) {
  cli::PrintErrorBlock(out, term, withoutFinalPeriod(err).message(), sentenceStart);
}

}  // namespace zarnu::cmd
