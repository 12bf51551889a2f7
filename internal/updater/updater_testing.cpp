/*
 * Builds what the updater's tests run on: small release images in a test registry, an install of
 * 1.4.0 with a real sqld, and a clock that shortens waits. SeedTestInstall only writes the
 * environment file and the state. StartTestInstall then pulls the images named there, so
 * PushRelease must have run for that version. The token made with the environment has to be passed
 * along, since AppDatabase signs in to sqld with it.
 */
#include "internal/updater/updater_testing.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/images.h"

namespace zarnu::updater {

using namespace std::chrono_literals;

// The path must match the one PushRelease pushes to, or the images named in the state would not be
// found.
std::string TestRepository(const testutil::RegistryServer& registry) {
  return registry.Address() + "/zarnu/suite";
}

// Pushes three images that differ by tag: for 1.5.0 these are 1.5.0 (the app), 1.5.0-preflight and
// 1.5.0-worker. Stops at the first failure, with the images before it already pushed.
Result<void> PushRelease(const testutil::DockerEngine& engine,
                         const testutil::RegistryServer& registry, const TestRelease& release) {
  const std::string& v = release.Version;
  const std::string local = "zarnu-test/release-" + v;
  // The app serves /www, or /maintenance (no readiness file) while in maintenance.
  std::vector<testutil::ImageFile> appFiles = {
      {"/www/version", v + "\n"},
      {"/maintenance/version", v + "\n"},
      {"/app.sh",
       "#!/bin/sh\n"
       "root=/www\n"
       "[ -n \"${ZARNU_MAINTENANCE:-}\" ] && root=/maintenance\n"
       // As PID 1 httpd would ignore the stop signal and wait out the grace period.
       "httpd -f -p 3000 -h \"$root\" &\n"
       "trap 'kill $!; exit 0' TERM\n"
       "wait\n",
       0755},
  };
  // Without this file httpd answers the readiness check with 404, so the release runs but does not
  // get ready.
  if (release.Ready) appFiles.push_back({"/www/api/readyz", "ok\n"});
  std::string preflight = "#!/bin/sh\necho \"preflight of " + v + "\"\n";
  // This pause comes before the statement is sent, PreflightSleepAfter once it has been; a test
  // can so catch the preflight on either side of the migration.
  if (release.PreflightSleep > 0)
    preflight += "sleep " + std::to_string(release.PreflightSleep) + "\n";
  std::vector<testutil::ImageFile> preflightFiles;
  if (!release.PreflightSQL.empty()) {
    // Hrana over HTTP, as the app's own migrations reach its database.
    std::string sql = base::Quote(release.PreflightSQL);
    // The statement is quoted first so that it fits into the JSON: INSERT INTO t VALUES (2) ends
    // up as "sql":"INSERT INTO t VALUES (2)". The closing request ends the stream that the execute
    // opened.
    preflightFiles.push_back({"/pipeline.json", R"({"requests":[{"type":"execute","stmt":{"sql":)" +
                                                    sql + R"(}},{"type":"close"}]})"});
    preflight +=
        "wget -q -O - --header 'Content-Type: application/json' --header \"Authorization: Bearer "
        "$DATABASE_AUTH_TOKEN\" --post-file /pipeline.json "
        "http://app.sqld:8080/v2/pipeline\necho\n";
  }
  if (release.PreflightSleepAfter > 0)
    preflight += "sleep " + std::to_string(release.PreflightSleepAfter) + "\n";
  // The script ends with the code asked for, whatever the statement's request gave.
  preflight += "exit " + std::to_string(release.PreflightExit) + "\n";
  preflightFiles.push_back({"/preflight.sh", preflight, 0755});

  const std::vector<std::pair<std::string, testutil::ImageSpec>> images = {
      {v, {.name = local + ":app", .files = appFiles, .changes = {R"(CMD ["/app.sh"])"}}},
      {v + "-preflight",
       {.name = local + ":preflight",
        .files = preflightFiles,
        .changes = {R"(CMD ["/preflight.sh"])"}}},
      {v + "-worker",
       {.name = local + ":worker",
        .changes = {R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])"}}},
  };
  for (const auto& [tag, spec] : images) {
    if (auto id = testutil::BuildImage(engine, spec); !id) return id.error();
    auto ref = testutil::PushImage(engine, registry.Address(), spec.name, "zarnu/suite:" + tag);
    if (!ref) return ref.error();
    // Removes the engine's local tag for the pushed image, so that the release has to be pulled
    // from the registry. The image stays under its build name.
    if (auto r = testutil::RunDocker(engine, {"rmi", *ref}); !r) return r.error();
  }
  return Ok();
}

Result<void> PacedClock::Sleep(const Context& ctx, Duration d) {
  // Really sleeps an eighth of d, at most 250 ms, so that containers get some time to act: 400 ms
  // becomes 50 ms, 10 s becomes 250 ms. The fake clock then moves by all of d, unless the context
  // ended first.
  if (auto r = ctx.Sleep(std::min<Duration>(d / 8, 250ms)); !r) return r;
  return fake_.Sleep(ctx, d);
}

Result<TestEnv> NewTestEnv() {
  auto auth = secrets::NewSqldAuth();
  if (!auth) return auth.error();
  TestEnv t;
  t.Token = auth->token.Reveal();
  // The key and the token come from the same NewSqldAuth call; with a key from another call sqld
  // would refuse the token.
  t.Env =
      "DATABASE_URL=http://app.sqld:8080\nMASTRA_DATABASE_URL=http://mastra.sqld:8080\n"
      "SQLD_ADMIN_KEY=" +
      std::string(kTestAdminKey) + "\nSQLD_AUTH_JWT_KEY=" + auth->key +
      "\nDATABASE_AUTH_TOKEN=" + t.Token + "\n";
  return t;
}

Result<hrana::Client> AppDatabase(const Context& ctx, const stack::Stack& st,
                                  const std::string& token) {
  // Both ports are looked up on each call, as Docker may publish them elsewhere after a restart.
  auto admin = st.PublishedPort(ctx, "zarnu-sqld", "9090/tcp");
  if (!admin) return admin.error();
  auto data = st.PublishedPort(ctx, "zarnu-sqld", "8080/tcp");
  if (!data) return data.error();
  auto client = http::Client::New(http::Options{});
  if (!client) return client.error();
  http::Request req;
  req.method = "POST";
  req.url = "http://" + *admin + "/v1/namespaces/app/create";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", std::string("Basic ") + kTestAdminKey);
  req.body = "{}";
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  // An existing namespace is refused with a conflict; that is the one wanted.
  if (resp->status != 200 && resp->status != 409 && !base::Contains(resp->body, "already exists")) {
    return Errorf("creating the namespace app: HTTP {}: {}", resp->status,
                  base::TrimSpace(resp->body));
  }
  auto db = hrana::New("http://" + *data, token);
  if (!db) return db.error();
  // The connection goes to the published port, but sqld picks the namespace by the first label of
  // the host name, so app.sqld leads to app.
  return db->WithHost("app.sqld");
}

Result<TestInstall> SeedTestInstall(const Context& ctx, const std::filesystem::path& dir) {
  auto env = NewTestEnv();
  if (!env) return env.error();
  if (auto r = base::WriteFileAtomic(dir / ".env", env->Env, 0600); !r) return r.error();
  auto port = testutil::FreePort();
  if (!port) return port.error();
  TestInstall t{state::New(), env->Token};
  t.State.AppPort = *port;
  t.State.App = {"1.4.0", ReleaseImages("1.4.0")};
  t.State.Components.Sqld = state::Sqld{};
  // A count of one worker gives the single container zarnu-worker-1 that the tests look for.
  t.State.Components.Worker = state::Worker{1};
  if (auto r = state::Create(ctx, dir, t.State); !r) return r.error();
  return t;
}

Result<void> StartTestInstall(const Context& ctx, StackBackend& backend, const state::State& st,
                              const std::string& token) {
  if (auto r = backend.Pull(ctx, st.App.Images); !r) return r;
  if (auto plan = backend.Stack->Apply(ctx, st, {}); !plan) return plan.error();
  if (auto r = backend.WaitReady(ctx, st); !r) return r;
  auto db = AppDatabase(ctx, *backend.Stack, token);
  if (!db) return db.error();
  // Leaves exactly one row in t; the tests tell by the count whether later writes were kept or
  // undone.
  for (const char* sql : {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1)"}) {
    if (auto rows = db->Query(ctx, sql); !rows) return rows.error();
  }
  return Ok();
}

}  // namespace zarnu::updater
