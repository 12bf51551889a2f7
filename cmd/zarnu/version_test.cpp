// version and sqld-auth, run as the built binary away from any install.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/token_fixture.h"

namespace zarnu::cmd {
namespace {

using testutil::ZarnuRun;

// Checks the exit status, stderr and output shape of version, version --licenses and sqld-auth.
// Each test starts the binary through run() and asserts the exit status first, so a failed run
// stops there and shows its stderr. The tests share no state; repeated runs are compared only
// inside the sqld-auth test.
ZarnuRun run(const std::vector<std::string>& args) { return testutil::RunZarnu({.args = args}); }

TEST(Version, PrintsTheVersionAndEachPinnedImageOnce) {
  ZarnuRun r = run({"version"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = base::Split(r.out, "\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");  // the output ends with a newline
  lines.pop_back();
  // One version line and five images. Being an ASSERT, it also guards the lines[0] and lines[1]
  // accesses below.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "zarnu 0.1.2");
  std::set<std::string> seen;
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_TRUE(lines[i].starts_with("  "));
    std::string ref = lines[i].substr(2);
    EXPECT_TRUE(std::regex_match(ref, std::regex(R"([^ ]+:[^ ]+@sha256:[0-9a-f]{64})")));
    EXPECT_TRUE(seen.insert(ref).second) << "printed twice";
  }
  // sqld and sqld-resend share the libSQL image.
  EXPECT_TRUE(lines[1].starts_with("  ghcr.io/tursodatabase/libsql-server:")) << r.out;
}

TEST(Version, LicensesPrintsTheNoticeOfTheLinkedPackages) {
  ZarnuRun r = run({"version", "--licenses"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string head = "Third-party code in the zarnu binary and its licenses.\n\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out.substr(0, 200);
  const std::string rule(80, '=');
  // Every entry: the rule, "<source> <version> (<SPDX>)", the copyright file's address at that
  // version, a blank line, the file, two blank lines.
  std::regex entry(rule + R"(\n([a-z0-9][a-z0-9.+-]+) ([^ \n]+) \(([^()\n]+)\)\n)"
                          R"(https://sources\.debian\.org/src/\1/\2/debian/copyright/\n\n)");
  std::vector<std::string> names;
  size_t pos = head.size();
  while (pos < r.out.size()) {
    std::smatch m;
    // A heading has to fit in these 400 characters. The matches in m point into rest, so rest must
    // stay alive while m is read.
    std::string rest = r.out.substr(pos, 400);
    // match_continuous ties the match to pos, so stray text before a heading fails instead of
    // being skipped.
    ASSERT_TRUE(std::regex_search(rest, m, entry, std::regex_constants::match_continuous)) << rest;
    names.push_back(m[1]);
    // The search starts after the heading and wants two blank lines before the rule, so a row of
    // 80 equals signs inside a license text does not by itself end the entry.
    size_t next = r.out.find("\n\n\n" + rule + "\n", pos + m.length(0));
    if (next == std::string::npos) {
      EXPECT_TRUE(r.out.ends_with("\n\n\n"));
      break;
    }
    // Steps over the three newlines, leaving pos on the first character of the next rule.
    pos = next + 3;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << base::Join(names, " ");
  for (const char* want : {"openssl", "dbus", "glibc", "gcc-12"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
        << want << " in " << base::Join(names, " ");
  }
  // The copyright file follows verbatim.
  EXPECT_NE(r.out.find("Upstream-Name: OpenSSL"), std::string::npos);
}

TEST(SqldAuth, PrintsAFreshKeyAndItsTokenTwice) {
  std::string previous;
  for (int i = 0; i < 2; ++i) {
    ZarnuRun r = run({"sqld-auth"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // The whole output must match, so an additional line fails too. The message leaves out the
    // output, which holds the key.
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("SQLD_AUTH_JWT_KEY=([A-Za-z0-9_-]{43})\n"
                                            "DATABASE_AUTH_TOKEN=([A-Za-z0-9_.-]+)\n"
                                            "MASTRA_DATABASE_AUTH_TOKEN=([A-Za-z0-9_.-]+)\n")))
        << "unexpected output shape";
    EXPECT_EQ(m[2], m[3]);
    EXPECT_TRUE(testutil::VerifiesToken(m[1], m[2]));
    // Passes trivially in the first round, where previous is empty; the second round compares two
    // real runs.
    EXPECT_NE(r.out, previous);
    previous = r.out;
  }
}

}  // namespace
}  // namespace zarnu::cmd
