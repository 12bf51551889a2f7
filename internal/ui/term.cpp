/*
 * Queries a terminal through its file descriptor and measures, styles and wraps text for it.
 * Wrapping splits the text at line breaks and hands the lines to wrapLine, which counts in
 * DisplayWidth columns, so styled or wide text breaks where it would on screen. No state is kept
 * between calls.
 */
#include "internal/ui/term.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>

namespace zarnu::ui {

bool IsTerminal(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

std::optional<int> Width(int fd) {
  struct winsize ws {};
  // A terminal may report zero columns when its size was never set; that counts as unknown.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

bool ColorOn(int fd) {
  if (!IsTerminal(fd)) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still allows colour.
  return term == nullptr || std::string_view(term) != "dumb";
}

int DisplayWidth(std::string_view s) {
  int width = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // The opening bracket is itself within the range of final bytes, so it must be skipped
      // before the search for the end. In "\x1b[1;97;41m" the search then stops at m.
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      ++i;
      continue;
    }
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    // A byte that is not valid UTF-8 counts as one column, and stepping over it keeps the loop
    // moving.
    if (n <= 0) {
      ++width;
      ++i;
      continue;
    }
    i += static_cast<size_t>(n);
    width += utf8proc_charwidth(r);
  }
  return width;
}

namespace {
// The reset ends all styles, so text styled inside other styled text also ends the outer style.
std::string wrapIn(std::string_view code, std::string_view text) {
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

// Blanks between words stay as they are within a line; the run of blanks where the line breaks
// is dropped, and so are the line's trailing blanks.
void wrapLine(std::string_view line, int width, std::string& out) {
  // Keep the line's own leading blanks (an indented line of output stays indented).
  size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos) return;
  std::string current(i, ' ');
  int currentWidth = static_cast<int>(i);
  bool empty = true;
  std::string_view gap;  // the blanks before the next word
  while (i < line.size()) {
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    std::string_view word = line.substr(start, i - start);
    int ww = DisplayWidth(word);
    // At width 6, "a  b   c  d" holds "a  b" in 4 columns; the gap of 3 and "c" would make 8, so
    // the line breaks and that gap is dropped. The empty flag keeps a line's first word from being
    // broken off, however long it is.
    if (!empty && currentWidth + static_cast<int>(gap.size()) + ww > width) {
      out += current;
      out += '\n';
      current.clear();
      currentWidth = 0;
      empty = true;
    }
    if (!empty) {
      current += gap;
      currentWidth += static_cast<int>(gap.size());
    }
    current += word;
    currentWidth += ww;
    empty = false;
    size_t next = line.find_first_not_of(' ', i);
    // Leaves before the gap is stored, which is how trailing blanks disappear.
    if (next == std::string_view::npos) break;
    gap = line.substr(i, next - i);
    i = next;
  }
  out += current;
}
}  // namespace

std::string Bold(std::string_view t) { return wrapIn("1", t); }
std::string FaintText(std::string_view t) { return wrapIn("2", t); }
std::string Green(std::string_view t) { return wrapIn("32", t); }
std::string Yellow(std::string_view t) { return wrapIn("33", t); }
std::string Cyan(std::string_view t) { return wrapIn("36", t); }
std::string Reverse(std::string_view t) { return wrapIn("7", t); }
std::string ErrorHeader(std::string_view t) { return wrapIn("1;97;41", t); }
std::string Red(std::string_view t) { return wrapIn("31", t); }

std::string Wrap(std::string_view text, int width) {
  if (width < 1) width = 1;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    wrapLine(line, width, out);
    // Tested before the newline is added, so the output has exactly as many line breaks from the
    // text as the text had.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace zarnu::ui
