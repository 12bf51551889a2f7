#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace zarnu::base {
namespace {

TEST(ParseURL, SplitsTheParts) {
  auto u = ParseURL("HTTPS://user:pw@[::1]:8443/a/b%20c?q=1&r#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "user:pw");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->query, "q=1&r");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->opaque, "");

  auto opaque = ParseURL("localhost:8080");
  ASSERT_TRUE(opaque) << opaque.error().message();
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "8080");
  EXPECT_EQ(opaque->host, "");

  auto relative = ParseURL("mail.example.com/x");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->scheme, "");
  EXPECT_EQ(relative->host, "");
  EXPECT_EQ(relative->path, "mail.example.com/x");
}

TEST(ParseURL, RefusesWhatIsNoURL) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"http://a/\x7f", "invalid control character in URL"},
      {":8080", "missing protocol scheme"},
      {"127.0.0.1:8080", "first path segment in URL cannot contain colon"},
      {"http://a/%zz", R"(invalid URL escape "%zz")"},
      {"http://a:80x", R"(invalid port ":80x" after host)"},
      {"http://[::1", "missing ']' in host"},
      {"http://a b", R"(invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zarnu::base
