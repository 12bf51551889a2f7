/*
 * Runs BaseURL over two tables: URLs it must rewrite, with the exact result, and URLs it must
 * refuse, with the exact message. Both loops put the input in the trace, so a failure shows which
 * URL it was.
 */
#include <gtest/gtest.h>

#include "internal/hrana/hrana.h"

namespace zarnu::hrana {
namespace {

TEST(BaseURL, Normalises) {
  // The scheme may be in upper case, while the host keeps its case. Port, credentials and IPv6
  // brackets survive, and a bare "?" leaves nothing behind.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"libsql://db-acme.turso.io/?authToken=x#frag", "https://db-acme.turso.io"},
      {"libsql://db.example.org/path/?q=1#f", "https://db.example.org/path"},
      {"LIBSQL://Db.Example.org", "https://Db.Example.org"},
      {"ws://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"wss://db.example.org", "https://db.example.org"},
      {"https://db.example.org/a//", "https://db.example.org/a/"},
      {"http://app.sqld:8080", "http://app.sqld:8080"},
      {"http://app.sqld:8080?", "http://app.sqld:8080"},
      {"http://user:pw@[::1]:8080/x", "http://user:pw@[::1]:8080/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = BaseURL(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BaseURL, Refuses) {
  // The shared end of the messages for URLs that parse but have no accepted scheme, an empty one
  // included.
  const std::string libsql =
      " is not a libSQL URL; use the sqld or Turso URL (libsql://, https:// or http://)";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://", R"("https://" has no host)"},
      {"https:///path", R"("https:///path" has no host)"},
      {"libsql:db", R"("libsql:db" has no host)"},
      {"postgres://u@db.example.org/app", R"("postgres://u@db.example.org/app")" + libsql},
      {"localhost:8080", R"("localhost:8080")" + libsql},
      {"", R"("")" + libsql},
      {"//db.example.org", R"("//db.example.org")" + libsql},
      {"127.0.0.1:8080",
       R"("127.0.0.1:8080" is not a database URL: first path segment in URL cannot contain colon)"},
      {"http://db.example.org:80x",
       R"("http://db.example.org:80x" is not a database URL: invalid port ":80x" after host)"},
      {"http://db.example.org/%zz",
       R"("http://db.example.org/%zz" is not a database URL: invalid URL escape "%zz")"},
      {"http://db.example.org/\n",
       R"("http://db.example.org/\n" is not a database URL: invalid control character in URL)"},
      {":8080", R"(":8080" is not a database URL: missing protocol scheme)"},
      {"http://db example.org",
       R"("http://db example.org" is not a database URL: invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = BaseURL(c.in);
    ASSERT_FALSE(got);
    // The input is quoted in the message, so a line end in it shows as a backslash and an n.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zarnu::hrana
