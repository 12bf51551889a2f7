// The SES gateway component against moto behind the SES fixture, the real sqld and a release
// site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "internal/aws/aws.h"
#include "internal/base/text.h"
#include "internal/components/gateways.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/ses_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::components {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::ScopedEnv;

class SESGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARNU_MOTO_OR_SKIP(moto);
    moto_ = std::move(moto);
    aws_ = std::make_unique<testutil::SESFixture>(moto_->URL());
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL", aws_->URL()));
    // A service's own endpoint variable takes precedence over AWS_ENDPOINT_URL, so one left in the
    // developer's shell would lead calls past the fixture. The profile, session token and
    // Cloudflare token are cleared to keep the real environment out as well.
    for (const char* v : {"AWS_ENDPOINT_URL_SES", "AWS_ENDPOINT_URL_SESV2",
                          "AWS_ENDPOINT_URL_LAMBDA", "AWS_ENDPOINT_URL_SQS", "AWS_ENDPOINT_URL_STS",
                          "AWS_PROFILE", "AWS_SESSION_TOKEN", "CLOUDFLARE_API_TOKEN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("AWS_ACCESS_KEY_ID", "testing"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_SECRET_ACCESS_KEY", "testing"));
    env_.push_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_DISABLED", "true"));
    // Nothing here creates the file "no" in the temporary directory, so no real AWS configuration
    // or credentials file is read.
    env_.push_back(std::make_unique<ScopedEnv>("AWS_CONFIG_FILE", (tmp_.path() / "no").c_str()));
    env_.push_back(
        std::make_unique<ScopedEnv>("AWS_SHARED_CREDENTIALS_FILE", (tmp_.path() / "no").c_str()));
    // The tests pass no version, so Add resolves to this one, and Status compares recorded
    // versions with it.
    site_.SetLatest("gateway-ses", "1.2.0");
    site_.Publish("gateway-ses", "1.2.0", "gateway-ses.zip",
                  testutil::MakeZip({{"index.mjs", "export const handler = async () => ({});"}}));
    site_.PublishSource("gateway-ses", "1.2.0", "apps/gateway-ses/schema.sql",
                        "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY);");
    // A pipe is not a terminal, which is what keeps the production access question from being
    // asked.
    ASSERT_EQ(::pipe(pipe_), 0);
    ui::SetStreams(ui::Streams{&out_, pipe_[0], pipe_[1], pipe_[1]});
  }
  void TearDown() override {
    // The streams are reset first, since they point at out_ and at the pipe that is about to be
    // closed.
    ui::SetStreams(ui::Streams{});
    if (pipe_[0] >= 0) {
      ::close(pipe_[0]);
      ::close(pipe_[1]);
    }
    // GoogleTest runs TearDown even when SetUp skipped or failed early, so aws_ may still be null
    // here and the pipe may still hold its -1 marks.
    if (aws_) {
      EXPECT_THAT(aws_->Problems(), IsEmpty());
    }
  }
  // Opens an install on the test's directory with the given state. Several installs opened in one
  // test share that directory, so a later one sees the files an earlier one saved.
  std::unique_ptr<Install> open(const state::State& st) {
    auto in = NewInstall(dir_.path(), st);
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in ? std::move(*in) : nullptr;
  }
  const Component& gateway() { return **Get("gateway-ses"); }

  const Context ctx_ = Context::Background();
  std::unique_ptr<testutil::MotoServer> moto_;
  std::unique_ptr<testutil::SESFixture> aws_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  testutil::ReleaseFixture site_;
  testutil::TempDir dir_, tmp_;
  std::ostringstream out_;
  int pipe_[2] = {-1, -1};
};

