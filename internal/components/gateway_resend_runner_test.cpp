// The Resend gateway added through the runner on the test Docker Engine: its containers run, and
// a health wait that fails leaves the change recorded, so that the next run keeps its webhook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"
#include "internal/stack/engine.h"
#include "internal/stack/stack.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/gateway_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/resend_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::components {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::HTTPFixture;

constexpr const char* kKey = "re_runner_key";
constexpr const char* kCloudflareToken = "cf-resend-runner-token";
constexpr const char* kHost = "resend.mail.acme.test";
constexpr const char* kRepository = "zarnu-test/app";

// Runs real containers on the test engine, while Resend, Cloudflare and the public address page
// are fixtures.
class ResendRunnerTest : public testutil::InstallTest {
 protected:
  void SetUp() override {
    testutil::InstallTest::SetUp();
    // A skip or fatal failure in the base's SetUp only leaves that function, so it is checked here
    // before Docker is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The gateway's release image: the test busybox under the name the catalog gives it.
    Docker({"tag", "zarnu-test/busybox:1", std::string(kRepository) + "-gateway-resend:0.3.1"});
    ::setenv("DOCKER_HOST", engine().host.c_str(), 1);
    // Connects after DOCKER_HOST has been pointed at the test engine; dockerHost_ puts the
    // variable back afterwards.
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    runner_.Dir = dir_;
    runner_.Stack = stack::New(*e, dir_, [](std::string_view) {});
    cf_.AddToken(kCloudflareToken);
    cf_.AddZone({"z1", "acme.test", "acc1"});
    trace_.Handle("GET", "/cdn-cgi/trace", [](const HTTPFixture::Request&) {
      return HTTPFixture::Response::Text(200, "ip=203.0.113.9\n");
    });
    // The waits run on this fake clock, so a three-minute timeout does not cost the test three
    // minutes.
    setResendClock(&clock_);
  }
  void TearDown() override {
    // Taken back before clock_ is destroyed, as the package keeps only a pointer to it.
    setResendClock(nullptr);
    EXPECT_THAT(resend_.Problems(), IsEmpty());
    EXPECT_THAT(cf_.Problems(), IsEmpty());
    testutil::InstallTest::TearDown();
  }

  // Goes through Runner::Change, so saving, starting the stack and the hooks all take part, unlike
  // a bare call of Add.
  Changed add() {
    return runner_.Change(ctx_, [&](Install& in) -> Result<void> {
      auto c = Get("gateway-resend");
      if (!c) return c.error();
      return (*c)->Add(ctx_, in, Options{.Domain = "acme.test", .Host = kHost, .Version = "0.3.1"});
    });
  }
  // Method and path of each webhook request so far, in order, over all runs of the test.
  std::vector<std::string> webhookCalls() {
    std::vector<std::string> out;
    for (const auto& r : resend_.Requests()) {
      if (r.path.starts_with("/webhooks")) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  testutil::ScopedEnv repository_{"ZARNU_IMAGE_REPOSITORY", kRepository};
  testutil::ScopedEnv key_{"RESEND_API_KEY", kKey};
  testutil::ScopedEnv cfToken_{"CLOUDFLARE_API_TOKEN", kCloudflareToken};
  // Set to empty only so that the value from before the test is restored; SetUp gives it the
  // engine's address.
  testutil::ScopedEnv dockerHost_{"DOCKER_HOST", ""};
  testutil::ResendFixture resend_{kKey};
  testutil::CloudflareFixture cf_;
  // Declared before traceURL_, whose initialiser asks it for its address.
  HTTPFixture trace_;
  testutil::ScopedEnv traceURL_{"ZARNU_IPV4_TRACE_URL", trace_.URL("/cdn-cgi/trace")};
  base::FakeClock clock_;
  Runner runner_;
  Context ctx_ = Context::Background();
};

TEST_F(ResendRunnerTest, AFailedHealthWaitKeepsTheRecordedWebhookForTheNextRun) {
  Seed();
  // The token is chosen here and written beforehand because the fixture gateway has to know it;
  // Add keeps a token that it finds.
  const std::string admin(64, 'a');
  const auto envPath = EnvFilePath(dir_, "gateway-resend.env");
  testutil::WriteTestFile(envPath, "API_TOKEN=" + admin + "\n");
  ::chmod(envPath.c_str(), 0600);
  ::chmod(envPath.parent_path().c_str(), 0700);

  // The host answers 502 for now: the wait runs out after the stack is up.
  testutil::GatewayFixture gw(admin, HTTPFixture::Options{.tls = true, .tls_names = {kHost}});
  // Requests for the public host go to the fixture gateway, and its certificate authority is
  // trusted, so the hook makes its normal HTTPS call.
  resend_.Route(kHost, gw.server().Address());
  resend_.Trust(gw.server().CAFile());
  // Enough bad answers to outlast the wait; with too few the fixture would turn healthy and the
  // first run would pass.
  for (int i = 0; i < 40; ++i) gw.Answer("/v1/health", HTTPFixture::Response::Text(502, ""));
  Changed first = add();
  ASSERT_FALSE(first.Outcome);
  EXPECT_THAT(first.Outcome.error().message(),
              HasSubstr("https://resend.mail.acme.test/v1/health did not answer within 3m0s"));
  // The error has to say that the change was kept, since the operator finishes it with apply
  // instead of starting over.
  EXPECT_THAT(first.Outcome.error().message(),
              HasSubstr("; the change is saved in " + dir_.string() +
                        ": run sudo zarnu apply to finish it"));
  // The health hook runs once the stack is up, so its failure leaves both containers running.
  auto running = Containers();
  EXPECT_EQ(running.count("zarnu-sqld-resend"), 1u);
  EXPECT_EQ(running.count("zarnu-gateway-resend"), 1u);
  state::State st = LoadState();
  ASSERT_TRUE(st.Components.GatewayResend);
  ASSERT_EQ(resend_.Webhooks().size(), 1u);
  // The saved ID is that of the one webhook at Resend, which lets the second run recognise it.
  EXPECT_EQ(st.Components.GatewayResend->WebhookID, resend_.Webhooks()[0].id);
  CheckRecords();

  // The gateway answers now: the next run keeps the recorded webhook and passes the wait.
  gw.Forget("/v1/health");
  // Counted before the second run, to show later that this run waited for health as well.
  const int hits = gw.Hits("/v1/health");
  Changed again = add();
  ASSERT_TRUE(again.Outcome) << again.Outcome.error().message();
  // One POST over both runs: host and signing secret were saved by the failed run, so Add took its
  // keep branch.
  EXPECT_THAT(webhookCalls(), ElementsAre("POST /webhooks")) << "no second webhook";
  EXPECT_EQ(resend_.Webhooks().size(), 1u);
  // Nothing in the record may differ, the version and the domain ID included.
  EXPECT_EQ(LoadState().Components.GatewayResend, st.Components.GatewayResend);
  EXPECT_GT(gw.Hits("/v1/health"), hits);
  CheckRecords();
}

}  // namespace
}  // namespace zarnu::components
