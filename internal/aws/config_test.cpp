// The credential chain and region (LoadConfig) on shared files of the test's own, with the
// instance metadata service (IMDSv2) played by the HTTP fixture.
#include <gtest/gtest.h>

#include <map>

#include "internal/aws/aws.h"
#include "internal/base/text.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::aws {
namespace {

using testutil::HTTPFixture;
using testutil::ScopedEnv;

// Every variable the chain reads, unset (metadata off) unless a case sets it, on a temporary
// HOME.
class Chain {
 public:
  // The variables stay set for as long as the object lives, so a case keeps its Chain until the
  // last call that reads the environment. A name in the list that vars lacks is passed as nullopt,
  // so a key or profile of the machine running the test can't reach a case.
  explicit Chain(const std::map<std::string, std::string>& vars) {
    for (const char* v :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
          "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"}) {
      auto it = vars.find(v);
      env_.push_back(std::make_unique<ScopedEnv>(
          v, it == vars.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    // Off unless a case says otherwise: with no keys found, LoadConfig would go on to ask the
    // metadata service and the case would depend on the network.
    auto off = vars.find("AWS_EC2_METADATA_DISABLED");
    env_.push_back(std::make_unique<ScopedEnv>("AWS_EC2_METADATA_DISABLED",
                                               off == vars.end() ? "true" : off->second.c_str()));
    // HOME is not taken from vars: the default paths of the shared files, and $HOME in a
    // credential_process, lead to this folder.
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
  }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  // Declared before env_ and so destroyed after it: the ScopedEnv objects end while the folder
  // that HOME names still exists.
  testutil::TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

constexpr const char* kEnvSecret = "env-secret-key";

// Each case sets more than one source where it can, so that the result shows which one won. Keys
// and region are chosen separately: in the AWS_PROFILE case the keys come from the profile, but
// AWS_DEFAULT_REGION (eu-west-2) beats the profile's eu-central-1. In the last case the config
// file named by the environment is never written and no region is set anywhere; LoadConfig must
// still succeed, with an empty region.
TEST(LoadConfig, FollowsTheChainInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config, credentials;  // the files under ~/.aws ("" for none)
    LoadOptions options;
    // What must come out; an empty token or region means that the field must be empty, not that it
    // goes unchecked.
    std::string key, secret, token, source, region;
  } cases[] = {
      {"environment before the files",
       {{"AWS_ACCESS_KEY_ID", "AKIAENV"},
        {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
        {"AWS_SESSION_TOKEN", "env-token"},
        {"AWS_REGION", "eu-west-1"},
        {"AWS_DEFAULT_REGION", "eu-west-2"}},
       "[default]\nregion = eu-west-3\naws_access_key_id = AKIACONFIG\n"
       "aws_secret_access_key = config-secret\n",
       "",
       {},
       "AKIAENV",
       kEnvSecret,
       "env-token",
       "environment",
       "eu-west-1"},
      {"a config profile by AWS_PROFILE",
       {{"AWS_PROFILE", "work"}, {"AWS_DEFAULT_REGION", "eu-west-2"}},
       "[default]\naws_access_key_id = AKIADEFAULT\naws_secret_access_key = default-secret\n"
       "[profile work]\n# a comment\nregion = eu-central-1\n"
       "aws_access_key_id = AKIAWORK\naws_secret_access_key = work-secret\n"
       "s3 =\n  addressing_style = path\n",
       "",
       {},
       "AKIAWORK",
       "work-secret",
       "",
       "profile work",
       "eu-west-2"},
      {"the credentials file winning over the config file",
       {},
       "[default]\nregion = eu-west-3\naws_access_key_id = AKIACONFIG\n"
       "aws_secret_access_key = config-secret\n",
       "[default]\naws_access_key_id = AKIACREDS\naws_secret_access_key = creds-secret\n"
       "aws_session_token = creds-token\n",
       {},
       "AKIACREDS",
       "creds-secret",
       "creds-token",
       "profile default",
       "eu-west-3"},
      {"the caller's profile before the environment and the caller's region",
       {{"AWS_ACCESS_KEY_ID", "AKIAENV"},
        {"AWS_SECRET_ACCESS_KEY", kEnvSecret},
        {"AWS_REGION", "eu-west-1"}},
       "",
       "[ops]\naws_access_key_id = AKIAOPS\naws_secret_access_key = ops-secret\n",
       {.Region = "ap-south-1", .Profile = "ops"},
       "AKIAOPS",
       "ops-secret",
       "",
       "profile ops",
       "ap-south-1"},
      {"credential_process",
       {{"AWS_PROFILE", "proc"}},
       "[profile proc]\nregion = us-west-2\ncredential_process = sh \"$HOME/creds.sh\" one\n",
       "",
       {},
       "AKIAPROC",
       "proc-secret",
       "proc-token",
       "the credential_process of the AWS profile proc",
       "us-west-2"},
      {"files named by the environment",
       {{"AWS_CONFIG_FILE", "elsewhere/config"},
        {"AWS_SHARED_CREDENTIALS_FILE", "elsewhere/credentials"}},
       "[default]\naws_access_key_id = AKIAHOME\naws_secret_access_key = home-secret\n",
       "",
       {},
       "AKIAELSEWHERE",
       "elsewhere-secret",
       "",
       "profile default",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the cases are const and the file paths below are completed for each run.
    std::map<std::string, std::string> vars = c.env;
    // A first Chain just for its folder: the paths in vars must be absolute before the Chain that
    // sets them is built, and that one's own folder isn't known until then.
    Chain chain({});
    for (auto& [k, v] : vars) {
      if (k == "AWS_CONFIG_FILE" || k == "AWS_SHARED_CREDENTIALS_FILE") {
        // "elsewhere/config" becomes the full path below the first folder, which HOME won't name
        // once env is built.
        v = (chain.home() / v).string();
      }
    }
    // Built second, so its HOME and variables are the ones in force; it is also destroyed first,
    // before the Chain it overlays.
    Chain env(vars);
    const auto aws = env.home() / ".aws";
    // An empty text leaves the file out altogether, so these cases also cover a missing config or
    // credentials file.
    if (!c.config.empty()) testutil::WriteTestFile(aws / "config", c.config);
    if (!c.credentials.empty()) testutil::WriteTestFile(aws / "credentials", c.credentials);
    // Written for every case, but outside the HOME in force: its keys may come out only where
    // AWS_SHARED_CREDENTIALS_FILE names it. There the config file under HOME has keys as well
    // (AKIAHOME), which must lose.
    testutil::WriteTestFile(chain.home() / "elsewhere/credentials",
                            "[default]\naws_access_key_id = AKIAELSEWHERE\n"
                            "aws_secret_access_key = elsewhere-secret\n");
    // Writes to standard error as well, which must not spoil the JSON on standard output.
    testutil::WriteTestFile(env.home() / "creds.sh",
                            "echo \"asked for $1\" >&2\n"
                            "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIAPROC\", "
                            "\"SecretAccessKey\": \"proc-secret\", "
                            "\"SessionToken\": \"proc-token\"}'\n");

    auto cfg = LoadConfig(Context::Background(), c.options);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Region, c.region);
    auto creds = cfg->Credentials->Retrieve(Context::Background());
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_EQ(creds->AccessKeyID, c.key);
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both values, and with them the secret,
    // when they differ.
    EXPECT_TRUE(creds->SecretAccessKey.Reveal() == c.secret);
    EXPECT_TRUE(creds->SessionToken.Reveal() == c.token);
    EXPECT_EQ(creds->Source, c.source);
    // None of the sources here gives an expiry, the credential_process included: its JSON has no
    // Expiration.
    EXPECT_FALSE(creds->Expires.has_value());
  }
}

// The whole message is compared, as it tells the user what to change. The profile with role_arn
// fails although its source_profile has complete keys, and a credential_process that fails or
// prints half a key is an error of its own. The last case has a default profile with a region but
// no keys: that is no error in itself, so the search runs to its end and the general message comes
// out.
TEST(LoadConfig, RefusesWithTheRemedy) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config, credentials;
    std::string want;  // "HOME" stands for the temporary home folder
  } cases[] = {
      {"a role_arn profile",
       {{"AWS_PROFILE", "admin"}},
       "[profile admin]\nrole_arn = arn:aws:iam::123456789012:role/admin\n"
       "source_profile = default\n",
       "[default]\naws_access_key_id = AKIA\naws_secret_access_key = s\n",
       "the AWS profile admin uses role_arn, which zarnu does not follow; give it "
       "aws_access_key_id and aws_secret_access_key, or credential_process, or pick another "
       "profile with AWS_PROFILE"},
      {"an SSO profile",
       {},
       "[default]\nsso_session = corp\nsso_account_id = 123456789012\n",
       "",
       "the AWS profile default uses sso_account_id, which zarnu does not follow; give it "
       "aws_access_key_id and aws_secret_access_key, or credential_process, or pick another "
       "profile with AWS_PROFILE"},
      {"a profile in neither file",
       {{"AWS_PROFILE", "ghost"}},
       "[profile work]\nregion = eu-west-1\n",
       "[work]\naws_access_key_id = AKIA\naws_secret_access_key = s\n",
       "the AWS profile ghost is in neither HOME/.aws/config nor HOME/.aws/credentials"},
      {"half a key in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIA"}},
       "",
       "",
       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY go together: set both or neither"},
      {"half a key in a profile",
       {},
       "",
       "[default]\naws_secret_access_key = s\n",
       "the AWS profile default has only half a key: give it both aws_access_key_id and "
       "aws_secret_access_key"},
      {"a failing credential_process",
       {},
       "[default]\ncredential_process = exit 3\n",
       "",
       "the credential_process of the AWS profile default: exit status 3"},
      {"a credential_process without keys",
       {},
       "[default]\ncredential_process = echo '{\"Version\": 1, \"AccessKeyId\": \"AKIA\"}'\n",
       "",
       "the credential_process of the AWS profile default printed no AccessKeyId and "
       "SecretAccessKey"},
      {"nothing at all, metadata off",
       {},
       "[default]\nregion = eu-west-1\n",
       "",
       "no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
       "AWS_PROFILE to a profile of HOME/.aws/credentials or HOME/.aws/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chain env(c.env);
    if (!c.config.empty()) testutil::WriteTestFile(env.home() / ".aws/config", c.config);
    if (!c.credentials.empty()) {
      testutil::WriteTestFile(env.home() / ".aws/credentials", c.credentials);
    }
    auto cfg = LoadConfig(Context::Background(), {});
    // The refusal must come from LoadConfig itself, before there is a provider to call Retrieve
    // on.
    ASSERT_FALSE(cfg);
    std::string want = c.want;
    // Puts the case's folder in for each HOME, since its path differs from run to run; the message
    // about the profile ghost has two of them.
    for (auto at = want.find("HOME"); at != std::string::npos; at = want.find("HOME", at + 1)) {
      if (at > 0 && want[at - 1] == '_') continue;  // AWS_…_KEY, not the folder
      want.replace(at, 4, env.home().string());
    }
    EXPECT_EQ(cfg.error().message(), want);
  }
}

// A stand-in for the instance metadata service that checks the IMDSv2 session token.
struct Metadata {
  // Plays the exchange in its three steps: a PUT for the session token, a GET for the role's name
  // and a GET for that role's keys. One full fetch is thus three requests, the unit in which the
  // tests below count.
  explicit Metadata(TimePoint expires) {
    server.Handle("PUT", "/latest/api/token", [](const HTTPFixture::Request& r) {
      // The lifetime asked for is part of what is tested: 21600 seconds, six hours. Another value,
      // or none, gets no token.
      if (r.Header("X-aws-ec2-metadata-token-ttl-seconds") != "21600") {
        return HTTPFixture::Response::Text(400, "no TTL");
      }
      return HTTPFixture::Response::Text(200, "session-1");
    });
    // One handler answers both GETs and tells them apart by the path. expires is captured by
    // value, as the handler outlives the constructor's argument.
    server.Handle("GET", "/latest/meta-data/iam/security-credentials/",
                  [expires](const HTTPFixture::Request& r) {
                    // Checked ahead of the path, so neither the role's name nor its keys can be
                    // had without the PUT first.
                    if (r.Header("X-aws-ec2-metadata-token") != "session-1") {
                      return HTTPFixture::Response::Text(401, "");
                    }
                    if (r.path == "/latest/meta-data/iam/security-credentials/") {
                      // The line break must be trimmed by the reader: the next request has to end
                      // in exactly "zarnu-role" or it gets the 404 below.
                      return HTTPFixture::Response::Text(200, "zarnu-role\n");
                    }
                    if (r.path != "/latest/meta-data/iam/security-credentials/zarnu-role") {
                      return HTTPFixture::Response::Text(404, "");
                    }
                    // The Expiration is the same on every fetch, so a second fetch doesn't push
                    // the expiry back.
                    return HTTPFixture::Response::JSON(
                        200, R"({"Code": "Success", "AccessKeyId": "ASIAIMDS", )"
                             R"("SecretAccessKey": "imds-secret", "Token": "imds-token", )"
                             R"("Expiration": ")" +
                                 base::FormatRFC3339(expires) + R"("})");
                  });
  }
  HTTPFixture server;
};

