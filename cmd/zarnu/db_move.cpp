// zarnu db move: moves the server's databases to two empty libSQL databases.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/export_report.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_operation.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "cmd/zarnu/shared/stack_client.h"
#include "internal/archive/archive.h"
#include "internal/base/way_back.h"
#include "internal/components/install.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/export/env.h"
#include "internal/export/load.h"
#include "internal/export/run.h"
#include "internal/hrana/hrana.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

struct dbMoveFlags {
  std::string appURL;
  std::string appToken;
  std::string mastraURL;
  std::string mastraToken;
  bool yes = false;
};

constexpr uint64_t kMB = 1'048'576;

// The room for one plain copy of both databases in the install folder, before maintenance.
Result<void> checkMoveSpace(const Context& ctx, const hrana::Client& app,
                            const hrana::Client& mastra, const fs::path& folder) {
  uint64_t total = 0;
  for (const hrana::Client* db : {&app, &mastra}) {
    auto size = dbcopy::Size(ctx, *db);
    if (!size) return Errorf("reading the database size: {}", size.error());
    if (*size > 0) total += static_cast<uint64_t>(*size);
  }
  auto free = archive::FreeBytes(folder);
  if (!free) return Errorf("checking free space in {}: {}", folder.string(), free.error());
  if (*free >= total * 11 / 10) return Ok();
  return Errorf(
      "{} has {} MB free; the move needs about {} MB for a plain copy of the databases ({} MB)",
      folder.string(), *free / kMB, total * 11 / (10 * kMB), total / kMB);
}

// One database dumped into file and loaded from there into the empty target.
Result<void> copyOne(const Context& ctx, const hrana::Client& from, const fs::path& file,
                     const hrana::Client& to) {
  if (auto dumped = dbcopy::Dump(ctx, from, file); !dumped) return dumped.error();
  if (auto loaded = dbcopy::Load(ctx, file, to); !loaded) return loaded.error();
  std::error_code ec;
  fs::remove(file, ec);
  return Ok();
}

// The copy once the app is in maintenance; the temporary folder goes on every way out.
Result<void> copyInMaintenance(const Context& ctx, const fs::path& folder,
                               const hrana::Client& currentApp, const hrana::Client& currentMastra,
                               const hrana::Client& targetApp, const hrana::Client& targetMastra) {
  using namespace std::chrono_literals;
  if (auto idle =
          export_::WaitForWork(ctx, currentApp, 5s, 300s, base::SystemClock(), progressLine);
      !idle) {
    return idle.error();
  }
  // Only a killed export or move leaves such a folder here, and neither runs while the lock is
  // held.
  if (auto swept = archive::CleanStale(folder); !swept) return swept.error();
  auto tmp = archive::TempDir(folder);
  if (!tmp) return tmp.error();
  progressLine("copying the app database");
  if (auto copied = copyOne(ctx, currentApp, tmp->Path() / "app.sqlite", targetApp); !copied) {
    return Errorf("copying the app database: {}", copied.error());
  }
  progressLine("copying the Mastra database");
  if (auto copied = copyOne(ctx, currentMastra, tmp->Path() / "mastra.sqlite", targetMastra);
      !copied) {
    return Errorf("copying the Mastra database (the app database is already copied): {}",
                  copied.error());
  }
  return Ok();
}

// The .env change that puts the app on the new databases, with the tree's own remedy. Once the
// change is recorded the runner brings the app back, so maintenance is kept from then on; before
// that, a failure leaves .env as it was and maintenance to end on the way out.
Result<void> switchDatabases(const Context& ctx, const ServerStack& server,
                             const std::string& driver, const dbMoveFlags& flags,
                             maintenanceGuard& maintenance) {
  auto changed = server.Runner.Change(
      ctx,
      [&](components::Install& in) -> Result<void> {
        for (const auto& [key, value] :
             {std::pair<const char*, const std::string&>{"ZARNU_DB_DRIVER", driver},
              {"DATABASE_URL", flags.appURL},
              {"DATABASE_AUTH_TOKEN", flags.appToken},
              {"MASTRA_DATABASE_URL", flags.mastraURL},
              {"MASTRA_DATABASE_AUTH_TOKEN", flags.mastraToken}}) {
          if (auto set = in.Env.Set(key, value); !set) return set.error();
        }
        return Ok();
      },
      components::Remedy::Omit);
  if (changed.Recorded) maintenance.Keep();
  if (changed.Install) {
    for (const auto& notice : changed.Install->Notices) ui::Info("{}", notice);
  }
  if (!changed.Outcome) {
    if (!changed.Recorded) return changed.Outcome.error();
    const std::string back = ".env already names the new databases; run sudo zarnu apply";
    return Errorf(
               "{}\n.env already names the new databases; fix the cause, then run sudo zarnu "
               "apply",
               changed.Outcome.error())
        .With(base::WayBack{back});
  }
  printPlan(changed.Plan);
  return Ok();
}

