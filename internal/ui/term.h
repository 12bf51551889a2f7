// Terminal facts: whether a stream is a terminal, how wide it is, whether it shows colours, and
// the few text styles the tool uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarnu::ui {

// True when the file descriptor is a terminal (its terminal attributes can be read).
bool IsTerminal(int fd);

// The column count of the terminal on fd, when it can be read.
std::optional<int> Width(int fd);

// True when styled text should be drawn on fd: it is a terminal and TERM is not "dumb".
bool ColorOn(int fd);

// The columns a text takes on a terminal: wide characters count two, combining marks none,
// escape sequences ("\x1b[...m") nothing.
int DisplayWidth(std::string_view text);

// Escape sequences of the styles. Each wraps text in the style and a reset.
std::string Bold(std::string_view text);
std::string FaintText(std::string_view text);
std::string Green(std::string_view text);   // foreground colour 2
std::string Yellow(std::string_view text);  // foreground colour 3
std::string Cyan(std::string_view text);    // foreground colour 6
std::string Reverse(std::string_view text);
// The error header: bold, bright white on red.
std::string ErrorHeader(std::string_view text);
// The text of an error message: red.
std::string Red(std::string_view text);

// Word-wraps text at width columns: lines break at blanks, a word longer than the width stays
// whole on a line of its own, and line breaks in text are kept. Trailing blanks of each line are
// dropped.
std::string Wrap(std::string_view text, int width);

}  // namespace zarnu::ui
