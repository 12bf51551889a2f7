/*
 * Tests how state becomes a site list and how that list becomes files on disk. The site tests
 * compare plain values; the file tests work in a temporary folder and compare whole files with
 * golden ones, along with modes, leftovers and error texts. Several tests write a first set of
 * files and then call again, because what a second call keeps or deletes matters as much as what
 * the first one writes.
 */
#include "internal/caddy/caddy.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy_testing.h"
#include "internal/testutil/testutil.h"

namespace zarnu::caddy {
namespace {

namespace fs = std::filesystem;

// Covers each optional record both present and absent, and the rule that without a domain the
// other records yield no site.
TEST(SitesTest, FollowTheState) {
  struct Case {
    std::string name;
    state::State st;
    std::vector<Site> want;
  };
  // Built by hand because stateWith leaves the caddy record out for an empty domain. Here the
  // record exists and only its domain is empty, which must count as no domain.
  state::State emptyDomain = state::New();
  emptyDomain.Components.Caddy = state::Caddy{""};
  emptyDomain.Components.GatewayResend = state::GatewayResend{"example.com", "resend.example.com"};
  // The gateway record exists but its host is empty, another state stateWith cannot build.
  state::State noHost = stateWith("mail.example.com");
  noHost.Components.GatewayResend = state::GatewayResend{"example.com", ""};
  std::vector<Case> cases = {
      {"nothing", state::New(), {}},
      {"domain", stateWith("mail.example.com"), {{"mail.example.com", "app:3000"}}},
      {"all three",
       stateWith("mail.example.com", "resend.example.com", true),
       {{"mail.example.com", "app:3000"},
        {"resend.example.com", "gateway-resend:8787"},
        {"storage.mail.example.com", "objstore:9000"}}},
      {"object store not direct",
       stateWith("mail.example.com", "", false),
       {{"mail.example.com", "app:3000"}}},
      {"gateway without a host", noHost, {{"mail.example.com", "app:3000"}}},
      {"no domain", stateWith("", "resend.example.com", true), {}},
      {"empty domain", emptyDomain, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sites(c.st), c.want);
    // Fronts must agree with Sites: a domain is served exactly when the list is not empty.
    EXPECT_EQ(Fronts(c.st), !c.want.empty());
  }
}

TEST(SitesTest, HostsAreSorted) {
  state::State st = stateWith("mail.example.com", "resend.example.com", true);
  EXPECT_EQ(Hosts(st), (std::vector<std::string>{"mail.example.com", "resend.example.com",
                                                 "storage.mail.example.com"}));
  // The first state's sites already come in sorted order, so only this one shows the sort at work:
  // Sites gives zz.example, aa.example, storage.zz.example.
  EXPECT_EQ(Hosts(stateWith("zz.example", "aa.example", true)),
            (std::vector<std::string>{"aa.example", "storage.zz.example", "zz.example"}));
  EXPECT_TRUE(Hosts(state::New()).empty());
}

TEST(SitesTest, Paths) {
  EXPECT_EQ(Path("/opt/zarnu-suite"), fs::path("/opt/zarnu-suite/caddy/Caddyfile"));
  EXPECT_EQ(PagePath("/opt/zarnu-suite"), fs::path("/opt/zarnu-suite/caddy/maintenance.html"));
  EXPECT_EQ(StorageHost("mail.example.com"), "storage.mail.example.com");
}

// Gives each test its own empty folder, so files written by one test cannot affect another.
class WriteTest : public testing::Test {
 protected:
  testutil::TempDir dir_;
  state::State all_ = stateWith("mail.example.com", "resend.example.com", true);
  // The same start and version that the frozen-site test of Render uses, since both compare with
  // frozen.Caddyfile.
  MaintenanceInfo info_{at("2025-03-03T09:05:00Z"), "1.4.0"};

