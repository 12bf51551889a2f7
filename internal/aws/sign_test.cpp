// Signature Version 4 against the vectors that botocore signed (testdata/sigv4_vectors.json, made
// by testdata/sigv4_vectors.py), and the choice of a service endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/aws/aws.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace zarnu::aws {
namespace {

using Json = nlohmann::json;

// testdata/sigv4_vectors.json holds requests that botocore signed at a fixed time with fixed
// keys (testdata/sigv4_vectors.py made it); every one must come out the same here.
TEST(Sign, MatchesBotocoreVectors) {
  Json v = Json::parse(testutil::ReadTestFile("testdata/sigv4_vectors.json"));
  auto t = base::ParseRFC3339(v["time"].get<std::string>());
  ASSERT_TRUE(t);
  // With no cases the loop would check nothing and the test would pass.
  ASSERT_FALSE(v["cases"].empty());
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Credentials creds;
    creds.AccessKeyID = v["access_key"];
    creds.SecretAccessKey = secrets::Secret(v["secret_key"].get<std::string>());
    // The token is shared by the whole file; each case only says whether it is signed with it.
    if (c["session_token"].get<bool>()) {
      creds.SessionToken = secrets::Secret(v["session_token"].get<std::string>());
    }
    http::Request req;
    req.method = c["method"];
    req.url = c["url"];
    req.body = c["body"];
    // Added rather than set, so that a header the case lists twice stays two fields, which Sign
    // has to join.
    for (const auto& h : c["headers"]) req.headers.Add(h[0], h[1]);
    // Were it signed, "user-agent" would appear among the SignedHeaders and no case would match.
    req.headers.Set("User-Agent", "zarnu");  // never signed
    const std::string service = c["service"], region = c["region"];
    // Signing twice replaces the first signature rather than adding to it.
    for (int round = 0; round < 2; ++round) {
      // The second round starts with the date, token and Authorization of the first still in the
      // headers, and must come to the same signature.
      ASSERT_TRUE(Sign(req, creds, region, service, *t, base::SHA256Hex(req.body)));
    }
    const auto& want = c["signed"];
    // The whole list is compared, so a second Authorization next to the right one fails as well.
    EXPECT_EQ(req.headers.Values("Authorization"),
              std::vector<std::string>{want["authorization"].get<std::string>()});
    EXPECT_EQ(req.headers.Get("X-Amz-Date"), want["x-amz-date"].get<std::string>());
    // The vector decides whether the header belongs there: Sign sets it for S3 only, and for other
    // services it must be absent.
    if (want.contains("x-amz-content-sha256")) {
      EXPECT_EQ(req.headers.Get("X-Amz-Content-Sha256"),
                want["x-amz-content-sha256"].get<std::string>());
    } else {
      EXPECT_FALSE(req.headers.Has("X-Amz-Content-Sha256"));
    }
    EXPECT_EQ(req.headers.Has("X-Amz-Security-Token"), want.contains("x-amz-security-token"));
    if (want.contains("x-amz-security-token")) {
      // Inside EXPECT_TRUE so that a mismatch doesn't print the token.
      EXPECT_TRUE(req.headers.Get("X-Amz-Security-Token") ==
                  want["x-amz-security-token"].get<std::string>());
    }
  }
}

