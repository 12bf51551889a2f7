// The SES gateway's account side and its deploy and removal, against moto behind the SES fixture
// (which plays SES version 2, classic SES's receipt rules and Lambda's states), on a fake clock.
#include "internal/ses/ses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/aws/aws.h"
#include "internal/base/text.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/ses_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::ses {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using Json = nlohmann::json;
using testutil::ScopedEnv;

// The name expected for the domain acme.test. Bucket, role, function and receipt rule all carry
// it, and the queue adds "-failed".
constexpr const char* kName = "zarnu-ses-acme-test";
// The order counts: the text is compared with Regions() joined by commas, and Client::New quotes
// it whole when it refuses a region.
const std::string kAllRegions =
    "us-east-1, us-east-2, us-west-1, us-west-2, ca-central-1, eu-central-1, eu-west-1, "
    "eu-west-2, eu-west-3, eu-south-1, eu-north-1, ap-south-1, ap-southeast-1, ap-southeast-2, "
    "ap-southeast-3, ap-northeast-1, ap-northeast-2, ap-northeast-3, af-south-1, il-central-1, "
    "me-south-1, sa-east-1";

TEST(Names, RegionsPolicyAndResourceNames) {
  EXPECT_EQ(base::Join(Regions(), ", "), kAllRegions);
  // Spaces and the final dot are cut, letters are lowered and the inner dots become dashes, so
  // different spellings of one domain reach the same resources.
  EXPECT_EQ(ResourceName(" Mail.Acme.TEST. "), "zarnu-ses-mail-acme-test");
  // The JSON library sorts object keys, so the text is stable and can be compared exactly: Action
  // comes before Effect although it was given after it.
  EXPECT_EQ(policy(Json::array({{{"Effect", "Allow"}, {"Action", "s3:PutObject"}}})),
            R"({"Statement":[{"Action":"s3:PutObject","Effect":"Allow"}],"Version":"2012-10-17"})");
}

