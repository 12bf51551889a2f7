/*
 * Checks the fixed key table by its size, its distinctness and a few sampled positions, then exact
 * look-ups of single keys, then the filtering of a whole list.
 */
#include "internal/components/keys.h"

#include <gtest/gtest.h>

#include <set>

namespace zarnu::components {
namespace {

TEST(InstanceKeys, AreTheDashboardSettingsInTheirOrder) {
  // The set drops repeats, so a size of 78 from an array of 78 shows that no key is listed twice.
  std::set<std::string_view> distinct(instanceKeys.begin(), instanceKeys.end());
  EXPECT_EQ(distinct.size(), 78u);
  EXPECT_EQ(instanceKeys.front(), "ZARNU_LLM_DRIVER");
  EXPECT_EQ(instanceKeys[21], "BACKEND_URL");
  EXPECT_EQ(instanceKeys[49], "ZARNU_WORKFLOW_RUNNER_DRIVER");
  EXPECT_EQ(instanceKeys.back(), "ZARNU_SFTP_SERVERS");
  for (auto key : {"ZARNU_S3_SERVERS", "ZARNU_CLOUDFLARE_SERVERS", "ZARNU_RESEND_SERVERS",
                   "ZARNU_SES_SERVERS", "ZARNU_WORKFLOW_REDIS_URL"}) {
    EXPECT_TRUE(IsInstanceKey(key)) << key;
  }
}

TEST(InstanceKeys, MatchExactly) {
  EXPECT_TRUE(IsInstanceKey("SMTP_HOST"));
  EXPECT_FALSE(IsInstanceKey("smtp_host"));
  EXPECT_FALSE(IsInstanceKey("SMTP_HOST "));
  EXPECT_FALSE(IsInstanceKey(""));
  // The database settings are the tool's, not the dashboard's.
  EXPECT_FALSE(IsInstanceKey("DATABASE_URL"));
  EXPECT_FALSE(IsInstanceKey("SQLD_AUTH_JWT_KEY"));
}

TEST(InstanceKeys, OfAListKeepFirstPlacesOnce) {
  // Of the four inputs DATABASE_URL is no instance key and the second SMTP_HOST is a repeat, which
  // leaves two in input order.
  EXPECT_EQ(InstanceKeysOf({"SMTP_HOST", "DATABASE_URL", "MAIL_FROM", "SMTP_HOST"}),
            (std::vector<std::string>{"SMTP_HOST", "MAIL_FROM"}));
  EXPECT_TRUE(InstanceKeysOf({}).empty());
  EXPECT_TRUE(InstanceKeysOf({"DATABASE_URL", "A"}).empty());
}

}  // namespace
}  // namespace zarnu::components