// Only a path is given, so there is nothing to sign as host, and Sign must stop before it sets a
// header.
TEST(Sign, RefusesAURLWithoutHost) {
  http::Request req;
  req.url = "/no/host";
  auto r = Sign(req, Credentials{"AKID", secrets::Secret("s")}, "us-east-1", "sts", TimePoint(),
                base::SHA256Hex(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signing a request: the URL has no host");
}

// Rows that test precedence fill the lower choices with other ports: the explicit row has ports 1
// and 2 in the variables and must still give 9000. "custom without region" shows the fallback to
// us-east-1 for signing, which the rows on AWS itself don't have.
TEST(Endpoint, PicksExplicitThenEnvironmentThenAWS) {
  struct Case {
    std::string name, service, region, explicit_url, env_service, env_all;
    std::string url, signing_name, signing_region;
    // The rows for AWS's own addresses leave this out and so expect false.
    bool custom = false;
  } cases[] = {
      {"S3 on AWS", "s3", "eu-west-1", "", "", "", "https://s3.eu-west-1.amazonaws.com", "s3",
       "eu-west-1"},
      {"SES v2 at email", "sesv2", "eu-west-1", "", "", "", "https://email.eu-west-1.amazonaws.com",
       "ses", "eu-west-1"},
      {"classic SES at email", "ses", "us-east-2", "", "", "",
       "https://email.us-east-2.amazonaws.com", "ses", "us-east-2"},
      {"IAM global for us-east-1", "iam", "eu-west-1", "", "", "", "https://iam.amazonaws.com",
       "iam", "us-east-1"},
      {"IAM without region", "iam", "", "", "", "", "https://iam.amazonaws.com", "iam",
       "us-east-1"},
      {"STS in China", "sts", "cn-north-1", "", "", "", "https://sts.cn-north-1.amazonaws.com.cn",
       "sts", "cn-north-1"},
      {"explicit, trailing slash dropped", "s3", "us-east-1", "http://127.0.0.1:9000/",
       "http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:9000", "s3", "us-east-1",
       true},
      {"the service's variable", "sesv2", "eu-west-1", "", "http://127.0.0.1:5000",
       "http://127.0.0.1:2", "http://127.0.0.1:5000", "ses", "eu-west-1", true},
      {"the general variable", "lambda", "eu-west-1", "", "", "http://localhost:4566",
       "http://localhost:4566", "lambda", "eu-west-1", true},
      {"custom without region", "s3", "", "http://127.0.0.1:9000", "", "", "http://127.0.0.1:9000",
       "s3", "us-east-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable's suffix is the service name in upper case, "sesv2" giving
    // AWS_ENDPOINT_URL_SESV2.
    std::string id = base::ToUpper(c.service);
    // Both variables are set or cleared for every row, so that neither the machine's environment
    // nor the row before can decide the result.
    testutil::ScopedEnv one("AWS_ENDPOINT_URL_" + id,
                            c.env_service.empty() ? nullptr : c.env_service.c_str());
    testutil::ScopedEnv all("AWS_ENDPOINT_URL", c.env_all.empty() ? nullptr : c.env_all.c_str());
    auto e = Endpoint(c.service, c.region, c.explicit_url);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->URL, c.url);
    EXPECT_EQ(e->SigningName, c.signing_name);
    EXPECT_EQ(e->SigningRegion, c.signing_region);
    EXPECT_EQ(e->Custom, c.custom);
  }
}

// Each row stops at a different check: the unknown service before a URL or region is looked at,
// the explicit address for want of a scheme, the SQS variable for a scheme other than http and
// https, and STS for its empty region.
TEST(Endpoint, Refuses) {
  // Cleared because a general endpoint would give the sts row a URL, and with it the us-east-1
  // fallback in place of an error.
  testutil::ScopedEnv all("AWS_ENDPOINT_URL", nullptr);
  testutil::ScopedEnv sqs("AWS_ENDPOINT_URL_SQS", "ftp://127.0.0.1/");
  struct Case {
    std::string service, region, explicit_url, want;
  } cases[] = {
      {"ec2", "us-east-1", "", "ec2 is not an AWS service this tool knows"},
      {"s3", "us-east-1", "127.0.0.1:9000",
       "the endpoint \"127.0.0.1:9000\" is not an http or https URL"},
      {"sqs", "us-east-1", "",
       "AWS_ENDPOINT_URL_SQS \"ftp://127.0.0.1/\" is not an http or https URL"},
      {"sts", "", "", "no AWS region is set for sts: set AWS_REGION or the profile's region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto e = Endpoint(c.service, c.region, c.explicit_url);
    ASSERT_FALSE(e);
    // The exact text matters, as it names where the bad value came from: "the endpoint" for the
    // argument, or else the variable.
    EXPECT_EQ(e.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zarnu::aws
