// setup as the binary on the test Docker Engine, from its flags alone: the install it makes, the
// restore of an export, the refusals beside another install, the release it pins and a first run
// that fails or is interrupted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/zarnu/export_testing.h"
#include "cmd/zarnu/setup_testing.h"
#include "cmd/zarnu/shared/stack_client.h"
#include "internal/archive/archive.h"
#include "internal/base/text.h"
#include "internal/keys/keys.h"
#include "internal/stack/stack.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using setuptest::Flat;
using setuptest::InOrder;
using setuptest::Plain;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

// Runs setup as the binary against a test Docker Engine and checks what each outcome leaves: the
// records in the install folder, the install-dir marker, the containers and the volumes. install()
// covers plain runs, exportArchive() makes the archive and key that the restore tests pass to
// Run(), and count() reads the restored databases back. The tests hold setup to two different
// endings: a restore that fails or is interrupted removes what it made, while a plain first run
// that stops part-way keeps its records so that apply can finish it. Refusals must change nothing,
// neither in the new folder nor in an install already there.
const std::string kElsewhere =
    "; setup makes a new install only where none is: manage that one with zarnu, or remove it "
    "first";

// The folders that a restore made for its decrypted files next to the install folder.
Strings tempFolders(const fs::path& dir) {
  Strings out;
  // directory_iterator throws on a missing folder, so one that does not exist counts as holding
  // none.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zarnu-export-tmp-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// Adds to the shared fixture a plain install, an export to restore from and a row count in the
// running stack's databases.
class Setup : public setuptest::SetupTest {
 protected:
  // An install from the flags alone, without a terminal.
  testutil::ZarnuRun install(const fs::path& dir, Strings extra = {}) {
    // A port of the test's own: the app's binding names 127.0.0.1 itself.
    Strings args = {"setup",         "--dir",   dir.string(), "--owner-email",
                    "o@example.com", "--with=", "--app-port", std::to_string(port_)};
    // The empty --with= above replaces the default list, which holds the updater. What remains is
    // zarnu-app and zarnu-sqld, the two containers that the refusal on the engine names further
    // down.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // An export of version 1.4.0 for a fresh key (kept as <tmp_>/restore.key) with boot.env's
  // text; with a broken app database, app.sqlite is no SQLite file.
  fs::path exportArchive(const std::string& boot, bool brokenApp = false) {
    fs::path src = tmp_ / "export-src";
    // Bundle fills the folder first; boot.env and, if wanted, app.sqlite are then replaced, which
    // has to happen before Write packs them.
    auto sources = testexport::Bundle(src);
    testutil::WriteTestFile(src / "boot.env", boot);
    if (brokenApp) testutil::WriteTestFile(src / "app.sqlite", "this is no database\n");
    auto key = keys::Generate();
    EXPECT_TRUE(key) << key.error().message();
    // The archive is encrypted to this key's public half alone, so the restore needs --identity
    // with the private half written here.
    testutil::WriteTestFile(tmp_ / "restore.key", *keys::MarshalPrivate(*key));
    fs::create_directories(tmp_ / "exports");
    // The fixed time and version come back in setup's line "Opened the export of Zarnu 1.4.0 from
    // 2026-03-15T14:25:01Z".
    auto written =
        archive::Write(Context::Background(), tmp_ / "exports",
                       *base::ParseRFC3339("2026-03-15T14:25:01Z"), "1.4.0", "20260301_add_labels",
                       "sqld", std::nullopt, {keys::Public{key->Public(), std::nullopt}}, sources);
    EXPECT_TRUE(written) << written.error().message();
    // The ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
    // path goes back to the caller.
    return written ? written->Path : fs::path();
  }

  // Counts a table's rows through the URL and token that the install's own .env holds under the
  // given keys, so it also proves that those two work. On a failure it records the error and
  // returns -1, which no count can equal.
  int64_t count(const envfile::File& env, const std::string& urlKey, const std::string& tokenKey,
                const std::string& table) {
    // Here the test process itself connects, not the binary, so DOCKER_HOST must point at the test
    // engine; the change ends with the scope.
    testutil::ScopedEnv host("DOCKER_HOST", engine().host);
    auto e = stack::Connect();
    EXPECT_TRUE(e) << e.error().message();
    if (!e) return -1;
    auto st = stack::New(*e, dir_, [](std::string_view) {});
    auto client = stackClient(ctx_, *st, env.Value(urlKey), env.Value(tokenKey));
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return -1;
    auto rows = client->Query(ctx_, "SELECT count(*) FROM " + table);
    EXPECT_TRUE(rows) << rows.error().message();
    // Guards the [0][0] below against a result without rows.
    if (!rows || rows->Rows.empty()) return -1;
    return rows->Rows[0][0].integer();
  }

  Context ctx_ = Context::Background();
};

TEST_F(Setup, FromTheFlagsAsksNothingAndKeepsTheAddressGiven) {
  const fs::path a = Keygen("a"), b = Keygen("b");
  testutil::WriteTestFile(tmp_ / "extra.env",
                          "# the address\nBETTER_AUTH_URL=https://mail.acme.test\n");
  const std::string port = std::to_string(port_);
  // Several values are given untidily: a slash after the folder, blanks around the email, a v
  // before the version. The checks below expect them without these, but ZARNU_EXTRA with its
  // blanks kept.
  auto r = Run({"setup",
                "--dir",
                dir_.string() + "/",
                "--domain",
                "acme.test",
                "--owner-email",
                " o@example.com ",
                "--app-port",
                port,
                "--env",
                "BETTER_AUTH_URL=https://wrong.example",
                "--env",
                "ZARNU_EXTRA= kept as typed ",
                "--env-file",
                (tmp_ / "extra.env").string(),
                "--recipient",
                a.string(),
                "--recipient",
                b.string(),
                "--with",
                "worker",
                "--version",
                "v1.4.0"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::string out = Plain(r.out);
  // Redis appears although only the worker was named, and the lines must come in this order, not
  // merely be present.
  EXPECT_TRUE(InOrder(
      out, {"Installing Zarnu in " + dir_.string() + "\n", "✓ Docker Engine answers\n",
            "✓ Using Zarnu 1.4.0\n", "Added redis, which worker needs\n", "✓ Zarnu is running\n\n",
            "Open https://mail.acme.test/setup once DNS for acme.test points at "
            "this server.\n",
            "Setup code: "}))
      << out;
  // No --yes was given; the questions stay away because the run has no terminal.
  EXPECT_THAT(r.err, Not(HasSubstr("Owner email"))) << "a question was asked";
  EXPECT_THAT(r.err, Not(HasSubstr("Install Zarnu?")));

  envfile::File env = ReadEnv(dir_);
  EXPECT_EQ(env.Value("BETTER_AUTH_URL"), "https://mail.acme.test");
  EXPECT_EQ(env.Value("ZARNU_OWNER_EMAIL"), "o@example.com");
  EXPECT_EQ(env.Value("ZARNU_EXTRA"), " kept as typed ");
  // The code shown to the operator must be the one stored for the app, or the first sign-up could
  // not use it.
  EXPECT_THAT(out, HasSubstr("Setup code: " + env.Value("ZARNU_SETUP_CODE") + "\n"));
  state::State st = LoadState(dir_);
  EXPECT_EQ(st.AppPort, port_);
  EXPECT_EQ(st.App.Version, "1.4.0");
  EXPECT_EQ(st.App.Images.App, repo_ + ":1.4.0");
  EXPECT_EQ(st.App.Images.Preflight, repo_ + ":1.4.0-preflight");
  EXPECT_EQ(st.App.Images.Worker, repo_ + ":1.4.0-worker");
  ASSERT_TRUE(st.Components.Caddy);
  EXPECT_EQ(st.Components.Caddy->Domain, "acme.test");
  EXPECT_TRUE(st.Components.Sqld && st.Components.Redis && st.Components.Worker);
  // --with worker takes the place of the default list instead of adding to it, so the updater is
  // absent.
  EXPECT_FALSE(st.Components.Updater);
  // The state keeps the text of the public keys, in the order of the flags, and not the paths of
  // the files.
  EXPECT_EQ(st.ExportRecipients, (Strings{testutil::ReadTestFile(a), testutil::ReadTestFile(b)}));
  EXPECT_EQ(testutil::ReadTestFile(etc_ / "install-dir"), dir_.string() + "\n");
  EXPECT_EQ(testutil::FileMode(dir_), 0700u);
  // The .env holds the setup code and other secrets, so it is open to its owner alone, inside a
  // folder closed to others.
  EXPECT_EQ(testutil::FileMode(dir_ / ".env"), 0600u);
  EXPECT_EQ(testutil::FileMode(dir_ / "zarnu.json"), 0600u);

  auto running = Containers();
  for (const char* name :
       {"zarnu-sqld", "zarnu-redis", "zarnu-app", "zarnu-worker-1", "zarnu-caddy"}) {
    // The assertion comes first because running[name] would add an empty entry for a missing
    // container.
    ASSERT_EQ(running.count(name), 1u) << name;
    EXPECT_TRUE(running[name].ends_with(" running")) << name << " " << running[name];
  }
  // The preflight container is there for its check only and must be gone once setup ends.
  EXPECT_EQ(running.count("zarnu-preflight"), 0u);

  // The install is what zarnu now finds on this server.
  auto apply = testutil::RunZarnu({.args = {"apply", "--yes"}, .env = Env(), .installDir = dir_});
  ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
  // An apply right after setup finds nothing to change, so the records describe just what setup
  // started.
  EXPECT_EQ(Plain(apply.out), "✓ Everything matches zarnu.json\n");
}

TEST_F(Setup, FromAnExportLoadsItsDatabasesAndKeepsItsSecrets) {
  // The lines stand for different fates: the owner and the address fill in flags that are not
  // given, the stale domain is dropped, the secrets are kept, and the empty setup code is made
  // anew.
  const std::string boot =
      "ZARNU_OWNER_EMAIL=owner@acme.test\n"
      "BETTER_AUTH_URL=https://old.acme.test\n"
      "ZARNU_DOMAIN=stale.acme.test\n"
      "BETTER_AUTH_SECRET=secret-of-the-export-000000000000000000\n"
      "ZARNU_ENCRYPTION_KEY=a2V5IG9mIHRoZSBleHBvcnQgMDAwMDAwMDAwMDAwMDAwMA==\n"
      "ZARNU_DRIVE_RELAY_SECRET=relay-of-the-export-0000000000000000000\n"
      "ZARNU_SETUP_CODE=\n"
      // As the server export of a .env line QUOTEDVAL="x" carries it.
      "QUOTEDVAL='\"x\"'\n";
  const fs::path archive = exportArchive(boot);
  // Neither --owner-email nor --domain is passed. Setup takes the first from ZARNU_OWNER_EMAIL and
  // derives the second from the host in BETTER_AUTH_URL, here old.acme.test.
  auto r = Run({"setup", "--dir", dir_.string(), "--from-export", archive.string(), "--identity",
                (tmp_ / "restore.key").string(), "--with=", "--app-port", std::to_string(port_)});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::string out = Plain(r.out);
  EXPECT_TRUE(
      InOrder(out, {"✓ Opened the export of Zarnu 1.4.0 from 2026-03-15T14:25:01Z\n",
                    "✓ Using Zarnu 1.4.0\n", "  loading the app database from the export\n",
                    "  loading the Mastra database from the export\n", "✓ Zarnu is running\n\n",
                    "Sign in at https://old.acme.test with an account from the export.\n",
                    "! Back up ZARNU_ENCRYPTION_KEY from " + (dir_ / ".env").string()}))
      << out;
  // The accounts come with the export, so setup names the sign-in address in place of a setup
  // code.
  EXPECT_THAT(out, Not(HasSubstr("Setup code")));
  // The same address: nothing to sign in to again.
  EXPECT_THAT(out, Not(HasSubstr("BETTER_AUTH_URL changes")));

  envfile::File env = ReadEnv(dir_);
  EXPECT_EQ(env.Value("ZARNU_OWNER_EMAIL"), "owner@acme.test");
  EXPECT_EQ(env.Value("BETTER_AUTH_URL"), "https://old.acme.test");
  // The export's own line went; the domain's comes from Caddy, after setup's keys.
  EXPECT_EQ(env.Value("ZARNU_DOMAIN"), "old.acme.test");
  Strings keys = env.Keys();
  // find returns end for a missing key, which would also pass as greater; the check of
  // ZARNU_DOMAIN's value above rules that out.
  EXPECT_GT(std::find(keys.begin(), keys.end(), "ZARNU_DOMAIN"),
            std::find(keys.begin(), keys.end(), "ZARNU_SETUP_CODE"));
  // Compared inside EXPECT_TRUE, a mismatch fails without printing the value found in .env.
  EXPECT_TRUE(env.Value("BETTER_AUTH_SECRET") == "secret-of-the-export-000000000000000000");
  EXPECT_TRUE(env.Value("ZARNU_ENCRYPTION_KEY") ==
              "a2V5IG9mIHRoZSBleHBvcnQgMDAwMDAwMDAwMDAwMDAwMA==");
  EXPECT_TRUE(env.Value("ZARNU_DRIVE_RELAY_SECRET") == "relay-of-the-export-0000000000000000000");
  // The one that came empty is made new.
  EXPECT_EQ(env.Value("ZARNU_SETUP_CODE").size(), 40u);
  // The value the app saw on the old server, given to the app as it stands in .env.
  EXPECT_EQ(env.Value("QUOTEDVAL"), "\"x\"");
  // Docker lists the container's variables one to a line. The double quotes belong to the value;
  // only the single quotes of boot.env were quoting.
  EXPECT_THAT(
      Docker({"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", "zarnu-app"}),
      HasSubstr("QUOTEDVAL=\"x\"\n"));
  ASSERT_TRUE(LoadState(dir_).Components.Caddy);
  EXPECT_EQ(LoadState(dir_).Components.Caddy->Domain, "old.acme.test");
  // Each database is read with its own URL and token, so a load into the wrong one would show in
  // the counts.
  EXPECT_EQ(count(env, "DATABASE_URL", "DATABASE_AUTH_TOKEN", "messages"), 2000);
  EXPECT_EQ(count(env, "MASTRA_DATABASE_URL", "MASTRA_DATABASE_AUTH_TOKEN", "workflows"), 50);
  // The decrypted files are unpacked beside the install folder, not in it, and must go after a
  // success too.
  EXPECT_THAT(tempFolders(dir_.parent_path()), ::testing::IsEmpty());
}

TEST_F(Setup, AFailedRestoreLeavesNothingBehind) {
  // The broken file is only noticed when it is loaded, and by then sqld runs and the folder and
  // marker are written. The failure therefore has all of these to take back.
  const fs::path archive =
      exportArchive("ZARNU_OWNER_EMAIL=owner@acme.test\nBETTER_AUTH_URL=http://localhost:3000\n",
                    /*brokenApp=*/true);
  auto r = Run({"setup", "--dir", dir_.string(), "--from-export", archive.string(), "--identity",
                (tmp_ / "restore.key").string(), "--with=", "--app-port", std::to_string(port_)});
  ASSERT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_THAT(Flat(r.err), HasSubstr("Loading the app database: "));
  EXPECT_THAT(Flat(r.err), HasSubstr("Restoring the export failed, so setup removed what it had "
                                     "made; fix the cause and run setup again."));
  EXPECT_FALSE(fs::exists(dir_));
  // The marker is recorded before the first run starts. Left behind, it would make the next setup
  // refuse this server.
  EXPECT_FALSE(fs::exists(etc_ / "install-dir"));
  EXPECT_TRUE(Containers().empty());
  EXPECT_EQ(Volumes(), "");
  EXPECT_THAT(tempFolders(dir_.parent_path()), ::testing::IsEmpty());
}

// Interrupted once the stack's sqld is made, a restoring setup ends as a failed one does:
// nothing of the install is left, and no decrypted file anywhere it worked.
TEST_F(Setup, AnInterruptedRestoreLeavesNothingBehind) {
  const fs::path archive =
      exportArchive("ZARNU_OWNER_EMAIL=owner@acme.test\nBETTER_AUTH_URL=http://localhost:3000\n");
  // The progress line at which the run is interrupted, the signal it then gets, and that signal's
  // name as the closing message spells it.
  struct Case {
    std::string line;
    int signal;
    std::string name;
  } cases[] = {
      {"creating zarnu-sqld", SIGHUP, "SIGHUP"},
      {"loading the app database from the export", SIGINT, "SIGINT"},
      // The preflight's container is made and started whatever the signal does, and goes.
      {"running preflight", SIGINT, "SIGINT"},
  };
  // All rounds use the same folder, marker and engine. Anything one round left behind would also
  // make the next one's setup refuse to start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = Run({"setup", "--dir", dir_.string(), "--from-export", archive.string(), "--identity",
                  (tmp_ / "restore.key").string(), "--with=", "--app-port", std::to_string(port_)},
                 {}, {{c.line, c.signal}});
    // Shows that the signal was really sent at the awaited line; without it the checks below would
    // say nothing about an interruption.
    EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
    // The status is 128 plus the signal's number: 129 for SIGHUP (1) and 130 for SIGINT (2).
    ASSERT_EQ(r.exitStatus, 128 + c.signal) << r.out << r.err;
    EXPECT_EQ(testutil::BlockMessage(r.err, testutil::BlockAt::End),
              "Stopped by " + c.name + "; setup removed what it had made.");
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_FALSE(fs::exists(etc_ / "install-dir"));
    EXPECT_TRUE(Containers().empty());
    EXPECT_EQ(Volumes(), "");
    // The folder that setup made for the install holds nothing, nor does the archive's.
    EXPECT_THAT(Files(dir_.parent_path()), ::testing::IsEmpty());
    EXPECT_THAT(tempFolders(dir_.parent_path()), ::testing::IsEmpty());
    EXPECT_THAT(tempFolders(archive.parent_path()), ::testing::IsEmpty());
  }
}

// Interrupted during its first run, setup without an export keeps the records and names apply,
// which finishes the install.
TEST_F(Setup, AnInterruptedFirstRunKeepsTheRecordsForApply) {
  auto r = Run({"setup", "--dir", dir_.string(), "--owner-email", "o@example.com",
                "--with=", "--app-port", std::to_string(port_)},
               {}, {{"creating zarnu-sqld", SIGTERM}});
  EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
  // 143 is 128 plus 15, the number of SIGTERM.
  ASSERT_EQ(r.exitStatus, 143) << r.out << r.err;
  EXPECT_EQ(testutil::BlockMessage(r.err, testutil::BlockAt::End),
            "Stopped by SIGTERM; run sudo zarnu apply to finish the install.");
  // The state was written before the first container was made, so it already names the release
  // that apply has to finish.
  EXPECT_EQ(LoadState(dir_).App.Version, "1.4.0");
  // No folder is named here: apply finds the install through the marker that setup recorded before
  // its first run.
  auto apply = Run({"apply", "--yes"});
  ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
  EXPECT_TRUE(Containers().count("zarnu-app")) << apply.out;
}

TEST_F(Setup, RefusesBesideAnotherInstall) {
  auto first = install(dir_);
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  // Taken before the refusals, so that the end of the test can show that the running install was
  // not touched.
  const auto files = Files(dir_);
  const auto containers = Containers();
  const fs::path second = tmp_ / "second";

  // Named by this machine's marker.
  auto marked = install(second);
  EXPECT_EQ(marked.exitStatus, 1);
  // The message names the folder from the marker, and the run ends before Docker is asked.
  EXPECT_EQ(Flat(marked.err), "ERROR This server already holds a Zarnu install (the install in " +
                                  dir_.string() + ")" + kElsewhere + ".");
  // Found on the engine alone.
  const fs::path otherEtc = tmp_ / "other-etc";
  // An empty configuration folder holds no marker, so this run passes the first check and has to
  // be stopped by what it finds on the engine.
  fs::create_directories(otherEtc);
  auto found =
      testutil::RunZarnu({.args = {"setup", "--dir", second.string(), "--owner-email",
                                   "o@example.com", "--with=", "--app-port", std::to_string(port_)},
                          .env = Env(),
                          .etcZarnu = otherEtc});
  EXPECT_EQ(found.exitStatus, 1);
  // Without a marker the folder of the other install is unknown, so the message lists its
  // containers and volumes instead.
  EXPECT_EQ(Flat(found.err),
            "ERROR This server already holds a Zarnu install (containers zarnu-app, zarnu-sqld; "
            "volumes zarnu-sqld)" +
                kElsewhere + ".");

  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(otherEtc / "install-dir"));
  // Files, containers and marker are compared with their state before both refusals.
  EXPECT_EQ(Files(dir_), files);
  EXPECT_EQ(Containers(), containers);
  EXPECT_EQ(testutil::ReadTestFile(etc_ / "install-dir"), dir_.string() + "\n");
}

