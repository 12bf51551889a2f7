// A deployment's environment as exports read it: the app's quoting rules, first place and last
// value, the required keys and boot.env.
#include "internal/export/env.h"

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/testutil/testutil.h"

namespace zarnu::export_ {
namespace {

// Also the way back in the round-trip tests, always in the Plain form. The message after << is
// evaluated only when the check fails, so error() is not called on a good result.
Env parse(std::string_view text) {
  auto env = ParseEnv(text);
  EXPECT_TRUE(env) << env.error().message();
  return env ? *env : Env();
}

// Raw literals show the text as it stands after "=" in a file. In "a\" the outer quotes go first,
// so the backslash does not protect the closing quote; it is then the last character inside, with
// nothing to escape, and stays. A blank before the opening quote makes the value unquoted, because
// only the very first and last characters are compared.
TEST(Plain, RemovesWhatTheAppRemoves) {
  struct Case {
    const char* name;
    std::string raw;
    std::string value;
  } cases[] = {
      {"bare", "value", "value"},
      {"double quotes", "\"a b\"", "a b"},
      {"escaped quote", R"("x\"y")", "x\"y"},
      {"escaped backslash", R"("a\\b")", "a\\b"},
      {"\\n is a line feed", R"("x\ny")", "x\ny"},
      {"\\\\n is a backslash and n, in one pass", R"("x\\ny")", "x\\ny"},
      {"other escapes stay", R"("a\tb")", "a\\tb"},
      {"a last lone backslash stays", R"("a\")", "a\\"},
      {"single quotes are verbatim", R"('x\ny')", "x\\ny"},
      {"double quotes inside single ones stay", "'\"x\"'", "\"x\""},
      {"one double quote", "\"", "\""},
      {"one single quote", "'", "'"},
      {"empty double quotes", "\"\"", ""},
      {"empty single quotes", "''", ""},
      {"mixed quotes stay", "\"x'", "\"x'"},
      {"a blank before the quote keeps it", " \"x\"", " \"x\""},
      {"blanks are never trimmed", "  x  ", "  x  "},
      {"one carriage return goes", "b\r", "b"},
      {"then quotes go", "\"b\"\r", "b"},
      {"a second carriage return stays", "b\r\r", "b\r"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(c.raw), c.value);
  }
}

TEST(ParseEnv, KeepsFirstPlaceAndLastValue) {
  // A stands on two lines and keeps the first place with the value 2. B loses its carriage return
  // and then its quotes, and the single quotes of C leave the backslash and n as two characters.
  Env env = parse("# comment\nA=1\nB=\"two\"\r\nA=2\n\nC='x\\ny'\n");
  EXPECT_EQ(env.Lines(), (std::vector<std::string>{"A=2", "B=two", "C=x\\ny"}));
  EXPECT_EQ(env.Get("A"), "2");
  EXPECT_EQ(env.Get("NONE"), "");

  env.Set("D", "new");
  // Set after D, yet A stays in front: changing an existing key does not move it.
  env.Set("A", "3");
  EXPECT_EQ(env.Lines(), (std::vector<std::string>{"A=3", "B=two", "C=x\\ny", "D=new"}));

  auto bad = ParseEnv("A=1\nnot a line\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "line 2 is not KEY=VALUE");
}

TEST(ReadEnv, NeedsTheFile) {
  testutil::TempDir dir;
  // Form defaults to Plain. The message starts with "stat" because the existence check fails
  // before envfile::Read, which would have accepted a missing file, is reached.
  auto missing = ReadEnv(dir / "absent.env");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist)) << missing.error().message();
  EXPECT_EQ(missing.error().message(),
            "stat " + (dir / "absent.env").string() + ": No such file or directory");

  testutil::WriteTestFile(dir / "bad.env", "A=1\nB\n");
  auto bad = ReadEnv(dir / "bad.env");
  ASSERT_FALSE(bad);
  // The path and line number come from envfile::Read and pass through ReadEnv unchanged.
  EXPECT_EQ(bad.error().message(), (dir / "bad.env").string() + ": line 2 is not KEY=VALUE");

  testutil::WriteTestFile(dir / "good.env", "URL=\"https://mail.example.com\"\n");
  auto good = ReadEnv(dir / "good.env");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Get("URL"), "https://mail.example.com");
}

