// add gateway-ses --remote and remove gateway-ses --remote, run as the binary away from a server
// against moto behind the SES fixture, the real sqld and a local release site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/zarnu/printed_testing.h"
#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/ses_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ZarnuRun;

// The tests judge a run by its output, by the receipt rules and identities the SES fixture holds,
// and by the AWS calls it made. SetUp starts moto, puts the fixture in front of it and publishes
// release 1.2.0; run() points the binary at the fixture and checks that its temporary folder ends
// up empty. Two tests take a gateway through repeated adds, and the others make a run fail to show
// how far it got. Where earlier calls are already in the list, its length is noted first and only
// the later ones are compared.
class RemoteSES : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    ZARNU_MOTO_OR_SKIP(moto);
    // The macro declares moto in this function and may leave it with a skip, so the server is
    // moved into a member to outlive SetUp.
    moto_ = std::move(moto);
    aws_ = std::make_unique<testutil::SESFixture>(moto_->URL());
    aws_->VerifyAfter(1);
    site_.SetLatest("gateway-ses", "1.2.0");
    site_.Publish("gateway-ses", "1.2.0", "gateway-ses.zip",
                  testutil::MakeZip({{"index.mjs", "export const handler = async () => ({});"}}));
    site_.PublishSource("gateway-ses", "1.2.0", "apps/gateway-ses/schema.sql",
                        "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY);");
  }
  void TearDown() override {
    // Still null when SetUp skipped before creating it, and TearDown runs then too.
    if (aws_) {
      EXPECT_THAT(aws_->Problems(), IsEmpty());
    }
    EXPECT_THAT(site_.Problems(), IsEmpty());
  }

  // add gateway-ses --remote of domain in eu-west-1 with the database at url.
  static std::vector<std::string> addArgs(const std::string& domain, const std::string& url) {
    return {"add",      "gateway-ses", "--remote",       "--domain", domain,
            "--region", "eu-west-1",   "--database-url", url};
  }

  ZarnuRun run(const std::vector<std::string>& args) {
    // TMPDIR is the test's own folder, so temporary files of the binary land where they can be
    // checked. The two AWS files are only named, not created: the SDK finds no local profile and
    // the folder stays empty.
    ZarnuRun r = testutil::RunZarnu(
        {.args = args,
         .env = {"AWS_ENDPOINT_URL=" + aws_->URL(), "AWS_ACCESS_KEY_ID=testing",
                 "AWS_SECRET_ACCESS_KEY=testing", "AWS_EC2_METADATA_DISABLED=true",
                 "AWS_CONFIG_FILE=" + (tmp_.path() / "no").string(),
                 "AWS_SHARED_CREDENTIALS_FILE=" + (tmp_.path() / "no").string(),
                 "AWS_PROFILE=", "CLOUDFLARE_API_TOKEN=", "TMPDIR=" + tmp_.path().string()}});
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a temporary folder was left behind";
    return r;
  }

  // Declared before aws_, which was given its URL: members are destroyed in reverse order, so the
  // fixture goes first and moto after it.
  std::unique_ptr<testutil::MotoServer> moto_;
  std::unique_ptr<testutil::SESFixture> aws_;
  testutil::ReleaseFixture site_;
  testutil::TempDir tmp_;
};