TEST_F(Setup, ALoneVolumeOfTheStackIsAnotherInstallsData) {
  // No container uses the volume, as after an install whose containers were removed. Its data may
  // still matter to someone, so setup must neither take it over nor delete it.
  Docker({"volume", "create", "zarnu-sqld"});
  auto r = install(dir_);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Flat(r.err), "ERROR This server already holds a Zarnu install (volumes zarnu-sqld)" +
                             kElsewhere + ".");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(etc_ / "install-dir"));
  EXPECT_EQ(Volumes(), "zarnu-sqld");
}

TEST_F(Setup, PinsOnlyAReleaseThisToolMayInstall) {
  struct Case {
    // The version asked for and the refusal expected: the first has no published metadata, the
    // second exists but demands a newer CLI than the one under test.
    std::string version, want;
  } cases[] = {
      {"1.9.9", "1.9.9 is not a published release with a " + updater::MetaURL("1.9.9")},
      {"1.5.0",
       "1.5.0 needs Zarnu CLI 9.0.0 or later; run sudo zarnu self-update, then setup "
       "again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = install(dir_, {"--version", c.version});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(Flat(r.err), "ERROR " + c.want + ".");
    // The release is pinned after Docker has answered but before the folder is made, which is why
    // this line appears while no folder and no marker do.
    EXPECT_THAT(Plain(r.out), HasSubstr("✓ Docker Engine answers\n"));
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_FALSE(fs::exists(etc_ / "install-dir"));
  }
}

TEST_F(Setup, AFailedFirstRunNamesApplyAndKeepsTheRecords) {
  // A fatal failure inside Publish would only leave that helper; the macro makes it end this test
  // as well.
  ASSERT_NO_FATAL_FAILURE(Publish({.Version = "1.6.0", .PreflightExit = 1}, "0.1.0"));
  auto r = install(dir_, {"--version", "1.6.0"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  const std::string err = Flat(r.err);
  EXPECT_THAT(err, HasSubstr("preflight of 1.6.0"));
  // Follow-up commands would be listed after this sentence as "then:" lines. No gateway or Google
  // sign-in was asked for, so nothing may follow it.
  EXPECT_TRUE(err.ends_with("Fix the cause, then run sudo zarnu apply.")) << err;
  // Unlike a failed restore, nothing is undone here: the state, the .env and the marker are what
  // the advised apply works from.
  EXPECT_TRUE(fs::exists(dir_ / "zarnu.json"));
  EXPECT_TRUE(fs::exists(dir_ / ".env"));
  EXPECT_EQ(LoadState(dir_).App.Version, "1.6.0");
  EXPECT_EQ(testutil::ReadTestFile(etc_ / "install-dir"), dir_.string() + "\n");
}

}  // namespace
}  // namespace zarnu::cmd