TEST(Env, Missing) {
  // Has all six required keys. Rows add lines at the end, and since the last line of a key gives
  // its value, an added line blanks a key that was set.
  const std::string full =
      "DATABASE_URL=http://app.sqld:8080\nMASTRA_DATABASE_URL=http://mastra.sqld:8080\n"
      "ZARNU_ENCRYPTION_KEY=k\nBETTER_AUTH_SECRET=s\nBETTER_AUTH_URL=https://m.example.com\n"
      "ZARNU_OWNER_EMAIL=o@example.com\n";
  struct Case {
    const char* name;
    std::string text;
    // Order follows the required list, not the text: the blanks row adds ZARNU_OWNER_EMAIL before
    // DATABASE_URL but expects them the other way round. There, plain turns "" into nothing, and
    // the blank and tab are trimmed only for the test.
    std::vector<std::string> missing;
  } cases[] = {
      {"all set", full, {}},
      {"empty environment",
       "",
       {"DATABASE_URL", "MASTRA_DATABASE_URL", "ZARNU_ENCRYPTION_KEY", "BETTER_AUTH_SECRET",
        "BETTER_AUTH_URL", "ZARNU_OWNER_EMAIL"}},
      {"blanks only and empty quotes count, in the required order",
       full + "ZARNU_OWNER_EMAIL=  \t\nDATABASE_URL=\"\"\n",
       {"DATABASE_URL", "ZARNU_OWNER_EMAIL"}},
      {"a later line wins", full + "BETTER_AUTH_SECRET=\n", {"BETTER_AUTH_SECRET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text).Missing(), c.missing);
  }
}

TEST(Env, Boot) {
  // One line for each entry of kInstallKeys, so the first row's empty result shows that all of
  // them are skipped. A key added to that list needs a line here to be covered.
  const std::string install =
      "DATABASE_URL=u\nDATABASE_AUTH_TOKEN=t\nMASTRA_DATABASE_URL=m\n"
      "MASTRA_DATABASE_AUTH_TOKEN=mt\nZARNU_DB_DRIVER=sqld\nSQLD_AUTH_JWT_KEY=k\n"
      "SQLD_ADMIN_KEY=a\nZARNU_MAINTENANCE=1\nZARNU_UPDATER_SOCKET=/run/u.sock\n"
      "ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS=X\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> drop;
    std::string boot;
    // Empty when Boot must succeed; otherwise boot is not looked at. An empty boot alone does not
    // mean failure, as the first row shows.
    std::string error;
  } cases[] = {
      {"only install keys", install, {}, "", ""},
      {"kept keys in order, install keys skipped",
       "B=2\n" + install + "A=\"quoted value\"\nC=x=y\n",
       {},
       "B=2\nA=quoted value\nC=x=y\n",
       ""},
      {"drop is exact and case-sensitive", "A=1\nB=2\nb=3\n", {"B", "a"}, "A=1\nb=3\n", ""},
      {"dropping absent and install keys changes nothing",
       "A=1\nDATABASE_URL=u\n",
       {"NONE", "DATABASE_URL"},
       "A=1\n",
       ""},
      {"a line feed is refused",
       "A=1\nMULTI=\"x\\ny\"\n",
       {},
       "",
       "MULTI holds a line break, which an env file cannot carry; drop it with --drop-env MULTI "
       "and set it again after loading"},
      {"unless dropped", "A=1\nMULTI=\"x\\ny\"\n", {"MULTI"}, "A=1\n", ""},
      {"a carriage return is refused",
       "CR=\"x\r\"\n",
       {},
       "",
       "CR holds a line break, which an env file cannot carry; drop it with --drop-env CR and "
       "set it again after loading"},
      {"values that would lose quotes are single-quoted",
       "A=\"\\\"x\\\"\"\nB=\"'y'\"\nC='\"z\"'\nD=\"\nE=\"'\n",
       {},
       "A='\"x\"'\nB=''y''\nC='\"z\"'\nD=\"\nE=\"'\n",
       ""},
  };
  // The quoting row, traced: B is read as 'y' with its single quotes, gets another pair and is
  // written as ''y'', of which plain takes off only the outer one. D and E hold a lone quote,
  // which plain leaves alone, so they are written bare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boot = parse(c.text).Boot(c.drop);
    if (!c.error.empty()) {
      ASSERT_FALSE(boot);
      EXPECT_EQ(boot.error().message(), c.error);
      // A failed result holds no text, so the checks for success below do not apply.
      continue;
    }
    ASSERT_TRUE(boot) << boot.error().message();
    EXPECT_EQ(*boot, c.boot);
  }
}