TEST_F(RemoteSES, AddDeploysTwiceAndRemoveTakesItAway) {
  ZARNU_SQLD_OR_SKIP(db);
  ASSERT_TRUE(db->CreateNamespace("127"));
  const auto add = addArgs("acme.test", db->URL());
  ZarnuRun first = run(add);
  ASSERT_EQ(first.exitStatus, 0) << first.err << first.out;
  auto lines = base::Split(first.out, "\n");
  // The token is on the line below this heading, indented by two spaces, hence at + 1 and
  // TrimSpace. It is new in each run, so the expected output further down is built from it.
  auto at = std::find(lines.begin(), lines.end(),
                      "The gateway's admin token (API_TOKEN), shown once; zarnu gateway token "
                      "needs it:");
  ASSERT_NE(at, lines.end()) << first.out;
  std::string token = std::string(base::TrimSpace(*(at + 1)));
  EXPECT_EQ(token.size(), 64u);
  std::string endpoint;
  for (const auto& l : lines) {
    if (l.find("Function URL ") != std::string::npos) {
      // 13 is the length of "Function URL " with its last space; the rest of the line is the
      // address. If no line has it, endpoint stays empty and the ASSERT below stops the test.
      endpoint = l.substr(l.find("Function URL ") + 13);
    }
  }
  ASSERT_THAT(endpoint, HasSubstr(".lambda-url.eu-west-1."));
  const std::string entry = R"({"domain":"acme.test","endpoint":")" + endpoint +
                            R"(","id":"zarnu-ses-acme-test","name":"acme.test"})";
  // The whole output is compared, so the order of the steps is pinned as well. The DNS records
  // come before the wait, since SES can verify the domain only once they exist, and the token and
  // the entry come last, after the receipt rule is in place.
  EXPECT_EQ(
      first.out,
      done("AWS account 123456789012, eu-west-1") + done("Database schema") +
          "Add these DNS records at your DNS provider:\n"
          "  MX    acme.test → 10 inbound-smtp.eu-west-1.amazonaws.com\n"
          "  CNAME dkim1acme-test._domainkey.acme.test → dkim1acme-test.dkim.amazonses.com\n"
          "  CNAME dkim2acme-test._domainkey.acme.test → dkim2acme-test.dkim.amazonses.com\n"
          "  CNAME dkim3acme-test._domainkey.acme.test → dkim3acme-test.dkim.amazonses.com\n"
          "Waiting for SES to verify acme.test (up to 10 minutes)…\n" +
          done("SES verified acme.test") +
          "\x1b[33m! \x1b[0mSES in eu-west-1 is in the sandbox: it sends only to verified "
          "addresses, at most 200 messages per 24 hours and 1 per second.\n" +
          done("S3 bucket zarnu-ses-acme-test") + done("IAM role zarnu-ses-acme-test") +
          done("Lambda function zarnu-ses-acme-test (1.2.0)") + done("Function URL " + endpoint) +
          done("Created and activated the rule set zarnu") +
          done("Receipt rule zarnu-ses-acme-test in zarnu") +
          "\nThe gateway's admin token (API_TOKEN), shown once; zarnu gateway token needs it:\n"
          "  " +
          token +
          "\n\nAdd this server under Dashboard → System, or store it with zarnu config set "
          "--env-file:\n  " +
          entry + "\n  ZARNU_SES_SERVERS=[" + entry + "]\n");
  EXPECT_EQ(aws_->Rules("zarnu"), std::vector<std::string>{"zarnu-ses-acme-test"});

  ZarnuRun second = run(add);
  ASSERT_EQ(second.exitStatus, 0) << second.err << second.out;
  // Unlike add on a server, which keeps the token in its env file, a repeated --remote add comes
  // with a new one. The receipt rule is not doubled: the set still holds exactly one.
  EXPECT_EQ(second.out.find(token), std::string::npos) << "the admin token was not made anew";
  EXPECT_THAT(second.out, HasSubstr(done("Receipt rule zarnu-ses-acme-test in zarnu")));
  EXPECT_EQ(aws_->Rules("zarnu"), std::vector<std::string>{"zarnu-ses-acme-test"});

  ZarnuRun removed = run({"remove", "gateway-ses", "--remote", "--domain", "Acme.Test.", "--region",
                          "eu-west-1", "--purge"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  // The receipt rule goes first, so SES stops handing mail to the function and the bucket before
  // they are deleted.
  EXPECT_EQ(removed.out,
            done("Deleted the receipt rule zarnu-ses-acme-test from zarnu") +
                done("Deleted the function zarnu-ses-acme-test") +
                done("Deleted the queue and the role") +
                done("Deleted the bucket zarnu-ses-acme-test") +
                "Remove the server zarnu-ses-acme-test from Dashboard → System, or drop it from "
                "ZARNU_SES_SERVERS.\n");
  EXPECT_THAT(aws_->Rules("zarnu"), IsEmpty());
}

TEST_F(RemoteSES, ANewActiveRuleSetTakesTheRuleAndThePermission) {
  ZARNU_SQLD_OR_SKIP(db);
  ASSERT_TRUE(db->CreateNamespace("127"));
  const auto add = addArgs("acme.test", db->URL());
  ZarnuRun first = run(add);
  ASSERT_EQ(first.exitStatus, 0) << first.err << first.out;
  ASSERT_EQ(aws_->Rules("zarnu"), std::vector<std::string>{"zarnu-ses-acme-test"});

  // SES applies only the active rule set, so once corp is active the rule in zarnu receives no
  // mail. The next add has to move it, and must leave corp's own spam-filter in place and ahead of
  // it.
  aws_->AddRuleSet("corp", {"spam-filter"});
  aws_->SetActiveRuleSet("corp");
  ZarnuRun second = run(add);
  ASSERT_EQ(second.exitStatus, 0) << second.err << second.out;
  // The rule is put into corp before the old one is taken out of zarnu, so a run that stops
  // between the two still leaves a rule in the active set.
  EXPECT_THAT(second.out,
              HasSubstr(done("Receipt rule zarnu-ses-acme-test in corp") +
                        done("Deleted the receipt rule zarnu-ses-acme-test from zarnu")));
  EXPECT_EQ(aws_->Rules("corp"), (std::vector<std::string>{"spam-filter", "zarnu-ses-acme-test"}));
  EXPECT_THAT(aws_->Rules("zarnu"), IsEmpty());
  std::vector<std::string> sources;
  for (const auto& body : aws_->Statements("zarnu-ses-acme-test")) {
    auto st = nlohmann::json::parse(body);
    // The permission lets SES call the function only for the rule named in SourceArn. A single
    // entry naming corp shows that the old permission was replaced, not kept beside the new one.
    if (st["StatementId"] == "ses-receipt") sources.push_back(st["SourceArn"]);
  }
  EXPECT_EQ(sources, std::vector<std::string>{"arn:aws:ses:eu-west-1:123456789012:receipt-rule-set/"
                                              "corp:receipt-rule/zarnu-ses-acme-test"});
}

TEST_F(RemoteSES, ADomainWhoseSlugAnotherDomainHoldsIsRefusedBeforeAnyChange) {
  ZARNU_SQLD_OR_SKIP(db);
  ASSERT_TRUE(db->CreateNamespace("127"));
  // Names are built from the domain with dots turned into hyphens: mail-acme.test and
  // mail.acme-test both give zarnu-ses-mail-acme-test, so the second gateway would take over the
  // first one's resources.
  ZarnuRun installed = run(addArgs("mail-acme.test", db->URL()));
  ASSERT_EQ(installed.exitStatus, 0) << installed.err << installed.out;

  size_t before = aws_->Calls().size();
  ZarnuRun r = run(addArgs("mail.acme-test", db->URL()));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(r.err),
            "mail.acme-test and mail-acme.test would share the name zarnu-ses-mail-acme-test; "
            "remove the gateway of mail-acme.test first.");
  auto calls = aws_->Calls();
  // Two reads and no write. The lookup of the function under the shared name is the step that can
  // tell the run which domain already holds it.
  EXPECT_EQ(
      std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
      (std::vector<std::string>{"sts POST / GetCallerIdentity",
                                "lambda GET /2015-03-31/functions/zarnu-ses-mail-acme-test"}));
  EXPECT_EQ(aws_->Identities(), std::vector<std::string>{"mail-acme.test"});
}

