#include "cmd/zarnu/shared/containers.h"

#include <ostream>

#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/repair.h"
#include "internal/base/text.h"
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

namespace {

constexpr Duration kRestartPoll = std::chrono::milliseconds(200);

// Copies one log stream of the container to writer until it ends.
Result<void> copyLog(const Context& ctx, stack::Engine& engine, const std::string& name,
                     const stack::LogsOptions& options, prefixWriter& writer) {
  auto stream = engine.ContainerLogs(ctx, name, options);
  if (!stream) return stream.error();
  while (true) {
    auto chunk = (*stream)->Next();
    if (!chunk) {
      // The end of a cancelled command is no failure of the log.
      if (ctx.Err()) return Ok();
      return chunk.error();
    }
    if (!*chunk) return Ok();
    if (auto w = writer.Write((*chunk)->Data); !w) return w.error();
  }
}

// A run of a container: when it started, as the engine writes it and as a time.
struct containerRun {
  std::string StartedAt;
  TimePoint Started;
};

// The container's next run: one other than the run that started at previous.
Result<containerRun> nextRun(const Context& ctx, const stack::Stack& st, const std::string& name,
                             const std::string& previous) {
  TimePoint deadline = st.Clock->Now() + kRestartWait;
  std::string last = "was removed";
  for (;;) {
    auto info = st.Engine->ContainerInspect(ctx, name);
    if (info && info->State) {
      const stack::ContainerState& s = *info->State;
      if (s.Running && !s.Restarting && s.StartedAt != previous) {
        if (auto started = base::ParseRFC3339(s.StartedAt)) {
          return containerRun{s.StartedAt, *started};
        }
      }
      last = fmt::format("stopped (exited with code {})", s.ExitCode);
      // The engine brings it back itself, however long it waits between two runs.
      if (s.Restarting) deadline = st.Clock->Now() + kRestartWait;
    } else if (!info && !info.error().Is(stack::ErrNotFound)) {
      return info.error();
    }
    if (st.Clock->Now() >= deadline) {
      return Errorf("{} {} and did not run again within {}", name, last,
                    base::FormatDuration(kRestartWait));
    }
    if (auto r = st.Clock->Sleep(ctx, kRestartPoll); !r) return r.error();
  }
}

}  // namespace

Result<void> followLog(const Context& ctx, const stack::Stack& st, const std::string& name,
                       const stack::LogsOptions& asked, prefixWriter writer) {
  stack::LogsOptions options = asked;
  // The run whose log is followed; none for a container that does not run, whose log simply
  // ends.
  std::string run;
  if (options.Follow) {
    auto info = st.Engine->ContainerInspect(ctx, name);
    if (!info) return info.error();
    if (info->State && info->State->Running) run = info->State->StartedAt;
  }
  for (;;) {
    if (auto r = copyLog(ctx, *st.Engine, name, options, writer); !r) return r;
    if (run.empty() || ctx.Err()) return Ok();
    auto next = nextRun(ctx, st, name, run);
    if (!next) {
      if (ctx.Err()) return Ok();
      return next.error();
    }
    run = next->StartedAt;
    // The new run's log from its first line.
    options.Tail = "all";
    options.Since = next->Started;
  }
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