// Keys moto takes and every endpoint at the fixture.
class Account : public ::testing::Test {
 protected:
  // The order matters: the fixture needs moto's address, and the environment must be complete
  // before a test makes its first client. The settings are held in env_ because locals would end
  // with SetUp.
  void SetUp() override {
    ZARNU_MOTO_OR_SKIP(moto);
    moto_ = std::move(moto);
    aws_ = std::make_unique<testutil::SESFixture>(moto_->URL());
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL", aws_->URL()));
    // An endpoint set for one service would win over the general one and send its calls past the
    // fixture. A profile, session token or region from the developer's shell must not leak in
    // either.
    for (const char* v : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SES",
                          "AWS_ENDPOINT_URL_SESV2", "AWS_ENDPOINT_URL_IAM",
                          "AWS_ENDPOINT_URL_LAMBDA", "AWS_ENDPOINT_URL_SQS", "AWS_PROFILE",
                          "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ACCESS_KEY_ID", "testing"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SECRET_ACCESS_KEY", "testing"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_DISABLED", "true"));
    // Neither file exists in the fresh temporary folder, so the developer's own AWS files are not
    // read.
    env_.push_back(std::make_unique<ScopedEnv>("AWS_CONFIG_FILE", (dir_.path() / "no").string()));
    env_.push_back(
        std::make_unique<ScopedEnv>("AWS_SHARED_CREDENTIALS_FILE", (dir_.path() / "no").string()));
    zip_ = testutil::MakeZip({{"index.mjs", "export const handler = async () => ({});"}});
  }
  void TearDown() override {
    // When moto is not to be had, SetUp skips before aws_ is made, but TearDown still runs.
    // Otherwise a problem noted by the fixture fails the test even if its body passed.
    if (aws_) {
      EXPECT_THAT(aws_->Problems(), IsEmpty());
    }
  }

  // The client gets the fake clock, so its waits move clock_ instead of sleeping. Making one costs
  // an STS call, which shows in the fixture's list.
  Client client(const std::string& region = "eu-west-1") {
    auto c = Client::New(ctx_, region, &clock_);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Lines are cleared first, so lines_ tells of the latest run only. The domain is spelled with
  // capitals and a final dot on purpose: the tests expect acme.test in the rule and the
  // environment.
  Result<Deployment> deploy(const Client& c) {
    lines_.clear();
    return c.Deploy(ctx_, [this](std::string_view l) { lines_.emplace_back(l); },
                    {.Domain = "Acme.Test.",
                     .Version = "1.2.0",
                     .Zip = zip_,
                     .DatabaseURL = "libsql://db.example.test",
                     .DatabaseToken = secrets::Secret("db-token"),
                     .APIToken = secrets::Secret("api-token")});
  }

  Result<void> remove(const Client& c, bool purge) {
    lines_.clear();
    return c.Remove(ctx_, "acme.test", purge,
                    [this](std::string_view l) { lines_.emplace_back(l); });
  }

  // A client of moto itself for a service, to look at what a deploy left.
  aws::Client moto(const std::string& service, const std::string& region = "eu-west-1") {
    // It goes straight to moto, so what a test looks up or prepares this way is not counted by
    // calls().
    auto c = aws::Client::New(
        {.Region = region,
         .Credentials = aws::StaticCredentials("testing", secrets::Secret(std::string("testing")))},
        service, moto_->URL());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Counts since the start of the test, not since the last deploy. A prefix also matches longer
  // paths: one ending in /functions takes in /functions/<name>/policy too.
  size_t calls(const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : aws_->Calls()) n += c.starts_with(prefix);
    return n;
  }

  const Context ctx_ = Context::Background();
  // Moves only when waited on, so tests can check elapsed time to the second.
  base::FakeClock clock_;
  testutil::TempDir dir_;
  std::unique_ptr<testutil::MotoServer> moto_;
  // Declared after moto_ and so destroyed before it, since it was built on moto's address.
  std::unique_ptr<testutil::SESFixture> aws_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string zip_;
  std::vector<std::string> lines_;
};

TEST_F(Account, NewRefusesOtherRegionsBeforeAnyRequest) {
  // Names are matched exactly, without lowering them: EU-WEST-1 is refused although eu-west-1 is
  // in the list.
  for (const std::string region : {"EU-WEST-1", "eu-central-2", ""}) {
    SCOPED_TRACE(region);
    auto c = Client::New(ctx_, region, &clock_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              region + " is not an SES receiving region; use one of " + kAllRegions);
  }
  EXPECT_THAT(aws_->Calls(), IsEmpty());
  Client c = client();
  EXPECT_EQ(c.Region, "eu-west-1");
  EXPECT_EQ(c.Account, "123456789012");
  // The one call both proves the credentials and gives the account number, and the refusals above
  // added nothing to the list.
  EXPECT_THAT(aws_->Calls(), ElementsAre("sts POST / GetCallerIdentity"));
}

