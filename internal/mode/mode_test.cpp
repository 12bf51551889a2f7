/*
 * Exercises the install marker on real files below a temporary folder. The fixture redirects the
 * marker there before each test and restores the default afterwards, so the system's own marker
 * stays untouched. Some tests write the marker through Record, others by hand to get contents that
 * Record would not produce. The permission test runs its detection in a child process, because it
 * may have to give up root for good.
 */
#include "internal/mode/mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/error.h"
#include "internal/testutil/testutil.h"

namespace zarnu::mode {
namespace {

namespace fs = std::filesystem;

class ModeTest : public testing::Test {
 protected:
  void SetUp() override { SetMarkerPath(tmp_ / "etc" / "zarnu" / "install-dir"); }
  void TearDown() override { SetMarkerPath({}); }
  testutil::TempDir tmp_;
};

TEST_F(ModeTest, RecordCreatesTheFolderAndWritesOneLine) {
  // This umask would cut 0755 to 0700 and 0644 to 0600, so the mode checks below hold only if
  // Record sets the modes itself. It is put back before the first assertion, which may leave the
  // test early.
  mode_t old = ::umask(077);
  auto recorded = Record("/opt/zarnu-suite");
  ::umask(old);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message();
  EXPECT_EQ(testutil::ReadTestFile(MarkerPath()), "/opt/zarnu-suite\n");
  struct stat st;
  ASSERT_EQ(::stat(MarkerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(MarkerPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A second Record replaces the earlier line instead of adding to it.
  ASSERT_TRUE(Record("/srv/zarnu").ok());
  EXPECT_EQ(testutil::ReadTestFile(MarkerPath()), "/srv/zarnu\n");
}

TEST_F(ModeTest, RecordPassesUpAFolderThatCannotBeMade) {
  // A regular file in place of a parent folder stops the creation for root too, which a permission
  // bit would not.
  testutil::WriteTestFile(tmp_ / "etc", "a file where the folder belongs");
  auto r = Record("/opt/zarnu-suite");
  EXPECT_FALSE(r.ok());
}

TEST_F(ModeTest, ForgetRemovesTheMarkerAndAcceptsAMissingOne) {
  ASSERT_TRUE(Record("/opt/zarnu-suite").ok());
  ASSERT_TRUE(Forget().ok());
  EXPECT_FALSE(fs::exists(MarkerPath()));
  EXPECT_TRUE(Forget().ok());
}

TEST_F(ModeTest, ForgetPassesUpOtherErrors) {
  fs::create_directories(MarkerPath());  // a folder cannot be unlinked
  auto r = Forget();
  ASSERT_FALSE(r.ok());
  // Forget swallows only the error for a missing file, so the one returned here must be of another
  // kind.
  EXPECT_FALSE(r.error().Is(base::ErrNotExist));
}

TEST_F(ModeTest, DetectFindsTheInstallThatHoldsAStateFile) {
  fs::path install = tmp_ / "install";
  testutil::WriteTestFile(install / "zarnu.json", "{}\n");
  struct Case {
    std::string name;
    std::string marker;  // "" writes no marker
    int mode;
    std::string dir;
  };
  std::vector<Case> cases = {
      {"no marker", "", 0, ""},
      {"marker with newline", install.native() + "\n", 1, install.native()},
      {"marker without newline", install.native(), 1, install.native()},
      {"only one newline dropped", install.native() + "\n\n", 0, ""},
      {"relative folder", "install\n", 0, ""},
      {"empty marker", "\n", 0, ""},
      {"folder without zarnu.json", (tmp_ / "elsewhere").native() + "\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous case would otherwise still be there for a case that writes none;
    // removing a missing file is no error.
    fs::remove(MarkerPath());
    if (!c.marker.empty()) testutil::WriteTestFile(MarkerPath(), c.marker);
    Detected d = Detect();
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.dir, c.dir);
  }
}

// A user who may not look into the install folder is still on the server: the check then asks
// for root instead of claiming that this is no server.
TEST_F(ModeTest, DetectCountsAPermissionErrorAsAnInstall) {
  fs::path install = tmp_ / "locked" / "install";
  testutil::WriteTestFile(install / "zarnu.json", "{}\n");
  testutil::WriteTestFile(MarkerPath(), install.native() + "\n");
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(MarkerPath().parent_path().parent_path().c_str(), 0755);
  ::chmod(MarkerPath().parent_path().c_str(), 0755);
  ::chmod(MarkerPath().c_str(), 0644);
  ::chmod((tmp_ / "locked").c_str(), 0700);
  // The change of user stays in the child, so the parent keeps the rights it needs to reset the
  // modes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Exit
    // code 90 tells a failed setup from a failed detection, which gives 1.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    // A test started without root owns the folder and could enter it with 0700, so it takes away
    // its own access. After a drop from root this chmod fails without effect, and 0700 already
    // keeps the new user out.
    if (::geteuid() != 0) ::chmod((tmp_ / "locked").c_str(), 0);
    Detected d = Detect();
    ::_exit(d.mode == 1 && d.dir == install.native() ? 0 : 1);
  }
  int status = 0;
  // The folder is opened again only after the child has ended, so the child cannot see it
  // unlocked.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((tmp_ / "locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zarnu::mode
