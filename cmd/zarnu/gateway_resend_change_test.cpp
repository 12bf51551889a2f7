// add gateway-resend and remove gateway-resend as the binary on the server of a seeded install,
// against the test Docker Engine: its sqld and gateway run, Caddy serves its host, and a purge
// deletes both volumes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/envfile/envfile.h"
#include "internal/state/state.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/gateway_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/resend_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::HTTPFixture;
using Ran = testutil::ZarnuRun;

// The one test takes a single install through add, the same add again and remove --purge, each
// step starting from what the one before left. SetUp prepares the image tag, the release, the
// Cloudflare zone and the trace answer, and run() passes the keys and settings to the binary
// through its environment. The result is read back from several sides: containers, Caddyfile,
// state, env files, volumes and the webhooks held by the Resend fixture. TearDown fails the test
// if a fixture has collected problems.
constexpr const char* kKey = "re_change_key";
constexpr const char* kCloudflareToken = "cf-resend-change-token";
constexpr const char* kHost = "resend.mail.acme.test";
constexpr const char* kRepository = "zarnu-test/app";

class ResendChange : public testutil::InstallTest {
 protected:
  void SetUp() override {
    testutil::InstallTest::SetUp();
    // A fatal assertion or a skip inside the base SetUp only returns from that function, so it has
    // to be looked for here. Without this line the Docker calls below would run for a test already
    // given up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Caddy publishes 80 and 443: on a loopback address of this test's own.
    auto address = testutil::LoopbackNetwork(engine());
    ASSERT_TRUE(address) << address.error().message();
    // The gateway's release image: the test busybox under the name the catalog gives it.
    Docker({"tag", "zarnu-test/busybox:1", std::string(kRepository) + "-gateway-resend:0.3.1"});
    // The version has to match the image tag above: the binary is expected to record 0.3.1, and
    // zarnu-test/app-gateway-resend:0.3.1 is the name that tag creates.
    site_.SetLatest("gateway-resend", "0.3.1");
    cf_.AddToken(kCloudflareToken);
    cf_.AddZone({"z1", "acme.test", "acc1"});
    trace_.Handle("GET", "/cdn-cgi/trace", [](const HTTPFixture::Request&) {
      return HTTPFixture::Response::Text(200, "ip=203.0.113.9\n");
    });
  }
  // GoogleTest runs this even after a failed or skipped SetUp. The checks are EXPECT, not ASSERT,
  // so one fixture's problems do not hide another's and the base TearDown is still reached.
  void TearDown() override {
    EXPECT_THAT(resend_.Problems(), IsEmpty());
    EXPECT_THAT(cf_.Problems(), IsEmpty());
    EXPECT_THAT(site_.Problems(), IsEmpty());
    testutil::InstallTest::TearDown();
  }
  Ran run(const std::vector<std::string>& args) {
    return Run(args, {"RESEND_API_KEY=" + std::string(kKey),
                      "CLOUDFLARE_API_TOKEN=" + std::string(kCloudflareToken),
                      "ZARNU_IPV4_TRACE_URL=" + trace_.URL("/cdn-cgi/trace"),
                      "ZARNU_IMAGE_REPOSITORY=" + std::string(kRepository)});
  }
  // Docker's name filter matches any part of a volume's name, so comparing the result with one
  // bare name also shows that no second volume on the engine contains it.
  std::string volumes(const std::string& name) {
    return Docker({"volume", "ls", "-q", "--filter", "name=" + name});
  }

  testutil::ResendFixture resend_{kKey};
  testutil::CloudflareFixture cf_;
  testutil::ReleaseFixture site_;
  HTTPFixture trace_;
};

