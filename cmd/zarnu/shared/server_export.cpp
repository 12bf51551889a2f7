// The server export of db export: the install's databases, with the Resend gateway's when it
// runs one, exported with the app in maintenance to <install>/exports or to S3.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/export_report.h"
#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_operation.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "cmd/zarnu/shared/stack_client.h"
#include "internal/archive/archive.h"
#include "internal/base/file.h"
#include "internal/components/install.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/envfile/envfile.h"
#include "internal/export/env.h"
#include "internal/export/run.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

// The Resend gateway's database, from its env file; none without the gateway.
Result<std::optional<hrana::Client>> resendClient(const Context& ctx, const stack::Stack& st,
                                                  const state::State& state, const fs::path& dir) {
  if (!state.Components.GatewayResend) return std::optional<hrana::Client>();
  auto file = envfile::Read(components::EnvFilePath(dir, "gateway-resend.env"));
  if (!file) return file.error();
  auto client =
      stackClient(ctx, st, file->Value("DATABASE_URL"), file->Value("DATABASE_AUTH_TOKEN"));
  if (!client) return client.error();
  return std::optional<hrana::Client>(std::move(*client));
}

// Everything from the clients to the report, under the lock held by the caller.
Result<void> exportHeld(const Context& ctx, const stack::Stack& st, const state::State& state,
                        std::vector<keys::Public> recipients, bool keepDown,
                        const std::optional<export_::S3Target>& target, bool keepLocal) {
  const fs::path& dir = st.InstallDir;
  if (state.App.Version.empty()) {
    return Errorf(
        "this install runs images that are not a release, so an export could not name the "
        "release to restore it on");
  }
  // The values as the stack hands .env to the app: verbatim.
  auto env = export_::ReadEnv(components::EnvPath(dir), export_::Form::Raw);
  if (!env) return env.error();
  auto app = stackClient(ctx, st, env->Get("DATABASE_URL"), env->Get("DATABASE_AUTH_TOKEN"));
  if (!app) return app.error();
  auto mastra =
      stackClient(ctx, st, env->Get("MASTRA_DATABASE_URL"), env->Get("MASTRA_DATABASE_AUTH_TOKEN"));
  if (!mastra) return mastra.error();
  auto resend = resendClient(ctx, st, state, dir);
  if (!resend) return resend.error();

  const fs::path exports = dir / "exports";
  if (auto made = base::MakeDirs(exports, 0700); !made) return made.error();
  std::vector<const hrana::Client*> dbs = {&*app, &*mastra};
  if (*resend) dbs.push_back(&**resend);
  // Before maintenance, with nothing written yet: the Resend gateway's dump counts as a database.
  if (auto room = export_::CheckSpace(ctx, dbs, exports, {}); !room) return room.error();

  const TimePoint since = base::SystemClock().Now();
  maintenanceGuard maintenance(st, state);
  if (auto on = maintenance.On(ctx); !on) return on.error();

  export_::Options options;
  std::optional<archive::TempFolder> work;
  if (*resend) {
    // Only a killed export or move leaves such a folder here, and neither runs while the lock
    // is held.
    if (auto swept = archive::CleanStale(dir); !swept) return swept.error();
    auto tmp = archive::TempDir(dir);
    if (!tmp) return tmp.error();
    work.emplace(std::move(*tmp));
    const fs::path file = work->Path() / "gateway-resend.sqlite";
    progressLine("copying the Resend gateway database");
    if (auto dumped = dbcopy::Dump(ctx, **resend, file); !dumped) {
      return Errorf("copying the Resend gateway database: {}", dumped.error());
    }
    options.Extra.push_back({"gateway-resend.sqlite.gz.enc", file});
  }

  options.Env = std::move(*env);
  options.Recipients = std::move(recipients);
  options.OutDir = exports;
  options.AppVersion = state.App.Version;
  options.Logf = progressLine;
  options.AppDB = *app;
  options.MastraDB = *mastra;
  options.MaintenanceSince = since;
  options.LocalKind = "server";
  options.S3 = target;
  options.KeepLocal = keepLocal;
  options.Databases = dbcopy::SourceState::Still;
  auto result = export_::Run(ctx, std::move(options));
  work.reset();
  if (!result) return result.error();

  std::optional<Error> stillDown;
  if (keepDown) {
    maintenance.Keep();
  } else if (auto off = maintenance.Off(); !off) {
    stillDown = off.error();
  }
  printExport(*result);
  if (stillDown) {
    return Errorf(
        "the export is complete, but taking the app out of maintenance failed: {}; run sudo "
        "zarnu apply",
        *stillDown);
  }
  if (keepDown) ui::Info("The app stays in maintenance; sudo zarnu apply brings it back.");
  return Ok();
}

}  // namespace

Result<void> runServerExport(const Context& ctx, const std::vector<std::string>& files,
                             bool keepDown, const std::optional<export_::S3Target>& target,
                             bool keepLocal) {
  if (auto root = requireRoot("db export"); !root) return root;
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  auto recipients = storedRecipients(*st);
  if (!recipients) return recipients.error();
  if (!files.empty()) {
    auto given = readRecipients(files);
    if (!given) return given.error();
    *recipients = std::move(*given);
  }
  if (recipients->empty()) {
    return Errorf(
        "this install has no export recipients; add one with sudo zarnu export recipients add "
        "zarnu-export.pub, or pass --recipient");
  }
  if (st->App.Version.empty()) {
    return Errorf(
        "this install runs images that are not a release, so an export could not name the "
        "release to restore it on");
  }
  auto server = serverStack(currentMode.dir);
  if (!server) return server.error();
  const stack::Stack& stk = *server->Stack;
  auto op = runningOperation::Start(ctx, stk.InstallDir, "export");
  if (!op) return op.error();
  // The state as the lock finds it: a change that ran before the lock was had counts.
  return exportHeld(ctx, stk, (*op)->State(), std::move(*recipients), keepDown, target, keepLocal);
}

}  // namespace zarnu::cmd