  // Atomic writes go through <path>.tmp, so a file with that extension left in the folder means a
  // write did not finish its replacement. The caddy folder must exist before this is called.
  void expectNoTemporaryFiles() {
    for (const auto& e : fs::directory_iterator(dir_.path() / "caddy")) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
};

TEST_F(WriteTest, ServingFilesReplaceTheOldSiteFile) {
  // A site file at the old place, directly in the install folder, which Write has to delete.
  testutil::WriteTestFile(dir_ / "Caddyfile", "old.example.com {\n}\n");

  ASSERT_TRUE(Write(dir_.path(), all_));

  EXPECT_FALSE(fs::exists(dir_ / "Caddyfile"));
  EXPECT_EQ(testutil::FileMode(dir_ / "caddy"), 0755u);
  EXPECT_EQ(testutil::FileMode(Path(dir_.path())), 0644u);
  EXPECT_EQ(testutil::ReadTestFile(Path(dir_.path())), golden("serving.Caddyfile"));
  EXPECT_FALSE(fs::exists(PagePath(dir_.path())));
  EXPECT_FALSE(Frozen(dir_.path()));
  expectNoTemporaryFiles();
}

TEST_F(WriteTest, MaintenanceFreezesAndWriteHandsBack) {
  ASSERT_TRUE(WriteMaintenance(dir_.path(), all_, info_));

  EXPECT_EQ(testutil::ReadTestFile(Path(dir_.path())), golden("frozen.Caddyfile"));
  EXPECT_EQ(testutil::ReadTestFile(PagePath(dir_.path())), golden("maintenance.html"));
  EXPECT_EQ(testutil::FileMode(PagePath(dir_.path())), 0644u);
  EXPECT_TRUE(Frozen(dir_.path()));
  // The time makes a full round trip: formatted into the header by Render, then found and parsed
  // again. It compares equal because info_.Since has no fraction of a second, which the header
  // would drop.
  EXPECT_EQ(FrozenSince(dir_.path()), info_.Since);
  expectNoTemporaryFiles();

  ASSERT_TRUE(Write(dir_.path(), all_));
  EXPECT_FALSE(Frozen(dir_.path()));
  EXPECT_EQ(FrozenSince(dir_.path()), std::nullopt);
  EXPECT_EQ(testutil::ReadTestFile(Path(dir_.path())), golden("serving.Caddyfile"));
  // The page stays for the next freeze to overwrite.
  EXPECT_EQ(testutil::ReadTestFile(PagePath(dir_.path())), golden("maintenance.html"));
}

TEST_F(WriteTest, NoDomainDeletesBothFilesAndKeepsTheFolder) {
  // Puts both files in place first, so that the deletions below have something to delete.
  ASSERT_TRUE(WriteMaintenance(dir_.path(), all_, info_));
  testutil::WriteTestFile(dir_ / "Caddyfile", "old\n");
  state::State noDomain = stateWith("", "resend.example.com", true);

  // The first pass deletes the files; the second finds them already gone and must still succeed.
  // It also shows that WriteMaintenance writes no page when there is no site to freeze.
  for (bool maintenance : {false, true}) {
    SCOPED_TRACE(maintenance ? "WriteMaintenance" : "Write");
    auto r =
        maintenance ? WriteMaintenance(dir_.path(), noDomain, info_) : Write(dir_.path(), noDomain);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(fs::exists(Path(dir_.path())));
    EXPECT_FALSE(fs::exists(PagePath(dir_.path())));
    EXPECT_FALSE(fs::exists(dir_ / "Caddyfile"));
    EXPECT_TRUE(fs::is_directory(dir_ / "caddy"));
  }
}

TEST_F(WriteTest, RefusedHostWritesNothing) {
  ASSERT_TRUE(Write(dir_.path(), all_));
  // Written out as it is, this host would close its own block and open another for evil.example.
  state::State bad = stateWith("mail.example.com", "resend.example.com {\n}\nevil.example", true);

  auto r = WriteMaintenance(dir_.path(), bad, info_);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rendering the Caddyfile: site address \"resend.example.com {\\n}\\nevil.example\" "
            "is not a plain host name");
  // The serving file is unchanged and no page was added, although the page itself could be
  // rendered: the refusal comes before the first write.
  EXPECT_EQ(testutil::ReadTestFile(Path(dir_.path())), golden("serving.Caddyfile"));
  EXPECT_FALSE(fs::exists(PagePath(dir_.path())));
}

TEST_F(WriteTest, FileErrorsAreReturnedAsTheyAre) {
  // A regular file holds the folder's name, so creating the folder fails. The step before it
  // passes, as there is no old site file to delete.
  testutil::WriteTestFile(dir_ / "caddy", "a file where the folder goes");

  auto r = Write(dir_.path(), all_);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("mkdir {}: Not a directory", dir_ / "caddy"));