TEST(LoadConfig, AsksTheInstanceMetadataAndFetchesAgainFiveMinutesEarly) {
  // Declared first because the config is handed a pointer to it and must not outlive it.
  base::FakeClock clock;
  // Ten minutes on the fake clock, so the keys count as fresh for the first five.
  Metadata imds(clock.Now() + std::chrono::minutes(10));
  // The endpoint ends in "/" here, and the requests must still arrive at the paths the fixture
  // handles.
  Chain env({{"AWS_EC2_METADATA_DISABLED", "false"},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.URL("/")}});
  auto cfg = LoadConfig(Context::Background(), {.clock = &clock});
  ASSERT_TRUE(cfg) << cfg.error().message();
  // LoadConfig has already made the full fetch, so missing keys show up there and not at the first
  // signed request.
  ASSERT_EQ(imds.server.RequestCount(), 3u);

  auto creds = cfg->Credentials->Retrieve(Context::Background());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->AccessKeyID, "ASIAIMDS");
  EXPECT_TRUE(creds->SecretAccessKey.Reveal() == "imds-secret");
  EXPECT_TRUE(creds->SessionToken.Reveal() == "imds-token");
  EXPECT_EQ(creds->Source, "instance metadata");
  // Still the three requests of LoadConfig: this Retrieve was answered from what is kept.
  EXPECT_EQ(imds.server.RequestCount(), 3u) << "fetched again too early";

  // At 5:01 of the 10:00 minutes, 4:59 are left, one second inside the five-minute margin. The
  // next Retrieve runs all three steps again, token included, and brings the count to six.
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  creds = cfg->Credentials->Retrieve(Context::Background());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(imds.server.RequestCount(), 6u) << "not fetched again 5 minutes before expiry";
}

