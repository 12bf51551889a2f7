/*
 * Asks the user the questions of a form and writes the answers through the pointers its fields
 * hold. RunForm takes one of two paths over a shared IO: Plain prints a question and reads a line,
 * while Drawn paints a whole group and edits it key by key. In the drawn loop, runGroup renders
 * the FieldStates, gets a key from parseKey, and lets edit change the state or commit write the
 * answer out. Bytes read ahead stay in IO's buffer until a later read takes them. Terminal
 * settings are changed by objects whose destructors put them back.
 */
#include "internal/ui/form.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ui/term.h"

namespace zarnu::ui {

// Returned when Ctrl-C arrives as a key, which needs raw mode; the plain prompts leave the
// terminal's signal keys as they were.
const Error ErrAborted("aborted");

namespace {

// Bounds how late a cancelled context is noticed while waiting, and doubles as the time readKey
// gives the rest of a key sequence to arrive.
constexpr int kPollMillis = 50;

// Reading and writing the form's descriptors, with the context watched while waiting.
class IO {
 public:
  IO(const Context& ctx, int in, int out) : ctx_(ctx), in_(in), out_(out) {}

  void write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(out_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the form cannot be shown; reading will tell
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Waits up to timeout for input (forever with nullopt) and appends what is there to buf_.
  // Returns false when nothing came within the timeout.
  Result<bool> fill(std::optional<int> timeoutMillis) {
    // Only poll slices that ran out are counted, so a timeout works in steps of 50 ms: one of 120
    // ends after the third slice, at 150.
    int waited = 0;
    for (;;) {
      // Checked before each poll, so that cancelling the context also ends a wait that has no
      // timeout.
      if (auto err = ctx_.Err()) return *err;
      struct pollfd p {
        in_, POLLIN, 0
      };
      int r = ::poll(&p, 1, kPollMillis);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("poll", errno);
      }
      if (r == 0) {
        waited += kPollMillis;
        if (timeoutMillis && waited >= *timeoutMillis) return false;
        continue;
      }
      char tmp[256];
      ssize_t n = ::read(in_, tmp, sizeof tmp);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::ErrnoError("read", errno);
      }
      // The end of input returns false just as a timeout does; callers look at eof_ to tell the
      // two apart.
      if (n == 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  // Bytes read but not yet used. One read can bring several keys or lines, so readers take what
  // they need off the front and leave the rest.
  std::string buf_;
  bool eof_ = false;

 private:
  const Context& ctx_;
  int in_;
  int out_;
};

// The terminal in raw mode for the drawn form: keys arrive one by one, nothing is echoed, Ctrl-C
// is a key. Output processing stays on. Restored on every way out.
class RawMode {
 public:
  // When fd is not a terminal, tcgetattr fails, active_ stays false and the destructor leaves the
  // descriptor alone.
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    struct termios raw = saved_;
    // Without ICRNL, Enter arrives as '\r', and without ISTRIP the high bit that UTF-8 needs
    // survives. OPOST is not touched, because draw ends its lines with a bare '\n' and counts on
    // the terminal to return to the first column.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | BRKINT | INPCK | ISTRIP);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // A read returns as soon as one byte is there; the timing is left to poll in IO::fill.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// Echo off for a hidden answer in accessible mode.
class NoEcho {
 public:
  // Clears ECHO alone, so the terminal still gathers a whole line and Backspace works while the
  // answer is typed.
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    struct termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // False when the input is not a terminal; readLine then has no swallowed line break to make up
  // for.
  bool active() const { return active_; }

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

// What a key means to the form, whatever bytes sent it. Ignore stands for input that was consumed
// without a meaning, so that it cannot hold up the keys behind it.
enum class K {
  Rune,
  Enter,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  Backspace,
  Delete,
  ClearLine,
  Abort,
  Ignore
};

struct Key {
  K kind;
  std::string text;  // the character of a Rune
};

// Length of a character judged by its first byte: 0xe2 shifted right by 4 is 0xe, so 3 bytes. A
// stray continuation byte or an invalid lead counts as 1, which keeps callers moving forward.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

// Takes one key off the front of buf, or nothing when buf holds only part of one.
std::optional<Key> parseKey(std::string& buf, bool final) {
  // With final false an incomplete sequence stays in buf and nullopt asks for more bytes. With
  // final true no more are expected, and the fragment is dropped as Ignore, so nullopt then means
  // an empty buf only.
  if (buf.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(buf[0]);
  auto take = [&](size_t n, K kind, std::string text = "") {
    buf.erase(0, n);
    return Key{kind, std::move(text)};
  };
  if (c == 0x1b) {
    // A lone escape byte may be the Esc key or the start of an arrow key; only the wait in readKey
    // settles which.
    if (buf.size() == 1) {
      if (!final) return std::nullopt;
      return take(1, K::Ignore);
    }
    // Escape followed by another byte, as many terminals send for Alt with a key, is dropped as a
    // pair so that the second byte is not typed as text.
    if (buf[1] != '[' && buf[1] != 'O') return take(2, K::Ignore);
    // Skips parameters up to the byte that ends the sequence, which lies between 0x40 and 0x7e.
    size_t i = 2;
    while (i < buf.size() && !(buf[i] >= 0x40 && buf[i] <= 0x7e)) ++i;
    if (i >= buf.size()) {
      if (!final) return std::nullopt;
      return take(buf.size(), K::Ignore);
    }
    // Takes from index 2 through the ending byte: for escape, '[', '3', '~' that byte is at i = 3,
    // so two characters, "3~", are kept. A form with modifiers such as "1;5C" matches nothing
    // below and is ignored.
    std::string seq = buf.substr(2, i - 1);
    buf.erase(0, i + 1);
    if (seq == "A") return Key{K::Up, ""};
    if (seq == "B") return Key{K::Down, ""};
    if (seq == "C") return Key{K::Right, ""};
    if (seq == "D") return Key{K::Left, ""};
    if (seq == "H" || seq == "1~" || seq == "7~") return Key{K::Home, ""};
    if (seq == "F" || seq == "4~" || seq == "8~") return Key{K::End, ""};
    if (seq == "Z") return Key{K::BackTab, ""};
    if (seq == "3~") return Key{K::Delete, ""};
    return Key{K::Ignore, ""};
  }
  // Single control bytes: besides the usual keys, Ctrl-C aborts, Ctrl-A and Ctrl-E go to the start
  // and end, and Ctrl-U clears the line.
  switch (c) {
    case '\r':
    case '\n':
      return take(1, K::Enter);
    case '\t':
      return take(1, K::Tab);
    case 0x7f:
    case 0x08:
      return take(1, K::Backspace);
    case 0x03:
      return take(1, K::Abort);
    case 0x01:
      return take(1, K::Home);
    case 0x05:
      return take(1, K::End);
    case 0x15:
      return take(1, K::ClearLine);
    default:
      break;
  }
  if (c < 0x20) return take(1, K::Ignore);
  size_t n = utf8Length(c);
  // A character can be split between two reads, so a partial one waits for its remaining bytes.
  if (buf.size() < n) {
    if (!final) return std::nullopt;
    return take(buf.size(), K::Ignore);
  }
  // The text is copied out as the argument is built, before take erases it from buf.
  return take(n, K::Rune, buf.substr(0, n));
}

// Splits text into characters so that the cursor and deletions never cut through the bytes of one.
// A character truncated at the end of s is kept as a shorter piece, so joinRunes gives back the
// same bytes.
std::vector<std::string> splitRunes(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = std::min(utf8Length(static_cast<unsigned char>(s[i])), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Joins the half-open range from..to; the default for to reaches the end.
std::string joinRunes(const std::vector<std::string>& runes, size_t from = 0,
                      size_t to = std::string::npos) {
  std::string out;
  for (size_t i = from; i < runes.size() && i < to; ++i) out += runes[i];
  return out;
}

const std::string& titleOf(const Field& f) {
  // Works because each kind of field has a title member. The reference points into f and must not
  // outlive it.
  return std::visit([](const auto& x) -> const std::string& { return x.title; }, f);
}
const std::string& descriptionOf(const Field& f) {
  return std::visit([](const auto& x) -> const std::string& { return x.description; }, f);
}

// The editing state of one field of the drawn form.
struct FieldState {
  std::vector<std::string> runes;  // Input
  size_t cursor = 0;               // Input: rune index; Select, MultiSelect: option index
  std::vector<bool> chosen;        // MultiSelect
  bool yes = false;                // YesNo
  std::string error;               // Input: the validator's last message
};

// Fills the state from the caller's variables; a null pointer gives an empty text, the first
// option or no. A Select value that matches no option also starts at the first one, and among
// duplicates the last match wins.
FieldState startState(const Field& field) {
  FieldState s;
  if (auto* in = std::get_if<Input>(&field)) {
    if (in->value) s.runes = splitRunes(*in->value);
    s.cursor = s.runes.size();
  } else if (auto* sel = std::get_if<Select>(&field)) {
    for (size_t i = 0; sel->value && i < sel->options.size(); ++i) {
      if (sel->options[i].value == *sel->value) s.cursor = i;
    }
  } else if (auto* multi = std::get_if<MultiSelect>(&field)) {
    for (const auto& o : multi->options) s.chosen.push_back(o.selected);
  } else if (auto* yn = std::get_if<YesNo>(&field)) {
    s.yes = yn->value && *yn->value;
  }
  return s;
}

// Checks the field's answer and writes it to the caller's variable. False when the validator
// refused it (its message is in state.error).
bool commit(Field& field, FieldState& state) {
  // Only Input can be refused. The text is validated before anything is written, so a refused
  // answer leaves the caller's variable as it was.
  if (auto* in = std::get_if<Input>(&field)) {
    std::string text = joinRunes(state.runes);
    if (in->validate) {
      if (auto r = in->validate(text); !r) {
        state.error = r.error().message();
        return false;
      }
    }
    state.error.clear();
    if (in->value) *in->value = text;
  } else if (auto* sel = std::get_if<Select>(&field)) {
    // The bounds check covers a Select without options, where the cursor is 0 but there is nothing
    // to point at.
    if (sel->value && state.cursor < sel->options.size()) {
      *sel->value = sel->options[state.cursor].value;
    }
  } else if (auto* multi = std::get_if<MultiSelect>(&field)) {
    // Replaces the caller's list, giving the values in the order of the options and not in the
    // order they were ticked.
    if (multi->values) {
      multi->values->clear();
      for (size_t i = 0; i < multi->options.size(); ++i) {
        if (state.chosen[i]) multi->values->push_back(multi->options[i].value);
      }
    }
  } else if (auto* yn = std::get_if<YesNo>(&field)) {
    if (yn->value) *yn->value = state.yes;
  }
  return true;
}

// The drawn form.
class Drawn {
 public:
  Drawn(IO& io, int width) : io_(io), width_(width) {}

  // Focus moves forward only through commit, so each field has been accepted when the loop ends.
  // Answers are written field by field: an abort at the third field leaves the first two already
  // stored.
  Result<void> runGroup(Group& group) {
    std::vector<FieldState> states;
    for (const auto& f : group.fields) states.push_back(startState(f));
    size_t focus = 0;
    while (focus < group.fields.size()) {
      draw(render(group, states, static_cast<int>(focus)));
      auto key = readKey();
      // The group is redrawn without focus before the error goes up, so no half-edited frame or
      // help line stays on the screen.
      if (!key) {
        finish(group, states);
        return key.error();
      }
      Field& field = group.fields[focus];
      FieldState& state = states[focus];
      switch (key->kind) {
        case K::Abort:
          finish(group, states);
          return ErrAborted;
        case K::Enter:
        case K::Tab:
          if (commit(field, state)) ++focus;
          continue;
        case K::BackTab:
          // Going back does not commit. The typed text stays in the state and is checked when the
          // user comes forward over the field again.
          state.error.clear();
          if (focus > 0) --focus;
          continue;
        default:
          edit(field, state, *key);
      }
    }
    finish(group, states);
    return Ok();
  }

  // Hides the terminal's cursor, since render draws its own in reverse video; end must follow, or
  // the cursor stays hidden after the form.
  void begin() { io_.write("\x1b[?25l"); }
  void end() { io_.write("\x1b[?25h"); }

 private:
  // With an empty buffer it waits without limit; with part of a key there it waits 50 ms and then
  // parses with final set. A lone Esc is therefore given up as Ignore after one quiet slice.
  Result<Key> readKey() {
    for (;;) {
      if (auto k = parseKey(io_.buf_, false)) return *k;
      auto got = io_.fill(io_.buf_.empty() ? std::nullopt : std::optional<int>(kPollMillis));
      if (!got) return got.error();
      if (!*got) {
        // Bytes still buffered at the end of input are used up as keys first; the error comes once
        // none are left.
        if (io_.eof_ && io_.buf_.empty()) return Errorf("the input ended before the form did");
        if (auto k = parseKey(io_.buf_, true)) return *k;
      }
    }
  }

  // Changes the state only, never the caller's variable. Enter, Tab, BackTab and Abort do not get
  // here, because runGroup handles them first.
  static void edit(Field& field, FieldState& s, const Key& key) {
    if (std::holds_alternative<Input>(field)) {
      switch (key.kind) {
        case K::Rune:
          // The cursor is the index where the next character goes, from 0 to runes.size(), so
          // inserting at the end is valid.
          s.runes.insert(s.runes.begin() + static_cast<long>(s.cursor), key.text);
          ++s.cursor;
          break;
        case K::Backspace:
          if (s.cursor > 0) {
            s.runes.erase(s.runes.begin() + static_cast<long>(s.cursor) - 1);
            --s.cursor;
          }
          break;
        case K::Delete:
          if (s.cursor < s.runes.size())
            s.runes.erase(s.runes.begin() + static_cast<long>(s.cursor));
          break;
        case K::Left:
          if (s.cursor > 0) --s.cursor;
          break;
        case K::Right:
          if (s.cursor < s.runes.size()) ++s.cursor;
          break;
        case K::Home:
          s.cursor = 0;
          break;
        case K::End:
          s.cursor = s.runes.size();
          break;
        case K::ClearLine:
          s.runes.clear();
          s.cursor = 0;
          break;
        default:
          break;
      }
      return;
    }
    size_t count = 0;
    if (auto* sel = std::get_if<Select>(&field)) count = sel->options.size();
    if (auto* multi = std::get_if<MultiSelect>(&field)) count = multi->options.size();
    if (count > 0) {
      bool up = key.kind == K::Up || (key.kind == K::Rune && key.text == "k");
      bool down = key.kind == K::Down || (key.kind == K::Rune && key.text == "j");
      // Movement stops at both ends instead of wrapping. Writing s.cursor + 1 < count avoids
      // subtracting from an unsigned count.
      if (up && s.cursor > 0) --s.cursor;
      if (down && s.cursor + 1 < count) ++s.cursor;
      if (std::holds_alternative<MultiSelect>(field) && key.kind == K::Rune &&
          (key.text == " " || key.text == "x")) {
        // startState gave chosen one entry per option, and the cursor stays below count, so the
        // index is in range.
        s.chosen[s.cursor] = !s.chosen[s.cursor];
      }
      return;
    }
    if (std::holds_alternative<YesNo>(field)) {
      // With two choices, left and right both mean the other one, whichever is selected now.
      if (key.kind == K::Left || key.kind == K::Right ||
          (key.kind == K::Rune && (key.text == "h" || key.text == "l"))) {
        s.yes = !s.yes;
      }
      if (key.kind == K::Rune && (key.text == "y" || key.text == "Y")) s.yes = true;
      if (key.kind == K::Rune && (key.text == "n" || key.text == "N")) s.yes = false;
    }
  }

  // The lines of a group; focus -1 draws it as answered.
  std::vector<std::string> render(const Group& group, const std::vector<FieldState>& states,
                                  int focus) {
    std::vector<std::string> lines;
    // Titles and descriptions wrap four columns short of the width, two of which the bar takes,
    // but never at less than ten.
    int inner = std::max(10, width_ - 4);
    for (size_t i = 0; i < group.fields.size(); ++i) {
      const Field& field = group.fields[i];
      const FieldState& s = states[i];
      bool focused = static_cast<int>(i) == focus;
      std::string bar = focused ? Cyan("┃") + " " : "  ";
      // Prefixes each line of a wrapped text, so the bar runs unbroken down the focused field.
      auto add = [&](const std::string& text) {
        for (const auto& l : base::Split(text, "\n")) lines.push_back(bar + l);
      };
      const std::string& title = titleOf(field);
      if (!title.empty()) add(focused ? Bold(Wrap(title, inner)) : Wrap(title, inner));
      const std::string& desc = descriptionOf(field);
      if (!desc.empty()) add(FaintText(Wrap(desc, inner)));
      if (auto* in = std::get_if<Input>(&field)) {
        std::string shown;
        for (size_t r = 0; r < s.runes.size(); ++r) {
          // A hidden answer shows one dot per character, so its length can be seen but not its
          // text.
          std::string ch = in->hidden ? "•" : s.runes[r];
          shown += focused && r == s.cursor ? Reverse(ch) : ch;
        }
        // Past the last character there is nothing to reverse, so a reversed space stands for the
        // cursor.
        if (focused && s.cursor == s.runes.size()) shown += Reverse(" ");
        add(Cyan(">") + " " + shown);
        if (focused && !s.error.empty()) add(Red("* " + s.error));
      } else if (auto* sel = std::get_if<Select>(&field)) {
        for (size_t o = 0; o < sel->options.size(); ++o) {
          bool at = o == s.cursor;
          if (focused) {
            add(at ? Cyan("> " + sel->options[o].label) : "  " + sel->options[o].label);
          } else if (at) {
            add("  " + sel->options[o].label);
          }
        }
      } else if (auto* multi = std::get_if<MultiSelect>(&field)) {
        for (size_t o = 0; o < multi->options.size(); ++o) {
          std::string box = s.chosen[o] ? "[x] " : "[ ] ";
          std::string line = box + multi->options[o].label;
          if (focused) {
            add(o == s.cursor ? Cyan("> " + line) : "  " + line);
          } else {
            add("  " + line);
          }
        }
      } else if (auto* note = std::get_if<Note>(&field)) {
        if (focused && !note->button.empty()) add(Reverse(" " + note->button + " "));
      } else if (auto* yn = std::get_if<YesNo>(&field)) {
        std::string yes = " " + yn->affirmative + " ";
        std::string no = " " + yn->negative + " ";
        if (focused) {
          add(s.yes ? Reverse(yes) + "  " + no : yes + "  " + Reverse(no));
        } else {
          add("  " + (s.yes ? yn->affirmative : yn->negative));
        }
      }
      lines.push_back("");
    }
    // The help line belongs to the frame being edited; finish passes -1 and so leaves it out.
    if (focus >= 0) {
      const Field& field = group.fields[static_cast<size_t>(focus)];
      std::string help = "enter next • shift+tab back • ctrl+c abort";
      if (std::holds_alternative<Select>(field)) help = "↑/↓ choose • " + help;
      if (std::holds_alternative<MultiSelect>(field)) help = "↑/↓ move • space toggle • " + help;
      if (std::holds_alternative<YesNo>(field)) help = "←/→ or y/n choose • " + help;
      lines.push_back(FaintText(help));
    }
    return lines;
  }

  // Goes up over the rows of the previous frame, erases to the end of the screen and writes the
  // new one, all in a single string. Between two calls nothing else may write to the terminal, or
  // rows_ no longer matches the screen.
  void draw(const std::vector<std::string>& lines) {
    std::string s;
    // Terminals commonly read a count of 0 as 1, so the move is left out when there is no earlier
    // frame.
    if (rows_ > 0) s += "\x1b[" + std::to_string(rows_) + "A";
    s += "\r\x1b[J";
    int rows = 0;
    for (const auto& l : lines) {
      s += l;
      s += '\n';
      int w = DisplayWidth(l);
      // Counts the rows a line fills after the terminal wraps it, rounding up: at width 80, 80
      // columns give 1 row and 81 give 2. An empty line still takes one.
      rows += w == 0 ? 1 : (w + width_ - 1) / width_;
    }
    io_.write(s);
    rows_ = rows;
  }

  // Draws the group as answered and leaves it on the screen.
  void finish(const Group& group, const std::vector<FieldState>& states) {
    draw(render(group, states, -1));
    // Forgets the frame, so the next group is drawn below it instead of over it.
    rows_ = 0;
  }

  IO& io_;
  int width_;
  int rows_ = 0;
};

// The plain-prompt form: one question after another, each answered by a line.
class Plain {
 public:
  // The descriptor is needed besides io because NoEcho changes the terminal settings on it.
  explicit Plain(IO& io, int in_fd) : io_(io), in_fd_(in_fd) {}

  Result<void> runField(Field& field) {
    const std::string& title = titleOf(field);
    const std::string& desc = descriptionOf(field);
    if (!title.empty()) io_.write(title + "\n");
    if (!desc.empty()) io_.write(desc + "\n");
    // The field's type picks the matching ask overload, so a new kind of field needs one of its
    // own.
    Result<void> r = std::visit([&](auto& f) { return ask(f); }, field);
    io_.write("\n");
    return r;
  }

 private:
  // hidden: the terminal does not echo what is typed.
  Result<std::string> readLine(const std::string& title, bool hidden = false) {
    // Lives until the function returns, which brings the echo back on each path, errors included.
    std::optional<NoEcho> noEcho;
    if (hidden) noEcho.emplace(in_fd_);
    for (;;) {
      // The buffer is searched before reading: piped input may deliver several answers at once,
      // and the ones behind this line wait for the next questions.
      auto nl = io_.buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = io_.buf_.substr(0, nl);
        io_.buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The user's Enter was not echoed either, so the line break is written here to keep the
        // next output off the prompt's line.
        if (noEcho && noEcho->active()) io_.write("\n");
        return line;
      }
      // There is no timeout, so a false result can only mean the end of input.
      auto got = io_.fill(std::nullopt);
      if (!got) return got.error();
      if (!*got && io_.eof_) {
        // A last line without a line break still counts as an answer; the next question then finds
        // the buffer empty and fails.
        if (!io_.buf_.empty()) {
          std::string line = std::move(io_.buf_);
          io_.buf_.clear();
          return line;
        }
        return Errorf("the input ended before {} was answered", base::Quote(title));
      }
    }
  }

  Result<void> ask(Input& in) {
    std::string start = in.value ? *in.value : "";
    for (;;) {
      if (start.empty()) {
        io_.write("Answer: ");
      } else if (in.hidden) {
        io_.write("Answer (Enter keeps the current value): ");
      } else {
        io_.write("Answer (Enter keeps " + base::Quote(start) + "): ");
      }
      auto line = readLine(in.title, in.hidden);
      if (!line) return line.error();
      // An empty line keeps the starting value, so a value that is already set cannot be cleared
      // here. The kept value goes through the validator like a typed one.
      std::string answer = line->empty() ? start : *line;
      if (in.validate) {
        if (auto r = in.validate(answer); !r) {
          io_.write(r.error().message() + "\n");
          continue;
        }
      }
      if (in.value) *in.value = answer;
      return Ok();
    }
  }

  Result<void> ask(Select& sel) {
    size_t current = 0;
    // As in startState, the last matching option wins and the first is the default.
    for (size_t i = 0; sel.value && i < sel.options.size(); ++i) {
      if (sel.options[i].value == *sel.value) current = i;
    }
    for (size_t i = 0; i < sel.options.size(); ++i) {
      io_.write(fmt::format("  {}. {}\n", i + 1, sel.options[i].label));
    }
    size_t n = sel.options.size();
    for (;;) {
      io_.write(fmt::format("Choose 1 to {} (Enter keeps {}): ", n, current + 1));
      auto line = readLine(sel.title);
      if (!line) return line.error();
      std::string_view text = base::TrimSpace(*line);
      size_t pick = current;
      if (!text.empty()) {
        auto num = number(text);
        // Shown numbers start at 1, so 0 is refused before pick = *num - 1 could wrap around.
        if (!num || *num < 1 || *num > n) {
          io_.write(fmt::format("enter a number from 1 to {}\n", n));
          continue;
        }
        pick = *num - 1;
      }
      if (sel.value && pick < n) *sel.value = sel.options[pick].value;
      return Ok();
    }
  }

  Result<void> ask(MultiSelect& multi) {
    size_t n = multi.options.size();
    std::vector<bool> chosen;
    // The defaults come from the options' selected flags; what multi.values already holds is not
    // looked at and is overwritten.
    for (const auto& o : multi.options) chosen.push_back(o.selected);
    for (size_t i = 0; i < n; ++i) {
      io_.write(
          fmt::format("  {}. [{}] {}\n", i + 1, chosen[i] ? "x" : " ", multi.options[i].label));
    }
    for (;;) {
      io_.write("Choose numbers separated by commas, or none (Enter keeps the ones marked x): ");
      auto line = readLine(multi.title);
      if (!line) return line.error();
      std::string text(base::TrimSpace(*line));
      if (!text.empty()) {
        // A typed answer replaces the whole set instead of adding to it, so "2" also unticks
        // everything else.
        std::vector<bool> picked(n, false);
        bool ok = true;
        if (base::ToLower(text) != "none") {
          // Commas become spaces and empty parts are skipped, so "1, 3" picks the first and third
          // options. Repeated numbers do no harm, and a lone comma picks nothing, like none.
          for (char& c : text) {
            if (c == ',') c = ' ';
          }
          for (const auto& part : base::Split(text, " ")) {
            if (part.empty()) continue;
            auto num = number(part);
            if (!num || *num < 1 || *num > n) {
              ok = false;
              break;
            }
            picked[*num - 1] = true;
          }
        }
        // One bad number rejects the whole line; picked is thrown away and the marked defaults
        // still apply at the next try.
        if (!ok) {
          io_.write(fmt::format("enter numbers from 1 to {} separated by commas, or none\n", n));
          continue;
        }
        chosen = picked;
      }
      if (multi.values) {
        multi.values->clear();
        for (size_t i = 0; i < n; ++i) {
          if (chosen[i]) multi.values->push_back(multi.options[i].value);
        }
      }
      return Ok();
    }
  }

  Result<void> ask(YesNo& yn) {
    bool current = yn.value && *yn.value;
    for (;;) {
      io_.write(fmt::format("{} or {}? (Enter keeps {}): ", yn.affirmative, yn.negative,
                            current ? yn.affirmative : yn.negative));
      auto line = readLine(yn.title);
      if (!line) return line.error();
      std::string text = base::ToLower(base::TrimSpace(*line));
      bool answer = current;
      // The field's own labels are accepted beside y and n, in either case of letters.
      if (text == "y" || text == "yes" || text == base::ToLower(yn.affirmative)) {
        answer = true;
      } else if (text == "n" || text == "no" || text == base::ToLower(yn.negative)) {
        answer = false;
      } else if (!text.empty()) {
        io_.write(fmt::format("answer {} or {}\n", yn.affirmative, yn.negative));
        continue;
      }
      if (yn.value) *yn.value = answer;
      return Ok();
    }
  }

  Result<void> ask(Note& note) {
    // A note without a button takes no input, so the next line still belongs to the following
    // question.
    if (note.button.empty()) return Ok();
    io_.write(note.button + " (press Enter): ");
    auto line = readLine(note.title);
    if (!line) return line.error();
    return Ok();
  }

  static std::optional<size_t> number(std::string_view s) {
    // Six digits at most keep v at 999999 or less, so the sum cannot overflow. A result of 0 is
    // possible, and the callers refuse it.
    if (s.empty() || s.size() > 6) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
  }

  IO& io_;
  int in_fd_;
};

}  // namespace

// Answers are stored as the form goes along, and an error ends it without undoing them.
Result<void> RunForm(const Context& ctx, std::vector<Group>& groups, const FormOptions& options) {
  IO io(ctx, options.in_fd, options.out_fd);
  if (options.accessible) {
    Plain plain(io, options.in_fd);
    for (auto& group : groups) {
      // Asked just before the group's turn, so hide can depend on answers stored by earlier
      // groups.
      if (group.hide && group.hide()) continue;
      for (auto& field : group.fields) {
        if (auto r = plain.runField(field); !r) return r;
      }
    }
    return Ok();
  }
  int width = options.width > 0 ? options.width : Width(options.out_fd).value_or(80);
  // Declared before drawn and alive until the return, so keys stay raw for the whole form and the
  // settings come back after the cursor is shown.
  RawMode raw(options.in_fd);
  Drawn drawn(io, width);
  drawn.begin();
  Result<void> result = Ok();
  for (auto& group : groups) {
    if (group.hide && group.hide()) continue;
    if (group.fields.empty()) continue;
    result = drawn.runGroup(group);
    // Leaves the loop instead of returning, so that drawn.end() also runs after an abort or a read
    // error.
    if (!result) break;
  }
  drawn.end();
  return result;
}

}  // namespace zarnu::ui