TEST_F(Account, IdentityIsCreatedOnceWithItsRecordsAndWaitedFor) {
  // Four reads find the identity pending: one in each of the two Identity calls, one in the wait
  // without time and the first of the long wait. The fifth finds it verified.
  aws_->VerifyAfter(4);
  Client c = client();
  auto id = c.Identity(ctx_, "acme.test");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->Verified);
  std::vector<std::string> records;
  for (const auto& r : id->Records) {
    // Priority and TTL are in the text too: only the MX record has a priority, 10, and the TTL
    // stays 0.
    records.push_back(fmt::format("{} {} {} {} {}", r.Type, r.Name, r.Value, r.Priority, r.TTL));
  }
  EXPECT_THAT(records, ElementsAre("MX acme.test inbound-smtp.eu-west-1.amazonaws.com 10 0",
                                   "CNAME dkim1acme-test._domainkey.acme.test "
                                   "dkim1acme-test.dkim.amazonses.com 0 0",
                                   "CNAME dkim2acme-test._domainkey.acme.test "
                                   "dkim2acme-test.dkim.amazonses.com 0 0",
                                   "CNAME dkim3acme-test._domainkey.acme.test "
                                   "dkim3acme-test.dkim.amazonses.com 0 0"));
  // A second call finds the identity there and succeeds, and the list below still holds it once.
  ASSERT_TRUE(c.Identity(ctx_, "acme.test"));
  EXPECT_THAT(aws_->Identities(), ElementsAre("acme.test"));

  // A time-out of zero reads once and does not wait.
  TimePoint start = clock_.Now();
  auto once = c.WaitVerified(ctx_, "acme.test", std::chrono::seconds(15), Duration(0));
  ASSERT_FALSE(once) << base::Join(aws_->Calls(), "\n");
  EXPECT_EQ(once.error().message(), "acme.test is pending");
  EXPECT_EQ(clock_.Now(), start);
  // The fifth read finds it verified, 15 seconds later.
  auto waited =
      c.WaitVerified(ctx_, "acme.test", std::chrono::seconds(15), std::chrono::minutes(10));
  ASSERT_TRUE(waited) << waited.error().message();
  // One pause of 15 seconds and no more: the wait reads first, pauses only after a pending answer
  // and ends well before its ten minutes.
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(15));
}

TEST_F(Account, ProductionAccessAndItsRequest) {
  Client c = client();
  auto on = c.ProductionAccess(ctx_);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_FALSE(*on);
  // Without a contact address the request must leave that field out. The comparison of the whole
  // JSON below would fail on any extra field.
  ASSERT_TRUE(c.RequestProductionAccess(ctx_, "https://acme.test", ""));
  ASSERT_TRUE(c.RequestProductionAccess(ctx_, "https://app.acme.test", "owner@acme.test"));
  auto details = aws_->AccountDetails();
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(Json::parse(details[0]),
            Json::parse(R"({"ContactLanguage":"EN","MailType":"TRANSACTIONAL",
      "ProductionAccessEnabled":true,"WebsiteURL":"https://acme.test",
      "UseCaseDescription":"Person-to-person email for the users of a self-hosted Zarnu Suite mail server: each user sends from their own address on this domain."})"));
  // The single address is sent as a list of one.
  EXPECT_EQ(Json::parse(details[1])["AdditionalContactEmailAddresses"],
            Json::array({"owner@acme.test"}));
}

