/*
 * Runs the file functions in temporary folders and reads back contents and modes. The cases cover
 * a leftover temporary file, a write that cannot start, a name already taken, a strict umask and a
 * missing file.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testutil/testutil.h"

namespace zarnu::base {
namespace {

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemporaryFile) {
  testutil::TempDir dir;
  auto target = dir / "zarnu.json";
  // A stale temporary file with a wider mode must not widen the result.
  testutil::WriteTestFile(dir / "zarnu.json.tmp", "stale");
  ::chmod((dir / "zarnu.json.tmp").c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(target, "one", 0600));
  // The first write had to create the target; this one replaces an existing file.
  ASSERT_TRUE(WriteFileAtomic(target, "two", 0600));
  EXPECT_EQ(testutil::ReadTestFile(target), "two");
  EXPECT_EQ(testutil::FileMode(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "zarnu.json.tmp"));
}

TEST(WriteFileAtomic, FailureLeavesTargetUntouched) {
  testutil::TempDir dir;
  auto target = dir / "f";
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600));
  // The temporary path is a folder: the write must fail and keep the old file.
  std::filesystem::create_directory(dir / "f.tmp");
  // Opening a folder for writing fails, so the call returns before the rename could touch the
  // target.
  auto r = WriteFileAtomic(target, "new", 0600);
  EXPECT_FALSE(r);
  EXPECT_EQ(testutil::ReadTestFile(target), "old");
}

TEST(CreateExclusive, NeverOverwrites) {
  testutil::TempDir dir;
  auto target = dir / "key.pem";
  ASSERT_TRUE(CreateExclusive(target, "first", 0600));
  auto r = CreateExclusive(target, "second", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrExist));
  // The second call stopped at open, so it neither wrote to the first file nor removed it.
  EXPECT_EQ(testutil::ReadTestFile(target), "first");
}

TEST(CreateExclusive, ModeIsExactWhateverTheUmask) {
  testutil::TempDir dir;
  // Under 077, open alone would turn 0644 into 0600. The old umask is put back before the
  // assertions, because a failed ASSERT leaves the test and would pass 077 on to later ones.
  mode_t old = ::umask(077);
  auto r = CreateExclusive(dir / "k.pub", "public", 0644);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testutil::FileMode(dir / "k.pub"), 0644u);
}

TEST(MakeDirs, ModeIsExactWhateverTheUmask) {
  testutil::TempDir dir;
  mode_t old = ::umask(077);
  // Both levels are missing, so this also checks the mode of the parent made by the recursion;
  // mkdir alone would give 0700.
  auto r = MakeDirs(dir / "a" / "b", 0755);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testutil::FileMode(dir / "a"), 0755u);
  EXPECT_EQ(testutil::FileMode(dir / "a" / "b"), 0755u);
  ::chmod((dir / "a").c_str(), 0700);
  // The folder's 0700 differs from the 0755 asked for, so a stray chmod would show.
  ASSERT_TRUE(MakeDirs(dir / "a", 0755));
  EXPECT_EQ(testutil::FileMode(dir / "a"), 0700u);  // an existing folder keeps its mode
}

TEST(ReadFile, MissingIsNotExist) {
  testutil::TempDir dir;
  auto r = ReadFile(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

}  // namespace
}  // namespace zarnu::base
