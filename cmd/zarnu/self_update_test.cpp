// zarnu self-update, run as the binary from a copy in a temporary folder: the release site is
// the HTTP fixture, and the build it serves is a shell script that logs its arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs self-update from a throwaway copy of the binary and judges it by what is left behind: the
// requests the HTTP fixture saw, the file at the copy's path, and the log the served script
// writes. SetUp prepares the copy and the script's text; a test then publishes that text, runs the
// copy and compares. The SHA-256 and inode that fresh() records are the baseline for
// expectUntouched(), so fresh() has to come before the run being judged.
ino_t inode(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0);
  return sb.st_ino;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    const char* bin = std::getenv("ZARNU_BINARY");
    // A fatal failure or a skip in SetUp keeps the test body from running, so no test starts
    // without its copy.
    ASSERT_NE(bin, nullptr);
    // Stripped, as an install has it: the test's many copies and sums stay quick.
    binary_ = tmp_ / "zarnu.stripped";
    auto stripped = base::Run(Context::Background(), {.argv = {"strip", "-o", binary_, bin}});
    ASSERT_TRUE(stripped) << stripped.error().message();
    fs::create_directories(binDir_);
    fresh();
    // Each start appends its arguments as one line, so the log gives the calls in order. The
    // closing exit 0 matters: for "apply" the --version test is false, and its status 1 would
    // otherwise be the script's.
    build_ = "#!/bin/sh\necho \"$*\" >> " + log_.string() +
             "\n[ \"$1\" = --version ] && echo 'zarnu 9.9.9'\nexit 0\n";
  }

  // The copy of the built binary, made anew.
  void fresh() {
    // After a successful update the script stands at this path, so the real binary has to
    // overwrite it. Sum and inode are taken after the copy, for they must describe the file that
    // the next run starts from.
    fs::copy_file(binary_, copy_, fs::copy_options::overwrite_existing);
    fs::permissions(copy_, fs::perms(0755));
    original_ = sum(copy_);
    inode_ = inode(copy_);
  }
  static std::string sum(const fs::path& p) {
    auto data = base::ReadFile(p);
    EXPECT_TRUE(data) << data.error().message();
    return data ? base::SHA256Hex(*data) : "";
  }

  // Publishes the build in the folder (below /cli/) with SHA256SUMS text sums; empty sums: the
  // build's own line.
  void publish(const std::string& folder, std::optional<std::string> sums = std::nullopt,
               bool withBuild = true) {
    // The default line marks the name with " *"; the hand-written sums below use two spaces, so
    // both forms of a SHA256SUMS line are read.
    if (!sums) sums = base::SHA256Hex(build_) + " *" + file_ + "\n";
    // The handler holds its own copy of the text, as sums is gone once publish() returns.
    site_.Handle("GET", folder + "SHA256SUMS", [s = *sums](const auto&) {
      return testutil::HTTPFixture::Response::Text(200, s);
    });
    // Without the build only the sums are served, and the request for the file ends in HTTP 404.
    if (withBuild) {
      site_.Handle("GET", folder + file_, [b = build_](const auto&) {
        return testutil::HTTPFixture::Response::Text(200, b);
      });
    }
  }

  testutil::ZarnuRun run(std::vector<std::string> args,
                         std::optional<fs::path> installDir = std::nullopt) {
    return testutil::RunZarnu({.args = std::move(args),
                               .env = {"ZARNU_RELEASE_BASE_URL=" + site_.URL()},
                               .installDir = installDir,
                               .program = copy_});
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : site_.Requests()) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> logged() {
    // No log means that the build was never started. The last newline is trimmed before the split
    // so that it adds no empty entry.
    if (!fs::exists(log_)) return {};
    return base::Split(base::TrimRight(testutil::ReadTestFile(log_), "\n"), "\n");
  }
  std::vector<std::string> binFiles() {
    std::vector<std::string> out;
    // The iteration order is unspecified; the checks expect a single name, which also shows that
    // no temporary file stays beside the binary.
    for (const auto& e : fs::directory_iterator(binDir_)) out.push_back(e.path().filename());
    return out;
  }
  void expectUntouched() {
    // The inode tells of a new file even with equal bytes, the sum of a write into the old one.
    EXPECT_EQ(inode(copy_), inode_);
    EXPECT_EQ(sum(copy_), original_);
    EXPECT_THAT(binFiles(), ElementsAre("zarnu"));
    EXPECT_THAT(logged(), IsEmpty());
  }

  // Members are initialized in the order declared, so tmp_ must stay above the paths built from
  // it, and binDir_ above copy_.
  testutil::TempDir tmp_;
  testutil::HTTPFixture site_;
  const fs::path binDir_ = tmp_ / "bin";
  const fs::path copy_ = binDir_ / "zarnu";
  const fs::path log_ = tmp_ / "build.log";
  const std::string file_ = "zarnu-" + realPlatform().os + "-" + realPlatform().arch;
  fs::path binary_;
  std::string original_, build_;  // the copy's SHA-256, the build's text
  ino_t inode_ = 0;
};

