/*
 * Checks how ParseURL splits a URL, which inputs it refuses and which irregular ones it takes, and
 * how PercentDecode treats escapes and "+". The expected parts are the text as written, escapes
 * included, with the scheme alone lowered. Refusals are compared by their whole message, so
 * rewording an error in the reader means changing the tables here.
 */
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

  // "localhost" passes as a scheme, and what follows its colon has no leading "/", so it becomes
  // opaque and host stays empty.
  auto opaque = ParseURL("localhost:8080");
  ASSERT_TRUE(opaque) << opaque.error().message();
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "8080");
  EXPECT_EQ(opaque->host, "");

  // The "/" comes before any colon, so there is no scheme; without "//" there is no host either,
  // and all of it is path.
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

TEST(ParseURL, TakesWhatCommonReadersTake) {
  // The user ends at the last "@", so the password "p@ss" survives. The first "#" starts the
  // fragment and the second belongs to it. "%zz" passes in a query, though a path with it is
  // refused. "///srv/x" has no scheme, so it is a path and not an empty host. "/a?" gives an empty
  // query, the same as no "?" at all.
  struct Case {
    std::string in, user, host, path, query, fragment;
  } cases[] = {
      {"s3://bucket/my backups/été", "", "bucket", "/my backups/été", "", ""},
      {"https://bücher.example/", "", "bücher.example", "/", "", ""},
      {"http://h/a[1]?b[]=%zz&c=\"d\"#x#y", "", "h", "/a[1]", "b[]=%zz&c=\"d\"", "x#y"},
      {"libsql://u:p@ss@db.example:8080", "u:p@ss", "db.example:8080", "", "", ""},
      {"http://[fe80::1%25eth0]:80/", "", "[fe80::1%25eth0]:80", "/", "", ""},
      {"http://u@127.0.0.1:4566/b?x", "u", "127.0.0.1:4566", "/b", "x", ""},
      {"///srv/x", "", "", "///srv/x", "", ""},
      {"/a?", "", "", "/a", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(PercentDecode, DecodesEscapesAsAsked) {
  // Plus::Blank turns a literal "+" into a blank, while "%2B" still decodes to "+". With
  // BadEscape::Kept, the first "%" of "%%41" stays because "%4" is not two digits, and "%41" then
  // gives "A". A refused escape is quoted with up to three bytes, fewer at the end of the text.
  struct Case {
    std::string in;
    Plus plus;
    BadEscape bad;
    std::string out;  // or the error's message
    bool fails = false;
  } cases[] = {
      {"a%20b%2fc%e2%82%AC", Plus::Kept, BadEscape::Refused, "a b/c\u20ac"},
      {"a+b%2B", Plus::Kept, BadEscape::Refused, "a+b+"},
      {"a+b%2B", Plus::Blank, BadEscape::Refused, "a b+"},
      {std::string("%00x", 4), Plus::Kept, BadEscape::Refused, std::string("\0x", 2)},
      {"", Plus::Kept, BadEscape::Refused, ""},
      {"x%zz", Plus::Kept, BadEscape::Refused, R"(invalid URL escape "%zz")", true},
      {"100%", Plus::Blank, BadEscape::Refused, R"(invalid URL escape "%")", true},
      {"%4", Plus::Kept, BadEscape::Refused, R"(invalid URL escape "%4")", true},
      {"%zz%41+100%", Plus::Kept, BadEscape::Kept, "%zzA+100%"},
      {"%%41", Plus::Blank, BadEscape::Kept, "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = PercentDecode(c.in, c.plus, c.bad);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.out);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace zarnu::base