TEST_F(RemoteSES, AReleaseFileThatFailsItsSumIsRefusedBeforeAnyAWSWrite) {
  site_.PublishSource("gateway-ses", "1.2.0", "apps/gateway-ses/schema.sql",
                      "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY);",
                      testutil::ReleaseFixture::Listed::Yes);
  const std::string base = site_.server().URL("");
  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"the zip", "/releases/gateway-ses/v1.2.0/gateway-ses.zip",
       base + "/releases/gateway-ses/v1.2.0/gateway-ses.zip does not match its SHA256SUMS entry."},
      {"the schema at the tag", "/raw/gateway-ses-v1.2.0/apps/gateway-ses/schema.sql",
       base + "/raw/gateway-ses-v1.2.0/apps/gateway-ses/schema.sql does not match its SHA256SUMS "
              "entry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The served file changes while its entry in SHA256SUMS stays, so the two no longer agree. SQL
    // text will do for the zip as well, because the sum has to fail before the content matters.
    site_.Tamper(c.path, "CREATE TABLE IF NOT EXISTS tokens (a);\nCREATE TABLE stolen (b);");
    size_t before = aws_->Calls().size();
    // The database is never reached: nothing listens there.
    ZarnuRun r = run(addArgs("acme.test", "http://127.0.0.1:9"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), c.error);
    auto calls = aws_->Calls();
    // Both cases stop after the same two reads, so the files are checked before a bucket, role or
    // function is made.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              (std::vector<std::string>{"sts POST / GetCallerIdentity",
                                        "lambda GET /2015-03-31/functions/zarnu-ses-acme-test"}));
    // Both files are put back after each case; otherwise the zip changed in the first would still
    // be wrong in the second, which is about the schema alone.
    site_.Publish("gateway-ses", "1.2.0", "gateway-ses.zip",
                  testutil::MakeZip({{"index.mjs", "export const handler = async () => ({});"}}));
    site_.PublishSource("gateway-ses", "1.2.0", "apps/gateway-ses/schema.sql",
                        "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY);",
                        testutil::ReleaseFixture::Listed::Yes);
  }
  EXPECT_THAT(aws_->Identities(), IsEmpty());
}