TEST_F(Account, DeployWithoutAnActiveSetCreatesZarnuAndASecondDeployReplacesTheRule) {
  // The new function answers Pending twice before it is ready, which makes the first deploy wait.
  // The update state below is for the second deploy, which changes the function instead of
  // creating it.
  aws_->SetCreationStates({"Pending", "Pending"});
  aws_->SetUpdateStates({"InProgress"});
  Client c = client();
  // Having no active rule set is a normal answer, not an error; Deploy takes it as the sign to
  // create and activate its own.
  auto rules = c.activeRuleSet(ctx_);
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(rules->Name, "");
  EXPECT_THAT(rules->Rules, IsEmpty());

  TimePoint start = clock_.Now();
  auto d = deploy(c);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(2)) << "two Pending answers, a second each";
  EXPECT_EQ(d->RuleSet, "zarnu");
  EXPECT_THAT(d->Endpoint, HasSubstr(".lambda-url.eu-west-1."));
  // Lambda's function URLs end in a slash, so Deploy has to cut it off; the progress line shows
  // the same shortened address.
  EXPECT_FALSE(d->Endpoint.ends_with("/"));
  // The order follows the needs of each step: the function runs under the role, and the rule names
  // both the bucket and the function.
  EXPECT_THAT(lines_,
              ElementsAre(std::string("S3 bucket ") + kName, std::string("IAM role ") + kName,
                          std::string("Lambda function ") + kName + " (1.2.0)",
                          "Function URL " + d->Endpoint, "Created and activated the rule set zarnu",
                          std::string("Receipt rule ") + kName + " in zarnu"));
  EXPECT_EQ(aws_->ActiveRuleSet(), "zarnu");
  // The fixture keeps the rule as the flat form fields of the request. SES runs actions in their
  // order, so the mail is in the bucket before the function is called.
  auto rule = aws_->Rule("zarnu", kName);
  ASSERT_TRUE(rule);
  EXPECT_THAT(*rule, Contains(Pair("Rule.Recipients.member.1", "acme.test")));
  EXPECT_THAT(*rule, Contains(Pair("Rule.TlsPolicy", "Optional")));
  EXPECT_THAT(*rule, Contains(Pair("Rule.Actions.member.1.S3Action.BucketName", kName)));
  EXPECT_THAT(*rule, Contains(Pair(
                         "Rule.Actions.member.2.LambdaAction.FunctionArn",
                         std::string("arn:aws:lambda:eu-west-1:123456789012:function:") + kName)));
  // A deploy posts several permissions to this path, and Last sees the newest, so the one for SES
  // has to be added last. It is bound to one rule in one rule set.
  auto receipt =
      Json::parse(aws_->Last("lambda POST /2015-03-31/functions/zarnu-ses-acme-test/policy").body);
  EXPECT_EQ(receipt["StatementId"], "ses-receipt");
  EXPECT_EQ(receipt["SourceArn"],
            std::string("arn:aws:ses:eu-west-1:123456789012:receipt-rule-set/zarnu:receipt-rule/") +
                kName);
  // The bucket was made in the region, with SES's policy.
  EXPECT_THAT(aws_->Last("s3 PUT /zarnu-ses-acme-test").body,
              HasSubstr("<LocationConstraint>eu-west-1</LocationConstraint>"));
  auto pol = moto("s3").REST(
      ctx_, {.Operation = "GetBucketPolicy", .Bucket = kName, .Query = {{"policy", ""}}});
  ASSERT_TRUE(pol) << pol.error().message();
  // The bucket's policy leaves the rule set open with a star, so it still holds when another set
  // becomes active. The function's permission names the set and has to be changed then.
  EXPECT_THAT(pol->Body, HasSubstr(std::string("receipt-rule-set/*:receipt-rule/") + kName));
  // The function has its environment.
  auto fn = moto("lambda").JSON(
      ctx_, {.Operation = "GetFunction", .Path = std::string("/2015-03-31/functions/") + kName});
  ASSERT_TRUE(fn) << fn.error().message();
  // The whole object is compared, so a missing variable and an additional one both fail.
  EXPECT_EQ((*fn)["Configuration"]["Environment"]["Variables"],
            Json::parse(R"({"API_TOKEN":"api-token","DATABASE_AUTH_TOKEN":"db-token",
              "DATABASE_URL":"libsql://db.example.test","MAIL_BUCKET":"zarnu-ses-acme-test",
              "MAIL_DOMAIN":"acme.test"})"));

  // Again: everything exists, the code and settings are updated and the rule replaced.
  auto again = deploy(c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Endpoint, d->Endpoint);
  EXPECT_THAT(lines_, Not(Contains("Created and activated the rule set zarnu")));
  EXPECT_EQ(aws_->Rules("zarnu"), std::vector<std::string>{kName});
  // These counts cover both deploys: the first creates the rule and the function, so the single
  // update of each comes from the second.
  EXPECT_EQ(calls("ses POST / UpdateReceiptRule"), 1u);
  EXPECT_EQ(calls("lambda PUT /2015-03-31/functions/zarnu-ses-acme-test/code"), 1u);
  EXPECT_EQ(calls("lambda PUT /2015-03-31/functions/zarnu-ses-acme-test/configuration"), 1u);
}

