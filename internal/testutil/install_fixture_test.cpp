// The seeded install's own test.
#include "internal/testutil/install_fixture.h"

#include <gtest/gtest.h>

namespace zarnu::testutil {
namespace {

class InstallFixture : public InstallTest {};

TEST_F(InstallFixture, TheSeededInstallApplies) {
  Seed([](state::State& st) { st.App.Version = "1.4.0"; }, "# seeded\n");
  ZarnuRun r = Run({"apply", "--yes"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  auto containers = Containers();
  ASSERT_TRUE(containers.count("zarnu-app")) << r.out;
  EXPECT_TRUE(containers["zarnu-app"].ends_with(" running")) << containers["zarnu-app"];
  EXPECT_EQ(Env().Get("BETTER_AUTH_URL").value_or(""), "");
  EXPECT_EQ(LoadState().AppPort, port_);
}

TEST_F(InstallFixture, TheLoopbackNetworkKeepsPublishedPortsOffTheMachine) {
  auto address = LoopbackNetwork(engine());
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_TRUE(address->starts_with("127.")) << *address;
  EXPECT_NE(*address, "127.0.0.1");
  Docker({"run", "-d", "--name", "published", "--network", "zarnu", "-p", "80", images_.app});
  const std::string bound = Docker({"port", "published", "80/tcp"});
  EXPECT_TRUE(bound.starts_with(*address + ":")) << bound;
}

}  // namespace
}  // namespace zarnu::testutil
