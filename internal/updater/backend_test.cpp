// The parts of the stack backend that need no engine: which installs take snapshots, the
// snapshot container, the snapshot folders and what a switch keeps.
#include "internal/updater/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/updater/images.h"

namespace zarnu::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class BackendTest : public ::testing::Test {
 protected:
  // The stack gets an install folder and nothing else, so these tests can call only methods that
  // work without an engine.
  void SetUp() override {
    backend_.Stack = std::make_shared<stack::Stack>();
    backend_.Stack->InstallDir = dir_.path();
  }
  testutil::TempDir dir_;
  StackBackend backend_;
};

// Each row pairs the content of .env with sqld on or off. True needs both: sqld on, and a last
// DATABASE_URL equal to the expected text byte for byte. The near misses, such as a final slash,
// another host or a carriage return, guard against a looser comparison.
TEST_F(BackendTest, SnapshotsNeedTheStacksOwnSqld) {
  struct Case {
    std::string name;
    std::optional<std::string> env;  // none: no .env
    bool sqld;
    bool want;
  };
  std::vector<Case> cases = {
      {"the stack's sqld", "DATABASE_URL=http://app.sqld:8080\n", true, true},
      {"the last line decides",
       "DATABASE_URL=libsql://x.turso.io\nDATABASE_URL=http://app.sqld:8080\n", true, true},
      {"the last line decides against",
       "DATABASE_URL=http://app.sqld:8080\nDATABASE_URL=libsql://x.turso.io\n", true, false},
      {"sqld is off", "DATABASE_URL=http://app.sqld:8080\n", false, false},
      {"a slash after the port", "DATABASE_URL=http://app.sqld:8080/\n", true, false},
      {"another host", "DATABASE_URL=http://mastra.sqld:8080\n", true, false},
      {"upper-case scheme", "DATABASE_URL=HTTP://app.sqld:8080\n", true, false},
      {"a carriage return", "DATABASE_URL=http://app.sqld:8080\r\n", true, false},
      {"no DATABASE_URL", "OTHER=1\n", true, false},
      {"no .env", std::nullopt, true, false},
      {"a .env that does not read", "this is not an env line\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the row before, or the row without a .env would read it.
    fs::remove(dir_ / ".env");
    if (c.env) testutil::WriteTestFile(dir_ / ".env", *c.env);
    state::State st = state::New();
    if (c.sqld) st.Components.Sqld = state::Sqld{};
    EXPECT_EQ(backend_.Snapshots(st), c.want);
  }
}

// Compares the spec field by field with one written out by hand, since the container runs as root
// on the live database volume and a stray mount or network would matter. It is only built here,
// not run.
TEST_F(BackendTest, TheSnapshotContainer) {
  state::State st = state::New();
  st.Components.Sqld = state::Sqld{};
  st.App = {"1.4.0", ReleaseImages("1.4.0")};
  // The expected image and volume names are taken from the catalog, so the test keeps holding when
  // those names change.
  auto cat = backend_.Stack->Catalog(Context::Background(), st);
  ASSERT_TRUE(cat) << cat.error().message();
  auto spec = backend_.snapshotSpec(Context::Background(), st, SaveScript("pending"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Name, "zarnu-snapshot");
  EXPECT_EQ(spec->Service, "snapshot");
  // These three fields are left at their defaults by snapshotSpec: the container belongs to no
  // component, reads no env file and joins no network of the stack.
  EXPECT_EQ(spec->Component, "");
  EXPECT_TRUE(spec->OneShot);
  EXPECT_TRUE(spec->EnvFiles.empty());
  EXPECT_EQ(spec->Network, stack::NetworkingConfig{});

  stack::Config config;
  config.Image = cat->Service("sqld")->Config.Image;
  config.User = "0:0";
  config.Entrypoint = std::vector<std::string>{
      "/bin/bash", "-c",
      "set -euo pipefail; rm -rf /snapshot/pending; mkdir -m 0700 /snapshot/pending; cp -a "
      "/var/lib/sqld/. /snapshot/pending/; chmod -R u=rwX,go= /snapshot/pending"};
  config.Cmd = std::vector<std::string>{};
  EXPECT_EQ(stack::ConfigJSON(spec->Config), stack::ConfigJSON(config));

  stack::HostConfig host;
  host.NetworkMode = "none";
  host.RestartPolicy.Name = "no";
  host.Mounts = {
      {.Type = "volume", .Source = cat->Volumes.at("zarnu-sqld"), .Target = "/var/lib/sqld"},
      {.Type = "bind", .Source = (dir_ / "snapshots").string(), .Target = "/snapshot"}};
  // Comparing the rendered JSON covers the host settings as a whole, so an extra mount would show
  // as well as a missing one.
  EXPECT_EQ(stack::HostConfigJSON(spec->Host), stack::HostConfigJSON(host));

  // The order matters here: the check for the snapshot has to stand before the rm.
  EXPECT_EQ(RestoreScript("current"),
            "test -d /snapshot/current; shopt -s dotglob; rm -rf /var/lib/sqld/*; cp -a "
            "/snapshot/current/. /var/lib/sqld/");

  // Without sqld in the catalog there is nothing to copy.
  st.Components.Sqld.reset();
  // The same state with sqld taken out: the catalog then has no such service, and the method fails
  // before it fills in a spec.
  auto none = backend_.snapshotSpec(Context::Background(), st, SaveScript("pending"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this install runs no sqld");
}

// Works on real folders in the temporary directory. The steps build on one another: the snapshot
// promoted first is the old target that the second promotion replaces, and that one is lost in the
// failing third.
TEST_F(BackendTest, SnapshotFolders) {
  const fs::path snaps = dir_ / "snapshots";
  EXPECT_EQ(backend_.SnapshotDir(), snaps.string());
  EXPECT_FALSE(backend_.HasSnapshot("current"));
  EXPECT_TRUE(backend_.DropSnapshot("current")) << "a missing snapshot is no error";

  // The hidden file marks the first snapshot. Its absence after the second promotion proves that
  // the target was replaced and not merged.
  testutil::WriteTestFile(snaps / "pending" / ".hidden", "new");
  testutil::WriteTestFile(snaps / "plain", "a file is no snapshot");
  EXPECT_TRUE(backend_.HasSnapshot("pending"));
  EXPECT_FALSE(backend_.HasSnapshot("plain"));

  // Promoting onto a missing target just renames.
  ASSERT_TRUE(backend_.PromoteSnapshot("pending", "current"));
  EXPECT_FALSE(backend_.HasSnapshot("pending"));
  EXPECT_EQ(testutil::ReadTestFile(snaps / "current" / ".hidden"), "new");

  // Promoting replaces the older target completely.
  testutil::WriteTestFile(snaps / "pending" / "data", "newer");
  ASSERT_TRUE(backend_.PromoteSnapshot("pending", "current"));
  EXPECT_TRUE(fs::exists(snaps / "current" / "data"));
  EXPECT_FALSE(fs::exists(snaps / "current" / ".hidden"));

  // A missing source fails the rename, once the old target has gone.
  auto r = backend_.PromoteSnapshot("missing", "current");
  ASSERT_FALSE(r);
  EXPECT_FALSE(backend_.HasSnapshot("current")) << "the old target went first";

  // Promoting does not check what it renames, so the plain file moves too, and dropping removes a
  // file as readily as a folder.
  ASSERT_TRUE(backend_.PromoteSnapshot("plain", "other"));
  ASSERT_TRUE(backend_.DropSnapshot("other"));
  EXPECT_FALSE(fs::exists(snaps / "other"));
}

TEST(Switch, KeepsEveryComponentButTheAppAndWorkers) {
  // The order is that of each component's first service in the catalog; a new component there has
  // to be added to this list.
  EXPECT_THAT(appComponents(),
              ElementsAre("sqld", "gateway-resend", "redis", "objstore", "caddy", "updater"));
  state::State st = state::New();
  st.AppPort = 3100;
  // These image names belong to no release, so the version comes out empty, while
  // ReleaseImages("1.5.0") below gives its version back. The port shows that the rest of the state
  // is carried over.
  state::State to = withImages(st, {"x/app:1", "x/app:1-preflight", "x/app:1-worker"});
  EXPECT_EQ(to.App.Version, "");
  EXPECT_EQ(to.App.Images.App, "x/app:1");
  EXPECT_EQ(to.AppPort, 3100);
  EXPECT_EQ(withImages(st, ReleaseImages("1.5.0")).App.Version, "1.5.0");
  EXPECT_EQ(st.App.Images.App, "") << "the given state is not changed";
}

}  // namespace
}  // namespace zarnu::updater
