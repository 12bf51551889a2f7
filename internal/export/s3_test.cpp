#include "internal/export/s3.h"

#include <gtest/gtest.h>

namespace zarnu::export_ {
namespace {

TEST(ParseS3, ReadsBucketAndPrefix) {
  struct Case {
    const char* name;
    std::string text;
    bool s3;
    std::string bucket, prefix, error;
  } cases[] = {
      {"a local folder", "./exports", false, "", "", ""},
      {"upper case is no S3 address", "S3://b/x", false, "", "", ""},
      {"an absolute folder", "/srv/s3://b", false, "", "", ""},
      {"bucket only", "s3://bucket", true, "bucket", "", ""},
      {"bucket and slash", "s3://bucket/", true, "bucket", "", ""},
      {"prefix", "s3://b/nightly", true, "b", "nightly/", ""},
      {"outer slashes go, inner ones stay", "s3://bucket//nightly//", true, "bucket", "nightly/",
       ""},
      {"nested", "s3://b/a/b/", true, "b", "a/b/", ""},
      {"inner double slash stays", "s3://b/a//b", true, "b", "a//b/", ""},
      {"escapes are decoded", "s3://b/my%20exports", true, "b", "my exports/", ""},
      {"query and fragment play no part", "s3://b/p?x=1#f", true, "b", "p/", ""},
      {"dotted bucket", "s3://backups.example.com/z", true, "backups.example.com", "z/", ""},
      {"nothing after the scheme", "s3://", false, "", "",
       "\"s3://\" is not an s3://bucket/prefix address"},
      {"no bucket", "s3:///prefix", false, "", "",
       "\"s3:///prefix\" is not an s3://bucket/prefix address"},
      {"a bad escape", "s3://b/%zz", false, "", "",
       "\"s3://b/%zz\" is not an s3://bucket/prefix address"},
      {"a control character", "s3://b/\n", false, "", "",
       "\"s3://b/\\n\" is not an s3://bucket/prefix address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseS3(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->has_value(), c.s3);
    if (!c.s3) continue;
    EXPECT_EQ((*t)->Bucket, c.bucket);
    EXPECT_EQ((*t)->Prefix, c.prefix);
    EXPECT_EQ((*t)->Endpoint, "");
    EXPECT_EQ((*t)->Region, "");
  }
}

TEST(S3Target, NamesObjects) {
  S3Target top{.Bucket = "b"};
  EXPECT_EQ(top.Key("x.tar"), "x.tar");
  EXPECT_EQ(top.URL("x.tar"), "s3://b/x.tar");
  S3Target nested{.Bucket = "b", .Prefix = "a/b/"};
  EXPECT_EQ(nested.Key("x.tar"), "a/b/x.tar");
  EXPECT_EQ(nested.URL("x.tar"), "s3://b/a/b/x.tar");
}

}  // namespace
}  // namespace zarnu::export_