// The copy of db move: under the install lock of folder, with the app in maintenance, copies
// the current app and Mastra databases into the two empty targets through a temporary folder
// inside folder. On success the app stays in maintenance, held by the returned guard until the
// switch has recorded the new databases; a failure (an interrupt too) brings it back on its
// current databases while the lock is still held.
Result<std::unique_ptr<maintenanceGuard>> copyToTargets(const Context& ctx, const stack::Stack& st,
                                                        state::State state, const fs::path& folder,
                                                        const hrana::Client& currentApp,
                                                        const hrana::Client& currentMastra,
                                                        const hrana::Client& targetApp,
                                                        const hrana::Client& targetMastra) {
  auto op = runningOperation::Start(ctx, folder, "move");
  if (!op) return op.error();
  // The state as the lock finds it: a change that ran before the lock was had counts.
  state = (*op)->State();
  if (auto room = checkMoveSpace(ctx, currentApp, currentMastra, folder); !room) {
    return room.error();
  }
  auto maintenance = std::make_unique<maintenanceGuard>(st, state);
  if (auto on = maintenance->On(ctx); !on) return on.error();
  if (auto copied =
          copyInMaintenance(ctx, folder, currentApp, currentMastra, targetApp, targetMastra);
      !copied) {
    return copied.error();
  }
  return maintenance;
}

Result<void> runDBMove(cli::Invocation& inv, const dbMoveFlags& flags) {
  const Context& ctx = inv.ctx;
  auto driver =
      export_::CheckTargets({"--to", "--token", "--mastra-url", "--mastra-token"}, flags.appURL,
                            flags.appToken, flags.mastraURL, flags.mastraToken);
  if (!driver) return driver.error();
  auto yes = ui::Confirm(ctx, "Move both databases?",
                         fmt::format("The app goes into maintenance, both databases are copied to "
                                     "{} and {}, and the app comes back on them. The current "
                                     "databases are left as they are.",
                                     flags.appURL, flags.mastraURL),
                         flags.yes);
  if (!yes) return yes.error();
  if (!*yes) return Errorf("nothing changed");

  auto server = serverStack();
  if (!server) return server.error();
  const stack::Stack& stk = *server->Stack;
  const fs::path& dir = stk.InstallDir;
  auto st = state::Load(dir);
  if (!st) return st.error();
  auto targetApp = hrana::New(flags.appURL, flags.appToken);
  if (!targetApp) return targetApp.error();
  auto targetMastra = hrana::New(flags.mastraURL, flags.mastraToken);
  if (!targetMastra) return targetMastra.error();
  if (auto empty = dbcopy::Empty(ctx, *targetApp); !empty) {
    return Errorf("--to: {}", empty.error());
  }
  if (auto empty = dbcopy::Empty(ctx, *targetMastra); !empty) {
    return Errorf("--mastra-url: {}", empty.error());
  }
  // The addresses as the stack hands .env to the app: verbatim.
  auto env = export_::ReadEnv(components::EnvPath(dir), export_::Form::Raw);
  if (!env) return env.error();
  auto currentApp =
      stackClient(ctx, stk, env->Get("DATABASE_URL"), env->Get("DATABASE_AUTH_TOKEN"));
  if (!currentApp) return currentApp.error();
  auto currentMastra = stackClient(ctx, stk, env->Get("MASTRA_DATABASE_URL"),
                                   env->Get("MASTRA_DATABASE_AUTH_TOKEN"));
  if (!currentMastra) return currentMastra.error();

  auto maintenance =
      copyToTargets(ctx, stk, *st, dir, *currentApp, *currentMastra, *targetApp, *targetMastra);
  if (!maintenance) return maintenance.error();
  ui::Done("Copied both databases");

  if (auto switched = switchDatabases(ctx, *server, *driver, flags, **maintenance); !switched) {
    return switched.error();
  }
  ui::Done("Zarnu runs on the new databases");
  if (st->Components.Sqld) {
    const auto& resend = st->Components.GatewayResend;
    if (resend && resend->Database == "stack") {
      ui::Info("sqld keeps the old copy and still serves the Resend gateway.");
    } else {
      ui::Info(
          "sqld keeps the old copy. Once you are sure, remove it with sudo zarnu remove sqld "
          "--purge.");
    }
  }
  return Ok();
}

}  // namespace

cli::Command newDBMoveCommand() {
  auto flags = std::make_shared<dbMoveFlags>();
  cli::Command cmd("move",
                   "Move this server's databases to two empty libSQL databases and run on them");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  auto& f = cmd.Flags();
  f.String(&flags->appURL, "to", "",
           "the empty app database (libsql:// for Turso, http(s):// for sqld)");
  f.String(&flags->appToken, "token", "", "its token (required)").Secret();
  f.String(&flags->mastraURL, "mastra-url", "", "the empty Mastra database, the same kind");
  f.String(&flags->mastraToken, "mastra-token", "", "its token (required)").Secret();
  f.Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runDBMove(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
