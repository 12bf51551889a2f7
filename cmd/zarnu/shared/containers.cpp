#include "cmd/zarnu/shared/containers.h"

#include <ostream>

#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/repair.h"
#include "internal/components/components.h"
#include "internal/components/updater.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

Result<std::vector<std::string>> componentContainers(const Context& ctx, const stack::Stack& s,
                                                     std::string_view name) {
  // The app is no component that can be added or removed, but it has containers.
  if (name != "app") {
    if (auto c = components::Get(name); !c) return c.error();
  }
  auto managed = s.Managed(ctx);
  if (!managed) return managed.error();
  std::vector<std::string> names;
  // The map holds its names in plain string order already.
  for (const auto& [container, summary] : *managed) {
    // Neither the preflight nor one kept for a moment while a new one takes its place.
    if (container == "zarnu-preflight" || !stack::ReplacedName(container).empty()) continue;
    auto label = summary.Labels.find("email.brennock.component");
    if (label != summary.Labels.end() && label->second == name) names.push_back(container);
  }
  return names;
}

Result<void> restartComponent(const Context& ctx, const std::string& name) {
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  if (name == "updater" && st->Components.Updater && st->Components.Updater->Mode == "systemd") {
    if (auto r = components::RestartUnit(ctx); !r) return r;
    ui::Done("Restarted {}", components::kUpdaterUnit);
    return Ok();
  }
  auto stk = installStack();
  if (!stk) return stk.error();
  // A restart must not start what a cut-off upgrade left half-switched.
  auto lock = lockInstall(ctx, currentMode.dir);
  if (!lock) return lock.error();
  auto names = componentContainers(ctx, **stk, name);
  if (!names) return names.error();
  if (names->empty()) return Errorf("{} has no containers", name);
  // The first failure stops the command; the containers before it stay restarted.
  for (const auto& container : *names) {
    if (auto r = (*stk)->Engine->ContainerRestart(ctx, container); !r) {
      return Errorf("restarting {}: {}", container, r.error());
    }
    // Restarted, it must stay up through the settle: one that dies soon after is no success.
    if (auto r = (*stk)->Wait(ctx, container, stack::Fresh::Yes); !r) return r;
    ui::Done("Restarted {}", container);
  }
  return Ok();
}

Result<size_t> prefixWriter::Write(std::string_view chunk) {
  std::string text;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t end = chunk.find('\n', pos);
    // A line and its newline fit in the line reader's buffer, or the rest of the chunk is lost.
    size_t taken = (end == std::string_view::npos ? chunk.size() : end + 1) - pos;
    if (taken > kMaxLine) break;
    std::string_view line = chunk.substr(pos, end == std::string_view::npos ? taken : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text += prefix_;
    text += line;
    text += '\n';
    pos += taken;
  }
  std::lock_guard<std::mutex> lock(*mu_);
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
  if (!*out_) return Error("writing to standard output failed");
  return chunk.size();
}

}  // namespace zarnu::cmd
