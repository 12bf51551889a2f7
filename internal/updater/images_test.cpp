/*
 * Checks the version rule and the image names in both directions. The Images fixture pins the
 * repository through the environment so that full names can be written out; the last test clears
 * the variable and asks settings for the name instead.
 */
#include "internal/updater/images.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/settings/settings.h"

namespace zarnu::updater {
namespace {

TEST(IsReleaseVersion, AcceptsThreeRunsOfDigits) {
  // The last row uses full-width digits and full-width points: their UTF-8 bytes all lie outside
  // '0' to '9', so the first run is already empty.
  struct Case {
    const char* v;
    bool want;
  } cases[] = {
      {"1.4.0", true},     {"01.2.3", true},    {"0.0.0", true},      {"10.200.3000", true},
      {"v1.4.0", false},   {"1.4", false},      {"1.4.0-rc1", false}, {"1.4.0 ", false},
      {" 1.4.0", false},   {"", false},         {"1..4", false},      {"1.4.0.1", false},
      {"1.4.", false},     {".1.4", false},     {"1.a.0", false},     {"latest", false},
      {"1.4.0+b1", false}, {"１.４.０", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(IsReleaseVersion(c.v), c.want);
  }
}

// Runs with the image repository set to a value of the test's own.
class Images : public ::testing::Test {
 protected:
  // The final 1 makes setenv replace a value that the outer environment already holds.
  void SetUp() override { ASSERT_EQ(setenv("ZARNU_IMAGE_REPOSITORY", kRepo, 1), 0); }
  void TearDown() override { unsetenv("ZARNU_IMAGE_REPOSITORY"); }
  // The port puts a colon inside the repository itself, so a split at the first colon would fail
  // these tests.
  static constexpr const char* kRepo = "registry.test:5000/maker/suite";
};

TEST_F(Images, ReleaseImagesTagsTheRepository) {
  EXPECT_EQ(ReleaseImages("1.4.0"), (state::Images{"registry.test:5000/maker/suite:1.4.0",
                                                   "registry.test:5000/maker/suite:1.4.0-preflight",
                                                   "registry.test:5000/maker/suite:1.4.0-worker"}));
}

TEST_F(Images, ImagesVersionInvertsReleaseImages) {
  const std::string r = kRepo;
  struct Case {
    const char* name;
    state::Images images;
    const char* want;
  } cases[] = {
      {"a release", ReleaseImages("1.4.0"), "1.4.0"},
      {"leading zeros", ReleaseImages("01.2.3"), "01.2.3"},
      {"worker of another release",
       {r + ":1.4.0", r + ":1.4.0-preflight", r + ":1.3.9-worker"},
       ""},
      {"preflight of another release",
       {r + ":1.4.0", r + ":1.3.9-preflight", r + ":1.4.0-worker"},
       ""},
      {"another repository", ReleaseImages("1.4.0"), ""},
      {"not a release", ReleaseImages("latest"), ""},
      {"a digest", {r + "@sha256:0123", r + ":1.4.0-preflight", r + ":1.4.0-worker"}, ""},
      {"a tag with a digest",
       {r + ":1.4.0@sha256:0123", r + ":1.4.0-preflight", r + ":1.4.0-worker"},
       ""},
      {"the repository as a prefix",
       {r + "x:1.4.0", r + "x:1.4.0-preflight", r + "x:1.4.0-worker"},
       ""},
      {"empty", {}, ""},
  };
  // Only the app's image becomes foreign; the other two still fit 1.4.0. The index counts from 0,
  // so a row added above "another repository" must move it.
  cases[4].images.App = "other.test/suite:1.4.0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImagesVersion(c.images), c.want);
  }
}

TEST(ReleaseImages, UsesTheBuiltRepositoryByDefault) {
  unsetenv("ZARNU_IMAGE_REPOSITORY");
  state::Images images = ReleaseImages("0.1.2");
  EXPECT_EQ(images.App, settings::ImageRepository() + ":0.1.2");
  EXPECT_EQ(ImagesVersion(images), "0.1.2");
}

}  // namespace
}  // namespace zarnu::updater