TEST_F(RemoteSES, AnswersWithoutWhatTheGatewayIsBuiltFromPrintNoEntry) {
  ZARNU_SQLD_OR_SKIP(db);
  ASSERT_TRUE(db->CreateNamespace("127"));
  // A well-formed answer that lacks the Account element. The account number still appears inside
  // the Arn, but the run is expected to fail and not to take it from there.
  const std::string noAccount =
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/t</Arn><UserId>AIDA</UserId>"
      "</GetCallerIdentityResult><ResponseMetadata><RequestId>r1</RequestId></ResponseMetadata>"
      "</GetCallerIdentityResponse>";
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string error;
    std::vector<std::string> calls;  // when given: every AWS call of the run
  } cases[] = {
      {"a schema the release's sums do not list",
       [this] { site_.Unlist("gateway-ses", "1.2.0", "schema.sql"); },
       "SHA256SUMS lists no schema.sql.",
       {"sts POST / GetCallerIdentity", "lambda GET /2015-03-31/functions/zarnu-ses-acme-test"}},
      // Every policy of the gateway would name no account.
      {"STS naming no account",
       [&] {
         aws_->Answer(
             "sts POST / GetCallerIdentity",
             testutil::HTTPFixture::Response{
                 .status = 200, .headers = {{"Content-Type", "text/xml"}}, .body = noAccount});
       },
       "Checking the AWS credentials (AWS_PROFILE, AWS_ACCESS_KEY_ID, …): STS named no account.",
       {"sts POST / GetCallerIdentity"}},
      // Printed and recorded, the entry would send the app to no address.
      {"Lambda naming no function URL",
       [this] {
         // By this call the run has already made other parts of the gateway, so the case leaves a
         // half-built one behind. It stands last in the table, and the run after the loop
         // completes it.
         aws_->Answer("lambda POST /2021-10-31/functions/zarnu-ses-acme-test/url",
                      testutil::HTTPFixture::Response::JSON(201, R"({"AuthType":"NONE"})"));
       },
       "Reading the function URL of zarnu-ses-acme-test: Lambda named no FunctionUrl; run the "
       "same command again to finish it.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    size_t before = aws_->Calls().size();
    ZarnuRun r = run(addArgs("acme.test", db->URL()));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), c.error);
    // Progress lines may already be printed when the run fails; the entry must not be among them,
    // since a user would copy it as it stands.
    EXPECT_EQ(r.out.find("ZARNU_SES_SERVERS"), std::string::npos) << r.out;
    if (!c.calls.empty()) {
      auto calls = aws_->Calls();
      EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                c.calls);
    }
    // Lists the schema again after the first case; without it the later runs would stop at the
    // missing sum and not reach their own error.
    site_.PublishSource("gateway-ses", "1.2.0", "apps/gateway-ses/schema.sql",
                        "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY);");
  }
  // The run that stopped half way is finished by the next.
  ZarnuRun again = run(addArgs("acme.test", db->URL()));
  ASSERT_EQ(again.exitStatus, 0) << again.err << again.out;
  EXPECT_THAT(again.out, HasSubstr("ZARNU_SES_SERVERS=[{"));
  EXPECT_EQ(aws_->Rules("zarnu"), std::vector<std::string>{"zarnu-ses-acme-test"});
}

TEST_F(RemoteSES, FailuresComeBeforeAnyAWSRequest) {
  std::string regions =
      "us-east-1, us-east-2, us-west-1, us-west-2, ca-central-1, eu-central-1, eu-west-1, "
      "eu-west-2, eu-west-3, eu-south-1, eu-north-1, ap-south-1, ap-southeast-1, "
      "ap-southeast-2, ap-southeast-3, ap-northeast-1, ap-northeast-2, ap-northeast-3, "
      "af-south-1, il-central-1, me-south-1, sa-east-1";
  // Arguments are checked in the order domain, region, database URL: the first case lacks all
  // three and is told only of the domain. The later add cases supply what is checked before, so
  // each reaches its own message.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"no domain", {"add", "gateway-ses", "--remote"}, "Pass --domain example.com."},
      {"no region",
       {"add", "gateway-ses", "--remote", "--domain", "acme.test", "--database-url", "ws://d"},
       "Pass --region, one of " + regions + "."},
      {"no database URL",
       {"add", "gateway-ses", "--remote", "--domain", "acme.test", "--region", "eu-west-1",
        "--database-token", "t"},
       "Pass --database-url and --database-token: a libSQL database Lambda can reach over the "
       "internet, such as Turso."},
      {"remove without a region",
       {"remove", "gateway-ses", "--remote", "--domain", "acme.test"},
       "Pass --region, the gateway's region."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnuRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), c.error);
  }
  // Covers all the runs at once: not even the STS call with which the refused runs of the other
  // tests begin may have been made.
  EXPECT_THAT(aws_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
