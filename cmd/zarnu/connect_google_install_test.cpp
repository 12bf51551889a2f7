// connect google on the server of a seeded install: the client goes into the install's .env and
// both keys reach the app's preflight as forced dashboard settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/google_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

using ::testing::IsEmpty;

constexpr const char* kClient = "1234-abc.apps.googleusercontent.com";
constexpr const char* kSecret = "GOCSPX-install-test-secret";

class ConnectGoogleInstall : public testutil::InstallTest {};

TEST_F(ConnectGoogleInstall, StoresInTheInstallAndForcesBothKeys) {
  testutil::GoogleFixture google;
  google.AddClient(kClient, kSecret);
  // The test preflight fails unless it was handed exactly these forced keys.
  Seed(nullptr,
       "BETTER_AUTH_URL=https://m.example.com/\n"
       "ZARNU_TEST_WANT_FORCED=GOOGLE_CLIENT_ID,GOOGLE_CLIENT_SECRET\n");
  auto before = Read(".env");
  testutil::ZarnuRun refused = Run(
      {"connect", "google", "--client-id", kClient, "--client-secret", "GOCSPX-wrong", "--yes"});
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  EXPECT_EQ(Read(".env"), before);

  testutil::ZarnuRun r =
      Run({"connect", "google", "--client-id", kClient, "--client-secret", kSecret, "--yes"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(ui::Green("✓ ") + "Google accepts the client\n")) << r.out;
  EXPECT_TRUE(
      r.out.ends_with(ui::Green("✓ ") + "Stored in " + (dir_ / ".env").string() + " and applied\n"))
      << r.out;
  EXPECT_EQ(Env().Value("GOOGLE_CLIENT_ID"), kClient);
  EXPECT_TRUE(Env().Value("GOOGLE_CLIENT_SECRET") == kSecret) << "the secret was not stored";
  auto checks = google.TokenRequests();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].back(),
            (std::pair<std::string, std::string>{
                "redirect_uri", "https://m.example.com/api/connections/google/callback"}));
  EXPECT_THAT(google.Problems(), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
