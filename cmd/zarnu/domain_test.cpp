// domain set and domain remove as the binary on the server of a seeded install: the refusals that
// end the change before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class Domain : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testutil::NeedRoot()) return;
    dir_ = tmp_ / "install";
    fs::create_directories(dir_);
  }
  void seed(const std::function<void(state::State&)>& components) {
    state::State st = state::New();
    st.AppPort = 3000;
    st.App.Version = "1.4.0";
    st.App.Images = {"zarnu-test/domain-app:1", "zarnu-test/domain-app:1-preflight",
                     "zarnu-test/domain-app:1-worker"};
    if (components) components(st);
    ASSERT_TRUE(state::Create(Context::Background(), dir_, st));
    testutil::WriteTestFile(
        dir_ / ".env", "# kept\nZARNU_DOMAIN=example.com\nBETTER_AUTH_URL=https://example.com\n");
    ::chmod((dir_ / ".env").c_str(), 0600);
  }
  std::map<std::string, std::string> records() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file() || e.path().filename() == "zarnu.lock") continue;
      out[fs::relative(e.path(), dir_).string()] = testutil::ReadTestFile(e.path());
    }
    return out;
  }
  testutil::ZarnuRun run(const Strings& args) {
    return testutil::RunZarnu({.args = args, .env = engine().Env(), .installDir = dir_});
  }
  testutil::TempDir tmp_;
  fs::path dir_;
};

// The message of an error block, its wrapped lines joined again.
std::string joined(const std::string& text) {
  std::string out;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty()) continue;
    if (!out.empty()) out += " ";
    out += l;
  }
  return out;
}

TEST_F(Domain, RefusalsLeaveTheInstallByteForByte) {
  if (!testutil::NeedRoot()) return;
  seed([](state::State& st) {
    st.Components.Caddy = state::Caddy{.Domain = "example.com"};
    st.Components.Objstore = state::Objstore{.Direct = true};
    st.Components.GatewayResend = state::GatewayResend{};
  });
  const auto before = records();
  struct Case {
    Strings args;
    std::string message;
  };
  for (const Case& c : {
           Case{{"domain", "remove"}, "--direct serves files from a public host on the domain"},
           Case{{"domain", "set", "https://example.com"}, "host name"},
           Case{{"domain", "set", "."}, "serves a domain; run zarnu domain set HOST"},
       }) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_NE(joined(r.err).find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(records(), before);
  }
}

}  // namespace
}  // namespace zarnu::cmd