TEST_F(Account, AfterTheActiveSetChangedTheRuleAndThePermissionMoveThere) {
  Client c = client();
  ASSERT_TRUE(deploy(c));
  // The first deploy left its rule in zarnu. Another set now takes over, as when an operator
  // switches sets between two deploys.
  aws_->AddRuleSet("corp");
  aws_->SetActiveRuleSet("corp");
  auto d = deploy(c);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->RuleSet, "corp");
  // The new rule is in place before the old one is deleted, so a failure in between leaves a rule
  // too many, not none.
  EXPECT_THAT(
      lines_,
      ElementsAre(std::string("S3 bucket ") + kName, std::string("IAM role ") + kName,
                  std::string("Lambda function ") + kName + " (1.2.0)",
                  "Function URL " + d->Endpoint, std::string("Receipt rule ") + kName + " in corp",
                  std::string("Deleted the receipt rule ") + kName + " from zarnu"));
  EXPECT_EQ(aws_->Rules("corp"), std::vector<std::string>{kName});
  EXPECT_THAT(aws_->Rules("zarnu"), IsEmpty());
  // What Lambda itself holds: one statement for SES, naming the set the rule lives in now.
  auto got = moto("lambda").JSON(
      ctx_, {.Operation = "GetPolicy",
             .Path = std::string("/2015-03-31/functions/") + kName + "/policy"});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> sources;
  // Lambda returns the policy as a JSON text inside the JSON answer, so it is parsed a second
  // time.
  Json policy = Json::parse((*got)["Policy"].get<std::string>());
  for (const auto& st : policy["Statement"]) {
    // Every statement with this ID is collected, so one for the old set left beside the new would
    // make the list too long.
    if (st["Sid"] == "ses-receipt") sources.push_back(st["Condition"]["ArnLike"]["AWS:SourceArn"]);
  }
  EXPECT_EQ(sources, std::vector<std::string>{
                         "arn:aws:ses:eu-west-1:123456789012:receipt-rule-set/corp:receipt-rule/" +
                         std::string(kName)});

  // Once more in the same set: the statement stands and nothing else moves.
  auto again = deploy(c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(lines_.back(), std::string("Receipt rule ") + kName + " in corp");
  // One deletion over three deploys: only the second had to replace the statement. The final slash
  // in the prefix limits the count to paths that name a statement.
  EXPECT_EQ(calls("lambda DELETE /2015-03-31/functions/zarnu-ses-acme-test/policy/"), 1u);
}

TEST_F(Account, DeployIntoAnotherActiveSetAndInUsEast1) {
  // The active set already holds a foreign rule. Deploy must keep it and put its own behind it,
  // without creating a set.
  aws_->AddRuleSet("main", {"spam-filter"});
  aws_->SetActiveRuleSet("main");
  Client c = client("us-east-1");
  auto d = deploy(c);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->RuleSet, "main");
  EXPECT_EQ(aws_->Rules("main"), (std::vector<std::string>{"spam-filter", kName}));
  EXPECT_EQ(calls("ses POST / CreateReceiptRuleSet"), 0u);
  EXPECT_EQ(lines_.back(), std::string("Receipt rule ") + kName + " in main");
  // S3 takes no location constraint for us-east-1, so the bucket is created there with an empty
  // body, unlike in eu-west-1.
  EXPECT_EQ(aws_->Last("s3 PUT /zarnu-ses-acme-test").body, "");
}