  // A folder in place of the old site file cannot be deleted: nothing further is written.
  fs::remove(dir_ / "caddy");
  // Makes Caddyfile a folder with a file inside; unlink does not delete folders, and its error
  // stops Write at the first step.
  testutil::WriteTestFile(dir_ / "Caddyfile" / "inside", "x");
  r = Write(dir_.path(), all_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("remove {}: Is a directory", dir_ / "Caddyfile"));
  EXPECT_FALSE(fs::exists(dir_ / "caddy"));
}

// Each near miss differs from the real line in one detail, such as blanks for the tab or no blank
// after the name, so loosening the searched text would fail a case here.
TEST(FrozenTest, LooksForTheMaintenanceHeaderLine) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no Caddyfile
    bool want;
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"serving", "a.example {\n\treverse_proxy app:3000\n}\n", false},
      {"frozen", "a.example {\n\theader Zarnu-Maintenance \"2025-03-03T09:05:00Z\"\n}\n", true},
      {"no tab", "a.example {\n  header Zarnu-Maintenance \"x\"\n}\n", false},
      {"no blank after", "a.example {\n\theader Zarnu-Maintenance\"x\"\n}\n", false},
      {"in a comment", "# header Zarnu-Maintenance \"x\"\n", false},
      {"longer name", "a.example {\n\theader Zarnu-Maintenance-Note \"x\"\n}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (c.file) testutil::WriteTestFile(Path(dir.path()), *c.file);
    EXPECT_EQ(Frozen(dir.path()), c.want);
  }
}

TEST(FrozenTest, UnreadableFileIsNotFrozen) {
  testutil::TempDir dir;
  // Creates a folder at the Caddyfile's own path, so that the path exists but cannot be read as a
  // file.
  fs::create_directories(Path(dir.path()));
  EXPECT_FALSE(Frozen(dir.path()));
}

class EnsureTest : public WriteTest {};

TEST_F(EnsureTest, LeavesAnExistingFileAlone) {
  // Neither text is what Write would produce for this state. Replacing the frozen one would end
  // maintenance without anyone asking for it.
  for (std::string existing : {std::string("hand-made {\n}\n"), golden("frozen.Caddyfile")}) {
    SCOPED_TRACE(existing);
    testutil::WriteTestFile(Path(dir_.path()), existing);
    ASSERT_TRUE(Ensure(dir_.path(), all_));
    EXPECT_EQ(testutil::ReadTestFile(Path(dir_.path())), existing);
    EXPECT_FALSE(fs::exists(PagePath(dir_.path())));
  }
}

TEST_F(EnsureTest, WritesAMissingFile) {
  testutil::WriteTestFile(dir_ / "Caddyfile", "old\n");
  ASSERT_TRUE(Ensure(dir_.path(), all_));
  EXPECT_EQ(testutil::ReadTestFile(Path(dir_.path())), golden("serving.Caddyfile"));
  // The old file is gone because Ensure hands over to Write, whose first step deletes it.
  EXPECT_FALSE(fs::exists(dir_ / "Caddyfile"));
}

TEST_F(EnsureTest, WritesNothingWithoutADomain) {
  testutil::WriteTestFile(dir_ / "Caddyfile", "old\n");
  ASSERT_TRUE(Ensure(dir_.path(), stateWith("", "resend.example.com", true)));
  EXPECT_FALSE(fs::exists(dir_ / "caddy"));
  // Without a domain Ensure never reaches Write, so even the old site file stays.
  EXPECT_TRUE(fs::exists(dir_ / "Caddyfile"));
}

TEST_F(EnsureTest, ReturnsALookUpError) {
  fs::create_directories(dir_ / "caddy");
  // Following this link fails with an error other than "missing". Were it taken for a missing
  // file, Ensure would go on to write.
  fs::create_symlink("Caddyfile", Path(dir_.path()));  // a link to itself

  auto r = Ensure(dir_.path(), all_);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("stat {}: Too many levels of symbolic links", Path(dir_.path())));
}

}  // namespace
}  // namespace zarnu::caddy