TEST_F(SelfUpdateTest, AwayFromTheServerReplacesTheBinaryAndShowsItsVersion) {
  publish("/cli/");
  auto r = run({"self-update"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_THAT(paths(), ElementsAre("/cli/SHA256SUMS", "/cli/" + file_));
  EXPECT_NE(inode(copy_), inode_);
  EXPECT_EQ(testutil::FileMode(copy_), 0755u);
  EXPECT_EQ(testutil::ReadTestFile(copy_), build_);
  EXPECT_THAT(binFiles(), ElementsAre("zarnu"));
  // No install folder was given, so the new build is asked for its version and not told to apply.
  EXPECT_THAT(logged(), ElementsAre("--version"));
  EXPECT_THAT(r.out, HasSubstr("zarnu 9.9.9\n"));
}

TEST_F(SelfUpdateTest, OnTheServerTheNewBuildAppliesAndRestartsTheUpdater) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool updater;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"with the updater",
       {"self-update", "--yes"},
       true,
       {"--version", "apply --yes", "restart updater"}},
      {"without the updater, asking", {"self-update"}, false, {"--version", "apply"}},
  };
  publish("/cli/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its lines in the log and the script in place of the binary; without
    // these two steps the second case would run the script itself.
    fs::remove(log_);
    fresh();
    // to_string turns the bool into 1 or 0, which gives each case its own folder: install-1 and
    // install-0.
    const fs::path install = tmp_ / ("install-" + std::to_string(c.updater));
    fs::create_directories(install);
    state::State st = state::New();
    st.App.Version = "1.4.0";
    if (c.updater) st.Components.Updater = state::Updater{"systemd"};
    ASSERT_TRUE(state::Create(Context::Background(), install, st));
    auto r = run(c.args, install);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // --yes is handed on to the new build's apply, and the restart follows only where the state
    // records an updater.
    EXPECT_EQ(logged(), c.logged);
  }
}

TEST_F(SelfUpdateTest, ABuildThatFailsItsCheckLeavesTheBinaryAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> sums;
    bool build;
    std::string message;
  };
  const std::string folder = site_.URL("/cli/");
  // The second case has a well-formed sum of 64 zeros that is not the build's; the third has the
  // right sum under another platform's name.
  const std::vector<Case> cases = {
      // First: the fixture keeps the handlers of the later cases.
      {"no build", std::nullopt, false, "GET " + folder + file_ + ": HTTP 404"},
      {"a wrong sum", std::string(64, '0') + "  " + file_ + "\n", true,
       folder + file_ + " does not match its SHA256SUMS entry"},
      {"no entry", base::SHA256Hex(build_) + "  zarnu-plan9-mips\n", true,
       "SHA256SUMS lists no " + file_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("/cli/", c.sums, c.build);
    auto r = run({"self-update"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message)) << r.err;
    // The copy is not renewed between the cases, so each refusal must also leave it fit for the
    // next one.
    expectUntouched();
  }
}

TEST_F(SelfUpdateTest, AVersionIsCheckedBeforeItGoesIntoAnAddress) {
  auto bad = run({"self-update", "../x"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.err, "\n   ERROR \n\n  \"../x\" is not a release version such as 1.4.0.\n\n");
  // The refusal comes before the first request, not from a failed download.
  EXPECT_THAT(paths(), IsEmpty());
  expectUntouched();

  // Only the versioned folder is published, so a request to plain /cli/ would find nothing.
  publish("/cli/v1.5.0/");
  auto named = run({"self-update", "v1.5.0"});
  ASSERT_EQ(named.exitStatus, 0) << named.err;
  EXPECT_THAT(paths(), ElementsAre("/cli/v1.5.0/SHA256SUMS", "/cli/v1.5.0/" + file_));
  EXPECT_EQ(testutil::ReadTestFile(copy_), build_);
}

}  // namespace
}  // namespace zarnu::cmd