TEST(LoadConfig, SendsNoRequestWithMetadataOff) {
  base::FakeClock clock;
  Metadata imds(clock.Now() + std::chrono::hours(6));
  for (const char* off : {"true", "TRUE"}) {
    SCOPED_TRACE(off);
    Chain env({{"AWS_EC2_METADATA_DISABLED", off},
               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.server.URL()}});
    auto cfg = LoadConfig(Context::Background(), {});
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(base::Contains(cfg.error().message(), "no AWS credentials found"));
  }
  // Taken after the loop, so it covers both spellings.
  EXPECT_EQ(imds.server.RequestCount(), 0u);
}

// The server accepts the request and never answers. The error must be the timeout itself and not
// "no AWS credentials found", so that a slow service isn't mistaken for an absent one.
TEST(LoadConfig, GivesTheMetadataServiceOneSecondAndOneTry) {
  HTTPFixture silent;
  silent.Enqueue(HTTPFixture::Response::NoAnswer());
  Chain env({{"AWS_EC2_METADATA_DISABLED", "false"},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", silent.URL()}});
  // Real time, as no clock is passed in the options and the wait itself is real.
  auto start = std::chrono::steady_clock::now();
  auto cfg = LoadConfig(Context::Background(), {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(http::ErrTimeout)) << cfg.error().message();
  // Well above the one second, so this catches a much longer wait without pinning the limit
  // exactly.
  EXPECT_LT(took, std::chrono::seconds(5));
  // A retry would show as a second request.
  EXPECT_EQ(silent.RequestCount(), 1u);
}

}  // namespace
}  // namespace zarnu::aws
