/*
 * Checks ConfigFromEnv against an environment that each test sets up for itself: defaults, empty
 * values, strings kept as they are, and the exact error texts. Env covers five variables at once;
 * the repair interval lies outside it and is set by the one test that looks at it.
 */
#include "internal/updater/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"

namespace zarnu::updater {
namespace {

using namespace std::chrono_literals;

// Holds one ScopedEnv per variable for the length of a block. Passing nullopt and passing "" are
// two different cases, unset and set to nothing, which the first test checks apart.
struct Env {
  testutil::ScopedEnv socket, dir, url, ready, ttl;
  Env(std::optional<std::string> s, std::optional<std::string> d, std::optional<std::string> u,
      std::optional<std::string> r, std::optional<std::string> t)
      : socket("ZARNU_UPDATER_SOCKET", std::move(s)),
        dir("ZARNU_INSTALL_DIR", std::move(d)),
        url("ZARNU_UPDATER_READY_URL", std::move(u)),
        ready("ZARNU_UPDATER_READY_TIMEOUT", std::move(r)),
        ttl("ZARNU_UPDATER_RELEASES_TTL", std::move(t)) {}
};

TEST(ConfigFromEnv, ReadsTheVariablesOrTheirDefaults) {
  {
    Env env(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto c = ConfigFromEnv("/srv/marker");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Socket, "/run/zarnu-updater/updater.sock");
    EXPECT_EQ(c->InstallDir, "/srv/marker");
    EXPECT_EQ(c->ReadyURL, "");
    // Two minutes is written out instead of naming kDefaultReadyTimeout, so a change of that
    // constant shows up here.
    EXPECT_EQ(c->ReadyTimeout, 2min);
    EXPECT_EQ(c->ReleasesTTL, 5min);
  }
  {
    // Empty counts as unset.
    Env env("", "", "", "", "");
    auto c = ConfigFromEnv("/srv/marker");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Socket, "/run/zarnu-updater/updater.sock");
    EXPECT_EQ(c->InstallDir, "/srv/marker");
    EXPECT_EQ(c->ReadyTimeout, 2min);
  }
  {
    // Strings stand as they are, untrimmed.
    Env env(" /tmp/u.sock", "/srv/zarnu ", "http://app:3000/api/readyz", "1h30m", "90s");
    auto c = ConfigFromEnv("/srv/marker");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Socket, " /tmp/u.sock");
    EXPECT_EQ(c->InstallDir, "/srv/zarnu ");
    EXPECT_EQ(c->ReadyURL, "http://app:3000/api/readyz");
    // 1h30m is 60 + 30 = 90 minutes; chrono compares the lengths whatever unit each side counts
    // in.
    EXPECT_EQ(c->ReadyTimeout, 90min);
    EXPECT_EQ(c->ReleasesTTL, 90s);
  }
}

TEST(ConfigFromEnv, RefusesDurationsThatAreNotPositive) {
  struct Case {
    std::optional<std::string> ready, ttl;
    std::string want;
  };
  // "5" is refused for want of a unit. The last value holds a real tab, which the message must
  // show as the two characters \t.
  const Case cases[] = {
      {"0", std::nullopt,
       "ZARNU_UPDATER_READY_TIMEOUT=\"0\" is not a positive duration such as 5m"},
      {"-5m", std::nullopt,
       "ZARNU_UPDATER_READY_TIMEOUT=\"-5m\" is not a positive duration such as 5m"},
      {"soon", std::nullopt,
       "ZARNU_UPDATER_READY_TIMEOUT=\"soon\" is not a positive duration such as 5m"},
      {"5", std::nullopt,
       "ZARNU_UPDATER_READY_TIMEOUT=\"5\" is not a positive duration such as 5m"},
      {std::nullopt, "0s",
       "ZARNU_UPDATER_RELEASES_TTL=\"0s\" is not a positive duration such as 5m"},
      // Only the ready time-out is named when both are wrong.
      {"x\ty", "never",
       "ZARNU_UPDATER_READY_TIMEOUT=\"x\\ty\" is not a positive duration such as 5m"},
  };
  for (const auto& c : cases) {
    Env env(std::nullopt, "/srv/zarnu", std::nullopt, c.ready, c.ttl);
    auto got = ConfigFromEnv("");
    // An assertion, not an expectation: error() below may be read only when there is no value.
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ConfigFromEnv, TheRepairIntervalIsHalfAMinuteUnlessSet) {
  // Clears the ready time-out and the releases lifetime for the whole test, because both are read
  // before the repair interval and a bad value there would be reported instead.
  Env env(std::nullopt, "/srv/zarnu", std::nullopt, std::nullopt, std::nullopt);
  {
    testutil::ScopedEnv repair("ZARNU_UPDATER_REPAIR_INTERVAL", std::nullopt);
    auto c = ConfigFromEnv("");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->RepairInterval, 30s);
  }
  {
    testutil::ScopedEnv repair("ZARNU_UPDATER_REPAIR_INTERVAL", "2s");
    auto c = ConfigFromEnv("");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->RepairInterval, 2s);
  }
  {
    testutil::ScopedEnv repair("ZARNU_UPDATER_REPAIR_INTERVAL", "0");
    auto c = ConfigFromEnv("");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "ZARNU_UPDATER_REPAIR_INTERVAL=\"0\" is not a positive duration such as 5m");
  }
}

}  // namespace
}  // namespace zarnu::updater