TEST_F(Account, FunctionCreationIsRetriedForNinetySeconds) {
  // Two refusals and then success: with a pause of 5 seconds after each, the clock moves by 10.
  aws_->RefuseCreations(2);
  Client c = client();
  TimePoint start = clock_.Now();
  auto d = deploy(c);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(10));
  // Lambda calls are listed without an operation name, so nothing follows the path and this prefix
  // matches none. The next line therefore counts creations and permissions together, 3 + 3.
  EXPECT_EQ(calls("lambda POST /2015-03-31/functions "), 0u);
  EXPECT_EQ(calls("lambda POST /2015-03-31/functions"), 3u + 3u) << "three creations, three "
                                                                    "permissions";

  // With -1 the refusals do not run out. The function is then deleted in moto itself, because a
  // deploy that found it would update it and never try a creation.
  aws_->RefuseCreations(-1);
  auto gone = moto("lambda").JSON(ctx_, {.Operation = "DeleteFunction",
                                         .Method = "DELETE",
                                         .Path = std::string("/2015-03-31/functions/") + kName});
  ASSERT_TRUE(gone) << gone.error().message();
  start = clock_.Now();
  auto refused = deploy(c);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr(std::string("creating the function ") + kName +
                        ": CreateFunction: HTTP 400 InvalidParameterValueException"));
  // The retries go on past 90 seconds, but by no more than one pause of 5.
  EXPECT_GT(clock_.Now() - start, std::chrono::seconds(90));
  EXPECT_LE(clock_.Now() - start, std::chrono::seconds(95));
}

TEST_F(Account, AFailedFunctionEndsTheWait) {
  aws_->SetCreationStates({"Pending", "Failed"});
  Client c = client();
  auto d = deploy(c);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), HasSubstr(std::string("the function ") + kName));
  // The function's line is written only once it is ready, so a function that ends as Failed must
  // not be reported as deployed.
  EXPECT_THAT(lines_, Not(Contains(HasSubstr("Lambda function"))));
}