// What Boot writes, ParseEnv gives back value for value.
TEST(Env, BootRoundTrips) {
  // The risky values begin and end with the same quote. Written bare, "a\nb\\" with its double
  // quotes would come back without them and with a real line feed; inside single quotes nothing is
  // unescaped. The value "" would come back empty and is written as '""'. A quote at one end only
  // needs no help, since plain removes quotes in pairs.
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"plain", "abc"},
      {"blanks", "  a b  "},
      {"double-quoted", "\"x\""},
      {"double-quoted with an escape-like text", "\"a\\nb\\\\\""},
      {"single-quoted", "'x'"},
      {"single quotes inside double ones", "\"'\""},
      {"one double quote", "\""},
      {"quote at one end only", "\"x"},
      {"two double quotes", "\"\""},
      {"two single quotes", "''"},
      {"backslashes", "a\\nb\\\\"},
      {"empty", ""},
      {"equals signs", "a=b=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.Set("KEY", c.value);
    auto boot = env.Boot({});
    ASSERT_TRUE(boot) << boot.error().message();
    Env back = parse(*boot);
    EXPECT_EQ(back.Get("KEY"), c.value) << *boot;
    // One line in, one line out: no part of the value may turn up as a second key.
    EXPECT_EQ(back.Lines().size(), 1u);
  }
}

// The file of a deployment elsewhere: each value bare or double-quoted, read back byte for byte.
TEST(Env, FileTextRoundTrips) {
  struct Case {
    const char* name;
    std::string value;
    std::string line;  // as FileText writes it
  } cases[] = {
      {"plain", "abc", "KEY=abc"},
      {"an address", "libsql://db.example.com:8443/a?tls=1&x=%20",
       "KEY=libsql://db.example.com:8443/a?tls=1&x=%20"},
      {"base64", "k+/x=", "KEY=k+/x="},
      {"empty", "", "KEY="},
      {"blanks", "  a b  ", "KEY=\"  a b  \""},
      {"a hash", "a #b", "KEY=\"a #b\""},
      {"a leading hash", "#x", "KEY=\"#x\""},
      {"equals signs", "a=b=c", "KEY=a=b=c"},
      {"double-quoted", "\"x\"", R"(KEY="\"x\"")"},
      {"single-quoted", "'x'", R"(KEY="'x'")"},
      {"one double quote", "\"", R"(KEY="\"")"},
      {"backslashes", "a\\nb\\\\", R"(KEY="a\\nb\\\\")"},
      {"a last backslash", "C:\\dir\\", R"(KEY="C:\\dir\\")"},
      {"an escaped quote in the text", "\\\"", R"(KEY="\\\"")"},
      {"a dollar", "$HOME", R"(KEY="$HOME")"},
      {"a line feed", "x\ny", R"(KEY="x\ny")"},
      {"a carriage return at the end", "x\r", "KEY=\"x\r\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.Set("KEY", c.value);
    const std::string text = env.FileText();
    EXPECT_EQ(text, c.line + "\n");
    Env back = parse(text);
    EXPECT_EQ(back.Get("KEY"), c.value) << text;
    // Writing what was read gives the same text, so repeated exports do not add layers of quotes
    // or backslashes.
    EXPECT_EQ(back.FileText(), text);
  }
}

// The install's .env as the stack hands it to the app: quotes are part of the value.
TEST(ReadEnv, RawKeepsTheValueAsTheAppGetsIt) {
  testutil::TempDir dir;
  // ESC holds a backslash and an n, not a line feed, so Boot accepts it below. A is repeated to
  // show that Raw changes how values are taken, not which line counts.
  testutil::WriteTestFile(dir / ".env", "QUOTEDVAL=\"x\"\nSINGLE='y'\nESC=\"a\\nb\"\nA=1\nA=2\n");
  auto raw = ReadEnv(dir / ".env", Form::Raw);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->Lines(),
            (std::vector<std::string>{"QUOTEDVAL=\"x\"", "SINGLE='y'", "ESC=\"a\\nb\"", "A=2"}));
  // boot.env carries them in forms that the plain reader gives back unchanged.
  auto boot = raw->Boot({});
  ASSERT_TRUE(boot) << boot.error().message();
  // Three values begin and end with a quote and gain a single pair, SINGLE included, which
  // therefore shows two at each end; A needs none.
  EXPECT_EQ(*boot, "QUOTEDVAL='\"x\"'\nSINGLE=''y''\nESC='\"a\\nb\"'\nA=2\n");
  EXPECT_EQ(parse(*boot).Lines(), raw->Lines());

  // The same file in the default Plain form loses the quotes that Raw kept, so the caller's choice
  // of form decides the value.
  auto shown = ReadEnv(dir / ".env");
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->Get("QUOTEDVAL"), "x");
}

}  // namespace
}  // namespace zarnu::export_
