// The restore against the test Docker Engine: an install seeded as setup leaves it before its
// first run, the export's databases loaded into the stack's own sqld, and the clean-up after a
// failed first run.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "cmd/zarnu/export_testing.h"
#include "cmd/zarnu/shared/restore.h"
#include "cmd/zarnu/shared/stack_client.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/keys/keys.h"
#include "internal/mode/mode.h"
#include "internal/testutil/install_fixture.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the restore path end to end against a Docker engine. The fixture makes an archive and a
// fresh install; openExport reads the archive, its loader is queued as an AfterSqld hook, and the
// runner's first run calls the hooks. undoFailedRestore then has to clear containers, volumes, the
// install directory and the marker. This helper writes SQL into a database file; it copies the
// message and closes the handle before asserting, so a failed statement leaks neither.
void sql(const fs::path& db, const std::string& text) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Shares one engine connection, temporary directory, key pair and output buffer among the helpers
// of a test. SetUp runs once per test, not once per case in a loop.
class Restore : public testutil::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    // A return from the base SetUp does not stop this one, so a skip or fatal failure is checked
    // by hand.
    if (IsSkipped() || HasFatalFailure()) return;
    saved_ = ui::SetStreams(ui::Streams{&out_, -1, -1, -1});
    ASSERT_TRUE(testutil::LoopbackNetwork(engine()));
    ::setenv("DOCKER_HOST", engine().host.c_str(), 1);
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    runner_.Dir = dir_;
    runner_.Stack = stack::New(*e, dir_, [](std::string_view) {});
    marker_ = tmp_ / "etc" / "install-dir";
    testutil::WriteTestFile(marker_, dir_.native() + "\n");
    // Points the marker into the temporary directory, so the tests can watch it being removed
    // without touching the real one.
    mode::SetMarkerPath(marker_);
    key_ = keys::Generate();
    ASSERT_TRUE(key_.ok());
    testutil::WriteTestFile(tmp_ / "me.key", *keys::MarshalPrivate(*key_));
  }
  void TearDown() override {
    // out_ dies with the fixture, so the streams must stop pointing at it first.
    ui::SetStreams(saved_);
    InstallTest::TearDown();
  }

  // An archive of the bundle, the app database with a current instance_config row of driver.
  fs::path archive(const std::string& driver) {
    // Numbered so that a second archive in the same test gets its own directory; CREATE TABLE
    // would fail on a database that already has the table.
    fs::path dir = tmp_ / ("archive-" + std::to_string(++archives_));
    auto sources = testexport::Bundle(dir / "src");
    if (!driver.empty()) {
      // The smtp row is not current, so a reader that ignores is_current could pick the wrong
      // driver.
      sql(dir / "src" / "app.sqlite",
          "CREATE TABLE instance_config (mail_driver TEXT, is_current INTEGER);"
          "INSERT INTO instance_config VALUES ('smtp', 0), ('" +
              driver + "', 1);");
    }
    // Made for the public half of key_; SetUp wrote the private half to me.key, which the tests
    // pass as the identity.
    return testexport::Make(dir / "exports", {keys::Public{key_->Public(), {}}}, sources);
  }

  // The install as setup leaves it before its first run: sqld on, its keys in .env.
  std::unique_ptr<components::Install> install() {
    state::State st = state::New();
    st.AppPort = port_;
    st.App.Version = "1.4.0";
    st.App.Images = {images_.app, images_.preflight, images_.worker};
    auto in = components::NewInstall(dir_, st);
    EXPECT_TRUE(in) << in.error().message();
    // ASSERT macros need a void function, so the failure is recorded above and null tells the
    // caller to stop.
    if (!in) return nullptr;
    auto sqld = components::Get("sqld");
    EXPECT_TRUE(sqld);
    auto added = (*sqld)->Add(ctx_, **in, components::Options{});
    EXPECT_TRUE(added) << added.error().message();
    return std::move(*in);
  }

  // Counts rows through the stack's sqld, using the URL and token stored under the given keys.
  // Returns -1 on failure, which no real count can equal.
  int64_t count(const envfile::File& env, const std::string& urlKey, const std::string& tokenKey,
                const std::string& table) {
    auto client = stackClient(ctx_, *runner_.Stack, env.Value(urlKey), env.Value(tokenKey));
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return -1;
    auto rows = client->Query(ctx_, "SELECT count(*) FROM " + table);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->Rows.empty()) return -1;
    return rows->Rows[0][0].integer();
  }

  Context ctx_ = Context::Background();
  int archives_ = 0;
  components::Runner runner_;
  fs::path marker_;
  // Holds an error until SetUp generates the key.
  Result<keys::PrivateKey> key_ = Errorf("no key");
  std::ostringstream out_;
  ui::Streams saved_;
};

