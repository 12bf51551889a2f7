/*
 * Decides, before a command's body runs, whether it may run on this machine and as this user.
 * Commands carry their requirements as annotations, which checkMode looks up from the invoked
 * command towards the root. It then records the detected mode in currentMode and tests the system,
 * the mode and the user, in that order. A command without modes passes before detection and leaves
 * currentMode as it was.
 */
#include "cmd/zarnu/shared/mode_check.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "cmd/zarnu/shared/setup.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace zarnu::cmd {

CurrentMode currentMode;

namespace {

// word as a shell reads it back: as it is when it holds only characters that no shell treats
// specially (UTF-8 among them, so that "…" stays as it is), else in single quotes.
std::string echoWord(std::string_view word) {
  // An empty word needs quotes or it would vanish from the printed command. The cast matters
  // because std::isalnum is undefined for negative char values.
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) ||
           std::string_view("/._-:@+=,%").find(c) != std::string_view::npos;
  });
  return plain ? std::string(word) : base::ShellQuote(word);
}

}  // namespace

void modes(cli::Command& cmd, std::initializer_list<std::string_view> names) {
  std::vector<std::string> parts(names.begin(), names.end());
  cmd.annotations["modes"] = base::Join(parts, ",");
}

void needsRoot(cli::Command& cmd) { cmd.annotations["root"] = "true"; }

std::string annotation(const cli::Command& cmd, const std::string& key) {
  // The nearest holder wins, so a subcommand can override its parent. An empty "modes" value on it
  // lifts the whole check, root included.
  for (const cli::Command* c = &cmd; c != nullptr; c = c->Parent()) {
    auto it = c->annotations.find(key);
    if (it != c->annotations.end()) return it->second;
  }
  return "";
}

Platform realPlatform() {
  Platform p;
#if defined(__linux__)
  p.os = "linux";
#else
  p.os = "other";
#endif
#if defined(__x86_64__)
  p.arch = "amd64";
#elif defined(__aarch64__)
  p.arch = "arm64";
#else
  p.arch = "other";
#endif
  p.euid = [] { return ::geteuid(); };
  p.detect = [] { return mode::Detect(); };
  return p;
}

Platform& platform() {
  // One object for the process, returned by reference, so a replaced member stays in effect for
  // later calls.
  static Platform p = realPlatform();
  return p;
}

Result<void> checkMode(cli::Invocation& inv) {
  std::string value = annotation(inv.command, "modes");
  if (value.empty()) return Ok();
  std::vector<std::string> names = base::Split(value, ",");
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const Platform& p = platform();
  currentMode = CurrentMode{};
  mode::Detected found = p.detect();
  currentMode = CurrentMode{found.mode, found.dir};

  // Comes before the mode test because an install command has no install to detect yet; only the
  // machine counts.
  if (has("install") && !(p.os == "linux" && (p.arch == "amd64" || p.arch == "arm64"))) {
    return Errorf("a Zarnu server runs on Linux (amd64 or arm64)");
  }
  // Only server commands get here: with mode 0, "server" alone is refused, while "server,remote"
  // goes on.
  if (!has("install") && !has("remote") && currentMode.mode != 1) {
    // Looks for a more specific reason first, an unfinished setup and then a vanished install,
    // before giving the plain refusal.
    if (auto cut = cutOffSetup()) {
      return Errorf("{} runs on the Linux server that hosts Zarnu; {}", inv.command.Path(), *cut);
    }
    if (auto gone = goneInstall(inv.ctx)) {
      return Errorf("{} runs on the Linux server that hosts Zarnu; {}", inv.command.Path(), *gone);
    }
    return Errorf("{} runs on the Linux server that hosts Zarnu", inv.command.Path());
  }
  // Root is needed only where the server would change: a "server,remote" command marked for root
  // runs without it when the mode is 0.
  if (annotation(inv.command, "root") == "true" && (currentMode.mode == 1 || has("install")) &&
      p.euid() != 0) {
    // The line goes to a terminal, and from there to logs and shared screens: no secret in it.
    cli::Echo echo = cli::Redacted(inv.command.Root(), inv.argv);
    std::vector<std::string> words;
    for (const auto& w : echo.words) words.push_back(echoWord(w));
    if (echo.redacted) {
      return Errorf("{} changes the server; run it as root, with each … filled in: sudo {}",
                    inv.command.Path(), base::Join(words, " "));
    }
    return Errorf("{} changes the server; run it as root: sudo {}", inv.command.Path(),
                  base::Join(words, " "));
  }
  return Ok();
}

}  // namespace zarnu::cmd