TEST_F(ResendChange, AddRunsTheGatewayBehindCaddyAndRemovePurgesIt) {
  Seed([](state::State& st) { st.Components.Caddy = state::Caddy{"mail.acme.test"}; },
       "BETTER_AUTH_URL=https://mail.acme.test\n");
  // The gateway's env file is written before add, so the admin token is known in advance and the
  // gateway fixture can be built with the same one.
  const std::string admin(64, 'b');
  const fs::path gatewayEnv = dir_ / "env" / "gateway-resend.env";
  fs::create_directories(gatewayEnv.parent_path());
  fs::permissions(gatewayEnv.parent_path(), fs::perms::owner_all);
  testutil::WriteTestFile(gatewayEnv, "API_TOKEN=" + admin + "\n");
  fs::permissions(gatewayEnv, fs::perms::owner_read | fs::perms::owner_write);
  // https://<host> reaches a gateway of the test through the proxy, not the engine's Caddy.
  testutil::GatewayFixture gw(admin, HTTPFixture::Options{.tls = true, .tls_names = {kHost}});
  resend_.Route(kHost, gw.server().Address());
  resend_.Trust(gw.server().CAFile());

  Ran add = run({"add", "gateway-resend", "--domain", "acme.test", "--yes"});
  ASSERT_EQ(add.exitStatus, 0) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("  + create   zarnu-sqld-resend\n"));
  EXPECT_THAT(add.out, HasSubstr("  + create   zarnu-gateway-resend\n"));
  auto running = Containers();
  for (const char* name : {"zarnu-sqld-resend", "zarnu-gateway-resend", "zarnu-caddy"}) {
    // The name must be in the map before running[name] is used: [] would insert a missing name,
    // and the comparison of the whole map after the second add would then be off.
    ASSERT_EQ(running.count(name), 1u) << name;
    EXPECT_TRUE(running[name].ends_with(" running")) << name << ": " << running[name];
  }
  EXPECT_THAT(Docker({"exec", "zarnu-caddy", "cat", "/etc/caddy/Caddyfile"}),
              HasSubstr(std::string(kHost) + " {\n\treverse_proxy gateway-resend:8787\n}"));
  EXPECT_GE(gw.Hits("/v1/health"), 1);

  auto st = LoadState();
  ASSERT_TRUE(st.Components.GatewayResend);
  EXPECT_EQ(st.Components.GatewayResend->Host, kHost);
  EXPECT_EQ(st.Components.GatewayResend->Version, "0.3.1");
  ASSERT_EQ(resend_.Webhooks().size(), 1u);
  EXPECT_EQ(st.Components.GatewayResend->WebhookID, resend_.Webhooks()[0].id);
  EXPECT_EQ(testutil::FileMode(gatewayEnv), 0600u);
  EXPECT_EQ(testutil::FileMode(dir_ / "env" / "sqld-resend.env"), 0600u);
  // Parsed before comparing, so key order and spacing do not matter, but an extra key would still
  // fail. The id is the domain with its dot turned into a hyphen: acme.test gives
  // zarnu-resend-acme-test.
  EXPECT_EQ(nlohmann::json::parse(Env().Value("ZARNU_RESEND_SERVERS")),
            nlohmann::json::parse(R"([{"id":"zarnu-resend-acme-test","name":"acme.test",)"
                                  R"("domain":"acme.test","endpoint":"https://)" +
                                  std::string(kHost) + R"("}])"));
  EXPECT_EQ(volumes("zarnu-sqld-resend"), "zarnu-sqld-resend");
  EXPECT_EQ(volumes("zarnu-gateway-resend"), "zarnu-gateway-resend");

  // Again with the same flags: the env files keep their lines, so no container is made anew.
  const auto records = Records();
  Ran again = run({"add", "gateway-resend", "--domain", "acme.test", "--yes"});
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("+ create")));
  EXPECT_THAT(again.out, Not(HasSubstr("~ recreate")));
  EXPECT_EQ(Containers(), running);
  // Compared without showing the secrets they hold.
  for (const std::string name : {"env/gateway-resend.env", "env/sqld-resend.env"}) {
    SCOPED_TRACE(name);
    auto was = envfile::Parse(records.at(name)), is = envfile::Parse(Read(name));
    ASSERT_TRUE(was && is);
    EXPECT_EQ(is->Keys(), was->Keys());
    EXPECT_TRUE(Read(name) == records.at(name)) << "a value changed";
  }
  EXPECT_EQ(resend_.Webhooks().size(), 1u);

  Ran removed = run({"remove", "gateway-resend", "--purge", "--yes"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
  running = Containers();
  EXPECT_EQ(running.count("zarnu-sqld-resend"), 0u);
  EXPECT_EQ(running.count("zarnu-gateway-resend"), 0u);
  EXPECT_FALSE(LoadState().Components.GatewayResend);
  EXPECT_FALSE(fs::exists(gatewayEnv));
  EXPECT_FALSE(fs::exists(dir_ / "env" / "sqld-resend.env"));
  // The key has to be gone from the env file, not left behind with an empty list.
  EXPECT_FALSE(Env().Get("ZARNU_RESEND_SERVERS"));
  EXPECT_EQ(volumes("zarnu-sqld-resend"), "");
  EXPECT_EQ(volumes("zarnu-gateway-resend"), "");
  EXPECT_THAT(resend_.Webhooks(), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