TEST_F(Restore, FirstRunLoadsBothDatabasesIntoTheStacksSqld) {
  struct Case {
    const char* name;
    std::string driver;
    bool console;
  } cases[] = {
      {"console driver", "console", true},
      {"no instance_config", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = openExport(ctx_, archive(c.driver), identityFlags{.file = (tmp_ / "me.key").native()},
                         tmp_.path());
    ASSERT_TRUE(ex) << ex.error().message();
    auto in = install();
    ASSERT_NE(in, nullptr);
    in->AfterSqld.push_back(ex->loader(*runner_.Stack, in->Env));
    // Queued after the loader: checks during the first run that the app container does not exist
    // yet, so the data is in place before the app can open it.
    in->AfterSqld.push_back([&](const Context&) -> Result<void> {
      EXPECT_FALSE(Containers().contains("zarnu-app"));
      return Ok();
    });
    auto plan = runner_.First(ctx_, *in);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(count(in->Env, "DATABASE_URL", "DATABASE_AUTH_TOKEN", "messages"), 2000);
    EXPECT_EQ(count(in->Env, "MASTRA_DATABASE_URL", "MASTRA_DATABASE_AUTH_TOKEN", "workflows"), 50);
    EXPECT_EQ(ex->console, c.console);
    // Drops what the run printed, so the search below sees the notices alone.
    out_.str("");
    ex->notices(in->Env);
    EXPECT_EQ(out_.str().find("Zarnu Cloud console") != std::string::npos, c.console) << out_.str();
    ex->close();

    // The next case starts from nothing again.
    Error undone = undoFailedRestore(ctx_, *runner_.Stack, dir_, Errorf("next case"));
    EXPECT_TRUE(
        undone.message().ends_with("so setup removed what it had made; fix the cause "
                                   "and run setup again"))
        << undone.message();
    // The undo deleted the directory and the marker, and SetUp will not run again for the next
    // case.
    fs::create_directories(dir_);
    testutil::WriteTestFile(marker_, dir_.native() + "\n");
  }
}

TEST_F(Restore, AFailedFirstRunIsUndoneEvenUnderACancelledContext) {
  auto ex =
      openExport(ctx_, archive(""), identityFlags{.file = (tmp_ / "me.key").native()}, tmp_.path());
  ASSERT_TRUE(ex) << ex.error().message();
  auto in = install();
  ASSERT_NE(in, nullptr);
  in->AfterSqld.push_back(ex->loader(*runner_.Stack, in->Env));
  const Error broken("the hook broke");
  in->AfterSqld.push_back([&](const Context&) -> Result<void> { return broken; });
  auto plan = runner_.First(ctx_, *in);
  ASSERT_FALSE(plan);
  // The failed run leaves sqld behind, which proves that the undo has something to remove.
  EXPECT_TRUE(Containers().contains("zarnu-sqld"));

  // Cancelled before the undo starts, as after an interrupt; the clean-up must still finish.
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  Error undone = undoFailedRestore(cancelled, *runner_.Stack, dir_, plan.error());
  // The original error stays matchable inside the longer message.
  EXPECT_TRUE(undone.Is(broken));
  EXPECT_EQ(undone.message(), plan.error().message() +
                                  "\nRestoring the export failed, so setup removed what it had "
                                  "made; fix the cause and run setup again");
  EXPECT_TRUE(Containers().empty());
  EXPECT_EQ(Docker({"volume", "ls", "-q", "--filter", "name=zarnu-"}), "");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(marker_));
  ex->close();
}

TEST_F(Restore, AVolumeHeldOutsideTheStackIsNamedAndTheRestStillGoes) {
  Docker({"volume", "create", "zarnu-redis"});
  Docker({"volume", "create", "zarnu-caddy-data"});
  // Docker refuses to remove a volume that a container refers to, even one never started. The name
  // lacks the zarnu- prefix, so the container is not part of the stack.
  Docker({"create", "--name", "outsider", "-v", "zarnu-redis:/data", images_.app});
  Error undone = undoFailedRestore(ctx_, *runner_.Stack, dir_, Errorf("the cause"));
  std::string msg = undone.message();
  EXPECT_TRUE(
      msg.starts_with("the cause\nRestoring the export failed, and removing the "
                      "half-made install also failed ("))
      << msg;
  EXPECT_NE(msg.find("zarnu-redis"), std::string::npos) << msg;
  // The message names the standard marker path, although this test's marker lies under tmp_.
  EXPECT_TRUE(msg.ends_with("); remove " + dir_.native() +
                            ", /etc/zarnu/install-dir and the zarnu-* containers by hand before "
                            "setup again"))
      << msg;
  // One stuck volume must not stop the removal of the others, the directory or the marker.
  EXPECT_EQ(Docker({"volume", "ls", "-q", "--filter", "name=zarnu-caddy-data"}), "");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(marker_));
  // The container goes first, since its reference would block removing the volume.
  Docker({"rm", "-f", "outsider"});
  Docker({"volume", "rm", "zarnu-redis"});
}

}  // namespace
}  // namespace zarnu::cmd
