// The AWS core against moto, AWS's stand-in on a loopback port (moto_fixture.h): requests that
// moto checks the signatures of, and the refusals it answers.
#include <gtest/gtest.h>

#include "internal/aws/aws.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/testutil/moto_fixture.h"

namespace zarnu::aws {
namespace {

using testutil::MotoServer;

Config motoConfig(const MotoServer& moto, std::string secret = "",
                  std::string region = "us-east-1") {
  if (secret.empty()) secret = moto.SecretAccessKey();
  return Config{.Region = std::move(region),
                .Credentials = StaticCredentials(moto.AccessKeyID(), secrets::Secret(secret))};
}

// moto checking every signature, with the keys of a user allowed everything.
TEST(Moto, SignsWhatMotoAcceptsAndReadsItsRefusals) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  const auto ctx = Context::Background();

  auto sts = Client::New(motoConfig(*moto), "sts", moto->URL());
  ASSERT_TRUE(sts) << sts.error().message();
  auto who = sts->Query(ctx, "GetCallerIdentity", "2011-06-15", {});
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->Text("Account"), "123456789012");
  EXPECT_EQ(who->Text("Arn"), "arn:aws:iam::123456789012:user/zarnu-test");

  // Outside us-east-1, where a second CreateBucket of one's own bucket is refused (in us-east-1
  // S3 answers it with success).
  auto s3 = Client::New(motoConfig(*moto, "", "eu-west-1"), "s3", moto->URL());
  ASSERT_TRUE(s3) << s3.error().message();
  const RESTCall create{
      .Operation = "CreateBucket",
      .Method = "PUT",
      .Bucket = "drive",
      .Body =
          "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>"};
  auto first = s3->REST(ctx, create);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, 200);
  auto again = s3->REST(ctx, create);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorCode(again.error()), "BucketAlreadyOwnedByYou") << again.error().message();
  EXPECT_EQ(again.error().Find<APIError>()->Status, 409);

  // A key with a blank, streamed, then read back by its size. (moto verifies a key with "+"
  // wrongly, botocore's own requests included: the vectors cover that one.)
  const std::string data = "an export, in short";
  auto put =
      s3->REST(ctx, {.Operation = "PutObject",
                     .Method = "PUT",
                     .Bucket = "drive",
                     .Key = "exports/my file v1.tar",
                     .Stream = BodySource{[&]() -> Result<http::BodyReader> {
                                            auto left = std::make_shared<std::string>(data);
                                            return http::BodyReader(
                                                [left](char* buf, size_t n) -> Result<size_t> {
                                                  size_t k = std::min(n, left->size());
                                                  left->copy(buf, k);
                                                  left->erase(0, k);
                                                  return k;
                                                });
                                          },
                                          data.size(), base::SHA256Hex(data)}});
  ASSERT_TRUE(put) << put.error().message();
  auto head = s3->REST(ctx, {.Operation = "HeadObject",
                             .Method = "HEAD",
                             .Bucket = "drive",
                             .Key = "exports/my file v1.tar"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Headers.Get("Content-Length"), std::to_string(data.size()));
  auto missing = s3->REST(
      ctx, {.Operation = "HeadObject", .Method = "HEAD", .Bucket = "drive", .Key = "nothing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode(missing.error()), "NotFound");

  auto wrong = Client::New(motoConfig(*moto, "not-the-secret"), "s3", moto->URL());
  ASSERT_TRUE(wrong) << wrong.error().message();
  auto refused =
      wrong->REST(ctx, {.Operation = "CreateBucket", .Method = "PUT", .Bucket = "other"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorCode(refused.error()), "SignatureDoesNotMatch") << refused.error().message();
  EXPECT_TRUE(
      refused.error().message().starts_with("CreateBucket: HTTP 403 SignatureDoesNotMatch: "))
      << refused.error().message();
  EXPECT_FALSE(base::Contains(refused.error().message(), "not-the-secret"));
}

// moto refuses SES v2 in auth mode, so this one runs without.
TEST(Moto, ReadsAMissingSESIdentity) {
  ZARNU_MOTO_OR_SKIP(moto);
  auto ses = Client::New(motoConfig(*moto), "sesv2", moto->URL());
  ASSERT_TRUE(ses) << ses.error().message();
  auto r = ses->JSON(Context::Background(),
                     {.Operation = "GetEmailIdentity",
                      .Path = "/v2/email/identities/" + http::Escape("mail.example.com")});
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorCode(r.error()), "NotFoundException") << r.error().message();
  EXPECT_EQ(r.error().Find<APIError>()->Status, 404);
}

}  // namespace
}  // namespace zarnu::aws