TEST_F(Account, RemoveOfAGatewayNeverDeployed) {
  Client c = client();
  // What is already gone counts as removed. The function and the queue with the role are reported
  // regardless; lines for a rule or bucket appear only if there was one to delete.
  auto r = remove(c, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(lines_, ElementsAre(std::string("Deleted the function ") + kName,
                                  "Deleted the queue and the role"));
}

TEST_F(Account, RemoveWithPurgeEmptiesTheBucketPageByPage) {
  Client c = client();
  ASSERT_TRUE(deploy(c));
  aws::Client s3 = moto("s3");
  // 2,500 objects, put by four threads.
  std::atomic<int> failed{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop changes it; the rest is shared by reference,
    // which the joins below keep alive long enough.
    putters.emplace_back([&, t] {
      // Each thread takes every fourth number: thread 0 puts 0, 4, 8 and thread 3 puts 3, 7, up to
      // 2499. No key is put twice.
      for (int i = t; i < 2500; i += 4) {
        // Spaces, & and angle brackets in the key test its encoding in addresses and in the XML of
        // the listing and deletion.
        auto put = s3.REST(ctx_, {.Operation = "PutObject",
                                  .Method = "PUT",
                                  .Bucket = kName,
                                  .Key = fmt::format("mail/{:04} & <more>", i),
                                  .Body = "x"});
        if (!put) ++failed;
      }
    });
  }
  for (auto& p : putters) p.join();
  ASSERT_EQ(failed.load(), 0);
  auto r = remove(c, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(lines_, ElementsAre(std::string("Deleted the receipt rule ") + kName + " from zarnu",
                                  std::string("Deleted the function ") + kName,
                                  "Deleted the queue and the role",
                                  std::string("Deleted the bucket ") + kName));
  // S3 lists and deletes at most 1,000 objects per request, so 2,500 take three rounds of 1,000,
  // 1,000 and 500, each one listing and one deletion.
  EXPECT_EQ(calls("s3 POST /zarnu-ses-acme-test"), 3u);
  EXPECT_EQ(calls("s3 GET /zarnu-ses-acme-test"), 3u);
  EXPECT_THAT(aws_->Rules("zarnu"), IsEmpty());
  auto head = s3.REST(ctx_, {.Operation = "HeadBucket", .Method = "HEAD", .Bucket = kName});
  EXPECT_FALSE(head);
  auto role = moto("iam").Query(ctx_, "GetRole", "2010-05-08", {{"RoleName", kName}});
  ASSERT_FALSE(role);
  EXPECT_EQ(aws::ErrorCode(role.error()), "NoSuchEntity");

  // Again, with the bucket gone: no bucket line.
  auto again = remove(c, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(lines_, ElementsAre(std::string("Deleted the function ") + kName,
                                  "Deleted the queue and the role"));
}

TEST_F(Account, FailedReceiptsCountsTheQueue) {
  Client c = client();
  // Before a deploy there is no queue. That is an error with AWS's own code, not a count of zero.
  auto missing = c.FailedReceipts(ctx_, "acme.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(aws::ErrorCode(missing.error()), "AWS.SimpleQueueService.NonExistentQueue");
  ASSERT_TRUE(deploy(c));
  aws::Client sqs = moto("sqs");
  auto url =
      sqs.Query(ctx_, "GetQueueUrl", "2012-11-05", {{"QueueName", std::string(kName) + "-failed"}});
  ASSERT_TRUE(url) << url.error().message();
  // Two messages put in by hand stand for failed events; the queue was empty after the deploy, so
  // the count must be exactly 2.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sqs.Query(ctx_, "SendMessage", "2012-11-05",
                          {{"QueueUrl", url->Text("QueueUrl")}, {"MessageBody", "event"}}));
  }
  auto n = c.FailedReceipts(ctx_, "acme.test");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
}

// moto checking signatures: the core signs STS, S3, classic SES, SQS and IAM as they take it,
// and a wrong secret is refused. (moto's auth mode refuses Lambda and SES version 2 whatever
// the signature, so those stay at a fixture here.)
TEST(AuthMode, RemoveSignsEveryServiceAndAWrongSecretIsRefused) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  // Stands in for Lambda and answers that the function is not found, with the error code in a
  // header. Remove takes that as already deleted.
  testutil::HTTPFixture lambda;
  lambda.Handle("", "/", [](const testutil::HTTPFixture::Request&) {
    auto r = testutil::HTTPFixture::Response::JSON(404, R"({"Message":"Function not found"})");
    r.headers.push_back({"x-amzn-ErrorType", "ResourceNotFoundException"});
    return r;
  });
  testutil::TempDir dir;
  // The endpoint for Lambda wins over the general one, so only Lambda's calls leave moto.
  ScopedEnv url("AWS_ENDPOINT_URL", moto->URL()), lam("AWS_ENDPOINT_URL_LAMBDA", lambda.URL()),
      id("AWS_ACCESS_KEY_ID", moto->AccessKeyID().c_str()),
      secret("AWS_SECRET_ACCESS_KEY", moto->SecretAccessKey().c_str()),
      imds("AWS_EC2_METADATA_DISABLED", "true"), profile("AWS_PROFILE", std::nullopt),
      cfg("AWS_CONFIG_FILE", (dir.path() / "no").c_str()),
      creds("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "no").c_str());
  const auto ctx = Context::Background();
  auto c = Client::New(ctx, "eu-west-1");
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> lines;
  auto r = c->Remove(ctx, "acme.test", true, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r) << r.error().message();
  // The function's line and the one for the queue and role, as nothing was deployed here.
  EXPECT_EQ(lines.size(), 2u);
  auto q = c->FailedReceipts(ctx, "acme.test");
  ASSERT_FALSE(q);
  EXPECT_EQ(aws::ErrorCode(q.error()), "AWS.SimpleQueueService.NonExistentQueue");

  // Replaces the right secret for the rest of the test. A new client must read it and fail at its
  // first call, the check of the credentials.
  ScopedEnv wrong("AWS_SECRET_ACCESS_KEY", "not-the-secret");
  auto refused = Client::New(ctx, "eu-west-1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("checking the AWS credentials (AWS_PROFILE, AWS_ACCESS_KEY_ID, …): "));
  EXPECT_EQ(aws::ErrorCode(refused.error()), "SignatureDoesNotMatch") << refused.error().message();
  // The message may end up in a terminal or log, so it must not carry the secret.
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("not-the-secret")));
}

}  // namespace
}  // namespace zarnu::ses
