// add gateway-ses and remove gateway-ses on the server of a seeded install on the test Docker
// Engine, against moto behind the SES fixture and the real sqld.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/ses_fixture.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// A single test adds a gateway twice with the same arguments and then removes it, with one AWS
// environment for the three runs. The first add must leave a state record, a ZARNU_SES_SERVERS
// entry, an env file with the admin token and, on the AWS side, a receipt rule. The second must
// neither double them nor change the entry or the token, and remove must clear them all. The
// install is applied before the first add.
class SESChange : public testutil::InstallTest {};

TEST_F(SESChange, AddTwiceKeepsOneRecordAndItsTokenRemoveDropsAll) {
  ZARNU_MOTO_OR_SKIP(moto);
  ZARNU_SQLD_OR_SKIP(db);
  ASSERT_TRUE(db->CreateNamespace("127"));
  testutil::SESFixture aws(moto->URL());
  testutil::ReleaseFixture site;
  site.SetLatest("gateway-ses", "1.2.0");
  site.Publish("gateway-ses", "1.2.0", "gateway-ses.zip",
               testutil::MakeZip({{"index.mjs", "export const handler = async () => ({});"}}));
  site.PublishSource("gateway-ses", "1.2.0", "apps/gateway-ses/schema.sql",
                     "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY);");
  Seed(nullptr, "ZARNU_OWNER_EMAIL=owner@acme.test\n");
  ASSERT_EQ(Run({"apply", "--yes"}).exitStatus, 0);
  // The AWS SDK is sent to the fixture with test credentials. Turning off the metadata service and
  // naming config files that do not exist keep the machine's own AWS profiles and roles out of the
  // test.
  const std::vector<std::string> env = {
      "AWS_ENDPOINT_URL=" + aws.URL(), "AWS_ACCESS_KEY_ID=testing",
      "AWS_SECRET_ACCESS_KEY=testing", "AWS_EC2_METADATA_DISABLED=true",
      "AWS_CONFIG_FILE=/nonexistent",  "AWS_SHARED_CREDENTIALS_FILE=/nonexistent",
      "CLOUDFLARE_API_TOKEN="};
  const std::vector<std::string> add = {"add",      "gateway-ses", "--domain",       "Acme.Test.",
                                        "--region", "eu-west-1",   "--database-url", db->URL(),
                                        "--yes"};
  const fs::path envFile = dir_ / "env" / "gateway-ses-acme-test.env";

  auto first = Run(add, env);
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  auto st = LoadState();
  ASSERT_EQ(st.Components.GatewaySES.size(), 1u);
  // The endpoint is not known in advance, so the expected entry is built from this copy of the
  // record, which also serves after the second add.
  const auto rec = st.Components.GatewaySES.at("acme.test");
  EXPECT_EQ(rec.Region, "eu-west-1");
  EXPECT_EQ(rec.RuleSet, "zarnu");
  EXPECT_EQ(rec.Version, "1.2.0");
  const std::string entry = R"([{"domain":"acme.test","endpoint":")" + rec.Endpoint +
                            R"(","id":"zarnu-ses-acme-test","name":"acme.test"}])";
  EXPECT_EQ(Env().Value("ZARNU_SES_SERVERS"), entry);
  auto token = envfile::Read(envFile);
  ASSERT_TRUE(token) << token.error().message();
  std::string admin = token->Value("API_TOKEN");
  EXPECT_EQ(admin.size(), 64u);

  auto again = Run(add, env);
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(LoadState().Components.GatewaySES.size(), 1u);
  EXPECT_EQ(Env().Value("ZARNU_SES_SERVERS"), entry);
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, so a failure does not print the token.
  EXPECT_TRUE(envfile::Read(envFile)->Value("API_TOKEN") == admin) << "the admin token changed";
  EXPECT_EQ(aws.Rules("zarnu"), std::vector<std::string>{"zarnu-ses-acme-test"});

  // No region is given, though the --remote form of remove refuses to run without one; here the
  // install's own record holds eu-west-1.
  auto removed = Run({"remove", "gateway-ses", "--domain", "acme.test", "--yes"}, env);
  ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
  EXPECT_TRUE(LoadState().Components.GatewaySES.empty());
  // A search of the raw text, so even an empty gateway-ses section left in the file would fail.
  EXPECT_EQ(Read("zarnu.json").find("gateway-ses"), std::string::npos);
  EXPECT_FALSE(fs::exists(envFile));
  EXPECT_FALSE(Env().Get("ZARNU_SES_SERVERS"));
  EXPECT_THAT(aws.Rules("zarnu"), IsEmpty());
  EXPECT_THAT(aws.Problems(), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