// In the sandbox and without a terminal: a warning, no question, no request, and the deploy.
TEST_F(SESGatewayTest, AddInTheSandboxWithoutATerminalDeploysAndRecords) {
  ZARNU_SQLD_OR_SKIP(db);
  ASSERT_TRUE(db->CreateNamespace("127"));
  // SES reports the domain as verified at once, so the deploy never enters the 15-second polling;
  // the check on "Waiting for SES" below relies on this.
  aws_->VerifyAfter(0);
  // The file has to exist before open, because the install gets its app origin and owner address
  // from it.
  testutil::WriteTestFile(dir_ / ".env",
                          "BETTER_AUTH_URL=https://mail.acme.test/x\n"
                          "ZARNU_OWNER_EMAIL=owner@acme.test\n");
  auto in = open(state::New());
  // The spaces, capitals and final dot check the normalizing: the record key, the env file name
  // and the server ID below all use acme.test.
  Options options{.Domain = " Acme.TEST. ", .Region = "eu-west-1", .DatabaseURL = db->URL()};
  auto r = gateway().Add(ctx_, *in, options);
  ASSERT_TRUE(r) << r.error().message() << "\n" << out_.str();
  ASSERT_TRUE(in->save());
  const auto& rec = in->State.Components.GatewaySES.at("acme.test");
  EXPECT_EQ(rec.Region, "eu-west-1");
  EXPECT_EQ(rec.Account, "123456789012");
  EXPECT_EQ(rec.RuleSet, "zarnu");
  EXPECT_EQ(rec.Version, "1.2.0");
  EXPECT_THAT(rec.Endpoint, HasSubstr("lambda-url"));
  EXPECT_THAT(out_.str(), HasSubstr("SES in eu-west-1 is in the sandbox: it sends only to "
                                    "verified addresses, at most 200 messages per 24 hours and 1 "
                                    "per second.\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Ask AWS")));
  EXPECT_THAT(out_.str(), Not(HasSubstr("Waiting for SES")));
  EXPECT_THAT(out_.str(), HasSubstr("SES verified acme.test\n"));
  // No account details reached SES, which shows that production access was not requested.
  EXPECT_THAT(aws_->AccountDetails(), IsEmpty());
  auto envPath = dir_ / "env" / "gateway-ses-acme-test.env";
  std::string token = testutil::ReadTestFile(envPath);
  // The file holds just the token line: 10 characters for "API_TOKEN=", 64 hex digits from 32
  // random bytes, and the line break, 75 in all.
  ASSERT_EQ(token.size(), std::string("API_TOKEN=").size() + 64 + 1);
  EXPECT_EQ(in->Env.Value("ZARNU_SES_SERVERS"),
            "[{\"domain\":\"acme.test\",\"endpoint\":\"" + rec.Endpoint +
                "\",\"id\":\"zarnu-ses-acme-test\",\"name\":\"acme.test\"}]");

  // A fresh install built from the recorded state shows that Remove needs nothing left over in
  // memory from Add.
  auto gone = open(in->State);
  auto missing = gateway().Remove(ctx_, *gone, {.Domain = "Other.test"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no SES gateway serves Other.test; pass --domain");
  // The region comes from the record, not from the options.
  ASSERT_TRUE(gateway().Remove(ctx_, *gone, {.Domain = "acme.test", .Region = "us-west-2"}));
  ASSERT_TRUE(gone->save());
  EXPECT_TRUE(gone->State.Components.GatewaySES.empty());
  EXPECT_FALSE(std::filesystem::exists(envPath));
  // acme.test was the last server in the list, so the whole variable goes, not just its entry.
  EXPECT_FALSE(gone->Env.Get("ZARNU_SES_SERVERS"));
  EXPECT_THAT(aws_->Rules("zarnu"), IsEmpty());
}

// Each case must fail with its exact message, leave the state untouched and make no AWS call. The
// order of the checks is tested too: the domain cases stop in Add before the version is resolved,
// while the region and database cases stop in DeploySES, after it.
TEST_F(SESGatewayTest, AddRefusesBeforeAnyAWSRequest) {
  state::State st = state::New();
  // The fields are region, account, endpoint, rule set and version. This record is the one the
  // shared slug case collides with.
  st.Components.GatewaySES["acme-mail.test"] = {"eu-west-1", "1", "https://x", "zarnu", "1.2.0"};
  std::string regions = base::Join(ses::Regions(), ", ");
  struct Case {
    std::string name;
    Options options;
    std::string error;
    // Whether the release site is asked for anything before the refusal, which tells on which side
    // of gateways::Resolve the check sits.
    bool fetches;
  } cases[] = {
      {"shared slug",
       {.Domain = "acme.mail.test", .Region = "eu-west-1", .DatabaseURL = "ws://d"},
       "acme.mail.test and acme-mail.test would share the name zarnu-ses-acme-mail-test; remove "
       "the gateway of acme-mail.test first",
       false},
      {"no domain", {.Domain = " . "}, "pass --domain example.com", false},
      {"a bad domain",
       {.Domain = "acme.test\nX=1"},
       "--domain \"acme.test\\nX=1\" is not a domain name such as example.com",
       false},
      {"no region",
       {.Domain = "acme.test", .DatabaseURL = "ws://d"},
       "pass --region, one of " + regions,
       true},
      {"no database URL",
       {.Domain = "acme.test", .Region = "eu-west-1", .DatabaseToken = "t"},
       "pass --database-url and --database-token: a libSQL database Lambda can reach over the "
       "internet, such as Turso",
       true},
      {"another region",
       {.Domain = "acme.test", .Region = "mars-1", .DatabaseURL = "ws://d"},
       "mars-1 is not an SES receiving region; use one of " + regions,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = open(st);
    // The site is shared by all cases and its list keeps growing, so each case compares with the
    // count at its own start.
    size_t fetched = site_.Fetched().size();
    auto r = gateway().Add(ctx_, *in, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(in->State, st);
    EXPECT_EQ(site_.Fetched().size() > fetched, c.fetches);
  }
  EXPECT_THAT(aws_->Calls(), IsEmpty());
}

TEST_F(SESGatewayTest, StatusNotesOnlyTheQueueThatHoldsMessages) {
  // This client talks to moto directly, not through the fixture, to set up the queues that Status
  // will later read.
  auto sqs = aws::Client::New(
      {.Region = "eu-west-1",
       .Credentials = aws::StaticCredentials("testing", secrets::Secret(std::string("testing")))},
      "sqs", moto_->URL());
  ASSERT_TRUE(sqs);
  auto q =
      sqs->Query(ctx_, "CreateQueue", "2012-11-05", {{"QueueName", "zarnu-ses-b-test-failed"}});
  ASSERT_TRUE(q) << q.error().message();
  // The three domains cover three situations: b.test has a queue with three messages, a.test has
  // an empty queue, and c.test has no queue at all. Only b.test may get a note.
  ASSERT_TRUE(
      sqs->Query(ctx_, "CreateQueue", "2012-11-05", {{"QueueName", "zarnu-ses-a-test-failed"}}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sqs->Query(ctx_, "SendMessage", "2012-11-05",
                           {{"QueueUrl", q->Text("QueueUrl")}, {"MessageBody", "e"}}));
  }
  state::State st = state::New();
  EXPECT_EQ(gateway().Status(ctx_, st), ComponentStatus{});
  // The records go in as b, a, c and must come out sorted. a.test is recorded at 1.1.0 while the
  // site's latest is 1.2.0, so it alone gets the hint to run zarnu add again.
  st.Components.GatewaySES["b.test"] = {"eu-west-1", "1", "https://b", "zarnu", "1.2.0"};
  st.Components.GatewaySES["a.test"] = {"eu-west-1", "1", "https://a", "zarnu", "1.1.0"};
  st.Components.GatewaySES["c.test"] = {"eu-west-1", "1", "https://c", "zarnu", "1.2.0"};
  EXPECT_EQ(gateway().Status(ctx_, st),
            (ComponentStatus{"a.test in eu-west-1 1.1.0, 1.2.0 is out: run zarnu add again to "
                             "move it; b.test in eu-west-1 1.2.0, 3 failed receipt(s) in "
                             "zarnu-ses-b-test-failed; c.test in eu-west-1 1.2.0",
                             true}));
}

}  // namespace
}  // namespace zarnu::components
