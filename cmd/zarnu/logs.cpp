// zarnu logs: streams the container logs of one component.
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/containers.h"
#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/stack/stack.h"

namespace zarnu::cmd {

namespace {

// Looks up the containers of one component and prints their logs side by side, one thread for each
// container. The threads write through prefixWriters that share one mutex and one output stream,
// and runLogs waits for them all before it picks the result.
struct logsFlags {
  bool follow = false;
  std::string tail = "100";
};

Result<void> runLogs(cli::Invocation& inv, const logsFlags& flags) {
  const std::string& name = inv.args[0];
  auto stk = installStack();
  if (!stk) return stk.error();
  auto names = componentContainers(inv.ctx, **stk, name);
  if (!names) return names.error();
  if (names->empty()) {
    if (name == "updater") {
      return Error("the updater runs under systemd: journalctl -u zarnu-updater.service");
    }
    return Errorf("{} has no containers", name);
  }

  stack::LogsOptions options{
      .ShowStdout = true, .ShowStderr = true, .Tail = flags.tail, .Follow = flags.follow};
  std::mutex out;
  // One slot for each container's error, and the order in which they came.
  std::mutex errorsMu;
  // Holds an entry only for a log that failed, appended as failures happen, so front() is the
  // earliest failure and not that of the first container.
  std::vector<Error> errors;
  std::vector<std::thread> tasks;
  for (const auto& container : *names) {
    std::string prefix;
    // A single container prints bare lines. With several, zarnu-worker-1 is shown as "worker-1 |
    // ".
    if (names->size() > 1) {
      std::string_view shown = container;
      if (shown.starts_with("zarnu-")) shown.remove_prefix(6);
      prefix = std::string(shown) + " | ";
    }
    prefixWriter writer(out, inv.out, prefix);
    // The container name and the writer are copied because they change with each pass; what is
    // captured by reference outlives the threads through the joins below.
    tasks.emplace_back([&, container, writer] {
      auto r = followLog(inv.ctx, **stk, container, options, writer);
      if (!r) {
        std::lock_guard<std::mutex> lock(errorsMu);
        errors.push_back(r.error());
      }
    });
  }
  for (auto& t : tasks) t.join();
  if (!errors.empty()) return errors.front();
  return Ok();
}

}  // namespace

cli::Command newLogsCommand() {
  auto flags = std::make_shared<logsFlags>();
  cli::Command cmd("logs COMPONENT", "Show a component's container logs (app, sqld, worker, …)");
  modes(cmd, {"server"});
  cmd.args = cli::ExactArgs(1);
  cmd.Flags().Bool(&flags->follow, "follow", false, "keep printing new lines").Short('f');
  cmd.Flags().String(&flags->tail, "tail", "100", "how many lines to start from, or all");
  cmd.run = [flags](cli::Invocation& inv) { return runLogs(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
