// The export run's checks and its run, against the real sqld (a deployment's two databases
// seeded as the app seals them, export_testing.h) and the HTTP fixture (the app's maintenance
// answer, a database that must not be asked): each check fails before the next step's effect.
#include "internal/export/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/export/export_testing.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::export_ {
namespace {

using ::testing::HasSubstr;
using testutil::HTTPFixture;
using testutil::ScopedEnv;

// The whole text is compared, not a part of it: a wrong key, a blob value and a malformed value
// must all give this one message, so the operator sees no difference between the ways an unseal
// can fail.
constexpr const char* kDoesNotOpen =
    "ZARNU_ENCRYPTION_KEY does not open this database's stored settings, so it is not the key "
    "this instance runs with; an export made with it could never be read";
// Expected for three different answers: a 200, a 503 without the maintenance header and a 503
// whose header is empty. The Run test also looks for it when the app answers 200.
constexpr const char* kNotInMaintenance =
    "the app is not in maintenance. Set ZARNU_MAINTENANCE on the app and redeploy, then run this "
    "again";

TEST(Source, TellsTheManagedServiceByItsDomain) {
  // The table below expects the built-in domain, so a value set in the environment of the test
  // process must not reach Source here.
  ScopedEnv domain("ZARNU_TURSO_DOMAIN", nullptr);
  // The pairs sit on the edges of the suffix rule: the port is cut before the comparison, the bare
  // domain has no label and dot in front of it, "appturso.io" lacks the dot, upper case differs
  // byte for byte, and the domain in the middle of a host does not count. Text that does not parse
  // gives "sqld" and no error.
  struct Case {
    const char* url;
    const char* kind;
  } cases[] = {
      {"libsql://app-acme.turso.io", "turso"},
      {"https://app-acme.aws-eu-west-1.turso.io:443/", "turso"},
      {"http://x.turso.io:8080", "turso"},
      {"libsql://turso.io", "sqld"},
      {"libsql://app.turso.io.evil.test", "sqld"},
      {"libsql://app.TURSO.IO", "sqld"},
      {"libsql://appturso.io", "sqld"},
      {"http://app.sqld:8080", "sqld"},
      {"http://[::1]:8080", "sqld"},
      {"::not a url", "sqld"},
      {"", "sqld"},
  };
  for (const auto& c : cases) EXPECT_EQ(Source(c.url), c.kind) << c.url;
  // The second value replaces the domain and does not add to it, so the host that was "turso" in
  // the table is now "sqld". It also shows that the setting is read again after earlier calls.
  // Being declared later, this guard is destroyed first.
  ScopedEnv other("ZARNU_TURSO_DOMAIN", "db.example");
  EXPECT_EQ(Source("libsql://a.db.example"), "turso");
  EXPECT_EQ(Source("libsql://a.turso.io"), "sqld");
}

TEST(Unseal, OpensTheAppsSealedValues) {
  const auto key = testing::NewAppKey();
  const auto other = testing::NewAppKey();
  // A leading space and a trailing line break are what a hand-edited environment file tends to
  // leave around the key; trimming must still give the exact 32 bytes.
  auto k = EncryptionKey(" " + key.text + "\n");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, key.bytes);
  // Text that is not base64 and valid base64 of the wrong length share one message. For example,
  // four characters without padding decode to only three bytes, and the empty text to none.
  for (const char* bad : {"", "c2hvcnQ=", "not base64!", "AAAA"}) {
    auto e = EncryptionKey(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "ZARNU_ENCRYPTION_KEY must be 32 bytes, base64-encoded");
  }

  // This plain text is 15 bytes long, and GCM keeps the length, so the ciphertext is exactly 20
  // base64 characters without padding. The changed-ciphertext case below relies on that when it
  // replaces the last four.
  const std::string sealed12 = testing::Seal(key.bytes, "[{\"name\":\"mx\"}]", 12);
  const std::string sealed16 = testing::Seal(key.bytes, "sixteen", 16);
  // An empty plain text gives an empty last field. The value still has its three colons, so it
  // must open to "" and not be refused as having too few fields.
  const std::string empty = testing::Seal(key.bytes, "", 12);
  // The broken values are cut from sealed12. Searching for ':' from index 3, just after "v1:",
  // finds the colon that ends the nonce, so the text after it is TAG:CIPHERTEXT and a new nonce
  // can be put in front. Ending the ciphertext with "AAA=" turns its last three bytes into two: 14
  // bytes instead of 15, valid base64 that cannot equal the original by chance, whatever the
  // random key and nonce were.
  struct Case {
    const char* name;
    std::string sealed;
    std::string key;
    std::string plain;  // empty with error
    std::string error;  // substring
  } cases[] = {
      {"a 12-byte nonce", sealed12, key.bytes, "[{\"name\":\"mx\"}]", ""},
      {"a 16-byte nonce", sealed16, key.bytes, "sixteen", ""},
      {"an empty value", empty, key.bytes, "", ""},
      {"the wrong key", sealed12, other.bytes, "", "authentication"},
      {"three fields", sealed12.substr(0, sealed12.rfind(':')), key.bytes, "",
       "the value is not sealed with v1"},
      {"another version", "v2" + sealed12.substr(2), key.bytes, "",
       "the value is not sealed with v1"},
      {"an empty nonce", "v1::" + sealed12.substr(sealed12.find(':', 3) + 1), key.bytes, "",
       "nonce"},
      {"a nonce that is no base64", "v1:***:" + sealed12.substr(sealed12.find(':', 3) + 1),
       key.bytes, "", "base64"},
      {"a changed ciphertext", sealed12.substr(0, sealed12.size() - 4) + "AAA=", key.bytes, "",
       "authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Unseal(c.key, c.sealed);
    // The error column decides which branch runs, because an empty plain is also the correct
    // result of the empty-value case.
    if (c.error.empty()) {
      ASSERT_TRUE(plain) << plain.error().message();
      EXPECT_EQ(*plain, c.plain);
    } else {
      // ASSERT leaves the test at once, so error() is never read from a result that holds a value.
      ASSERT_FALSE(plain);
      EXPECT_THAT(plain.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(CheckEncryptionKey, NeedsTheKeyThatOpensTheStoredSettings) {
  ZARNU_SQLD_OR_SKIP(server);
  const auto key = testing::NewAppKey();
  const auto ctx = Context::Background();
  // Each row pairs a stored value with the key text given to the check. The blob row is sealed
  // with the right key and still must fail, so the column's type matters and not just its bytes.
  // The last row fails on the key text itself and keeps that message instead of the fixed one.
  struct Case {
    const char* name;
    hrana::Value servers;  // null: no current row
    std::string key_text;
    std::string error;  // empty: passes
  } cases[] = {
      {"the right key, 12-byte nonce", testing::Seal(key.bytes, "[]", 12), key.text, ""},
      {"the right key, 16-byte nonce", testing::Seal(key.bytes, "[]", 16), key.text, ""},
      {"another key", testing::Seal(testing::NewAppKey().bytes, "[]"), key.text, kDoesNotOpen},
      {"a blob value", hrana::Value::Bytes(testing::Seal(key.bytes, "[]")), key.text, kDoesNotOpen},
      {"three fields", "v1:AAAA:AAAA", key.text, kDoesNotOpen},
      {"a key that is not 32 bytes", testing::Seal(key.bytes, "[]"),
       "c2hvcnQ=", "ZARNU_ENCRYPTION_KEY must be 32 bytes, base64-encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case keeps the current row of an earlier case from answering for
    // this one.
    auto db = testing::NewNamespace(*server);
    testing::SeedApp(db, c.servers);
    auto ok = CheckEncryptionKey(ctx, db, c.key_text);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }

  // This database is used twice and the order matters: first it has no instance_config table, so
  // the query itself fails and the error carries a prefix; then the table exists without a row,
  // which gets its own message about preflight.
  auto bare = testing::NewNamespace(*server);
  auto missing = CheckEncryptionKey(ctx, bare, key.text);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("reading the stored settings: "));
  testing::RunSQL(bare, {"CREATE TABLE instance_config (servers, is_current INTEGER)"});
  auto none = CheckEncryptionKey(ctx, bare, key.text);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the app database has no stored settings yet; run preflight against it before "
            "exporting");
}

// The paths go from no sign of maintenance to a full answer. A missing or empty time means "not in
// maintenance", while a time that does not parse is a separate error that quotes the value, so a
// misconfigured app is not mistaken for a running one.
TEST(CheckMaintenance, CountsOnlyA503WithItsTime) {
  HTTPFixture app;
  app.Handle("GET", "/ok", [](const auto&) { return testing::Answer(200, {}); });
  app.Handle("GET", "/bare", [](const auto&) { return testing::Answer(503, {}); });
  app.Handle("GET", "/empty", [](const auto&) {
    return testing::Answer(503, {{"Zarnu-Maintenance", ""}});
  });
  app.Handle("GET", "/word", [](const auto&) {
    return testing::Answer(503, {{"Zarnu-Maintenance", "yesterday"}});
  });
  app.Handle("GET", "/on", [](const auto&) {
    return testing::Answer(
        503, {{"Zarnu-Maintenance", "2026-03-14T10:00:00.123456Z"}, {"Zarnu-Version", "v1.4.0"}});
  });
  // 12:00 at +02:00 is 10:00 UTC, so the offset must be applied for Since to equal at10. Only one
  // "v" is taken off the version: "vv2" becomes "v2".
  app.Handle("GET", "/vv", [](const auto&) {
    return testing::Answer(
        503, {{"Zarnu-Maintenance", "2026-03-14T12:00:00+02:00"}, {"Zarnu-Version", "vv2"}});
  });
  app.Handle("GET", "/noversion", [](const auto&) {
    return testing::Answer(503, {{"Zarnu-Maintenance", "2026-03-14T10:00:00Z"}});
  });
  // The handler builds its target when it is called, so it captures the fixture by reference. The
  // answer that counts is the one behind the redirect, with its time and version.
  app.Handle("GET", "/moved",
             [&](const auto&) { return HTTPFixture::Response::Redirect(301, app.URL("/on")); });
  auto client = http::Client::New({});
  ASSERT_TRUE(client);
  // The dereference is unchecked because the text is a fixed, valid RFC 3339 time. The fraction in
  // "/on" is added to it below, which shows that microseconds survive the parsing.
  const TimePoint at10 = *base::ParseRFC3339("2026-03-14T10:00:00Z");

  struct Case {
    const char* path;
    std::string error;
    TimePoint since;
    std::string version;
  } cases[] = {
      {"/ok", kNotInMaintenance, {}, ""},
      {"/bare", kNotInMaintenance, {}, ""},
      {"/empty", kNotInMaintenance, {}, ""},
      {"/word",
       app.URL("/word") + " answered Zarnu-Maintenance \"yesterday\", which is not a time",
       {},
       ""},
      {"/on", "", at10 + std::chrono::microseconds(123456), "1.4.0"},
      {"/vv", "", at10, "v2"},
      {"/noversion", "", at10, ""},
      {"/moved", "", at10 + std::chrono::microseconds(123456), "1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = CheckMaintenance(Context::Background(), *client, app.URL(c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Since, c.since);
      EXPECT_EQ(m->Version, c.version);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
  // The recorded requests include the one that followed the redirect from "/moved" to "/on", so
  // the Accept header must be sent on that second request too.
  for (const auto& req : app.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("Accept"), "application/json");
  }

  // The space in the host makes this unparsable, and the message names the address as the problem.
  // The next case is a well-formed address where nothing is expected to listen, so there the
  // request fails and the error has the other prefix.
  auto bad = CheckMaintenance(Context::Background(), *client, "http://a b/");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("\"http://a b/\" is not a URL: "));
  const std::string gone = "http://127.0.0.1:1/";
  auto refused = CheckMaintenance(Context::Background(), *client, gone);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("checking " + gone + " for maintenance: "));
}

TEST(WaitForWork, WaitsForLeasesToEndWithinTheLimit) {
  ZARNU_SQLD_OR_SKIP(server);
  const auto ctx = Context::Background();
  base::FakeClock clock;
  // Leases are stored as milliseconds since the epoch. They are computed from the fake clock, so
  // the test moves time only through the pauses that WaitForWork makes.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  auto db = testing::NewNamespace(*server);
  testing::SeedApp(db, "v1:AAAA:AAAA:AAAA");
  std::vector<std::string> lines;
  LineFunc logf = [&](std::string_view l) { lines.emplace_back(l); };

  // Expired leases and no leases count as idle: no line, no pause.
  testing::RunSQL(db, {"INSERT INTO workflow_run VALUES ('old', " + std::to_string(now - 1) +
                       "), ('done', NULL), ('edge', " + std::to_string(now) + ")"});
  // The lease "edge" ends exactly now and already counts as over: only a lease that ends later
  // than the current time is running work.
  auto idle = WaitForWork(ctx, db, std::chrono::seconds(5), std::chrono::seconds(300), clock, logf);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(clock.Slept(), Duration::zero());

  // Two runs and a tick whose leases run out after 12 s end the wait on the fourth check.
  const std::string soon = std::to_string(now + 12'000);
  testing::RunSQL(db, {"INSERT INTO workflow_run VALUES ('a', " + soon + "), ('b', " + soon + ")",
                       "INSERT INTO workflow_tick VALUES ('t', " + soon + ")"});
  // The checks come at 0, 5, 10 and 15 s. The first three still see leases that end at 12 s and
  // the fourth sees none, so there are three pauses of 5 s.
  auto ended =
      WaitForWork(ctx, db, std::chrono::seconds(5), std::chrono::seconds(300), clock, logf);
  ASSERT_TRUE(ended) << ended.error().message();
  // Three checks find work, yet one line is logged, with the counts of the first check. The
  // expired rows from the first part are still in the table and are not counted.
  EXPECT_EQ(lines, std::vector<std::string>{"waiting for 2 running workflow runs and 1 ticks to "
                                            "finish"});
  EXPECT_EQ(clock.Slept(), std::chrono::seconds(15));

  // A lease that outlasts the limit.
  lines.clear();
  // The fake clock has moved on by 15 s, so the new lease is placed an hour after that moment, far
  // beyond the 60 s limit.
  const int64_t later = now + 15'000;
  testing::RunSQL(
      db, {"INSERT INTO workflow_tick VALUES ('long', " + std::to_string(later + 3'600'000) + ")"});
  auto stuck = WaitForWork(ctx, db, std::chrono::seconds(5), std::chrono::seconds(60), clock, logf);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(),
            "work is still running; a worker on another host may be missing ZARNU_MAINTENANCE");
  EXPECT_EQ(lines.size(), 1u);
  // Slept is a running total over the calls: the 15 s from before plus the full limit of 60 s, and
  // no pause beyond it.
  EXPECT_EQ(clock.Slept(), std::chrono::seconds(15 + 60));

  // The pause ends with the context.
  auto [cancelled, cancel] = ctx.WithCancel();
  // Cancelled before the call, while the hour-long lease is still held, so the wait cannot end as
  // idle. The error must still be recognisable as ErrCanceled, so that a caller can tell a stop
  // from a timeout.
  cancel();
  auto stopped =
      WaitForWork(cancelled, db, std::chrono::seconds(5), std::chrono::seconds(60), clock, logf);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled)) << stopped.error().message();

  // Without the workflow tables the query fails. That must be an error and not be read as "no work
  // is running".
  auto bare = testing::NewNamespace(*server);
  auto failed =
      WaitForWork(ctx, bare, std::chrono::seconds(5), std::chrono::seconds(60), clock, logf);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("checking for running work: "));
}

// The plain copy, the work copy and the partial archive are there at once: 3.3 times the
// databases, and 2.2 times the extra files, which are written already.
TEST(CheckSpace, NeedsThreePointThreeTimesTheDatabases) {
  ZARNU_SQLD_OR_SKIP(server);
  const auto ctx = Context::Background();
  auto app = testing::NewNamespace(*server);
  auto mastra = testing::NewNamespace(*server);
  testing::SeedApp(app, "x");
  testing::SeedMastra(mastra);
  // The sizes are measured and not written down as constants, since they depend on how the server
  // lays out the seeded tables. The expected figures below are built from them.
  auto appSize = dbcopy::Size(ctx, app);
  auto mastraSize = dbcopy::Size(ctx, mastra);
  ASSERT_TRUE(appSize && mastraSize);
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir / "extra.bin", std::string(3'000'001, 'x'), 0600));
  // The second source does not exist. It counts as 0 bytes, so the expected need contains only the
  // size of extra.bin.
  const std::vector<archive::Source> extra = {{"extra.bin", dir / "extra.bin"},
                                              {"gone.bin", dir / "gone.bin"}};
  const uint64_t databases = *appSize + *mastraSize;
  const uint64_t total = 3'000'001 + databases;
  // The tenths are summed first and divided once, so a single rounding down happens. With
  // databases of 100,000 bytes: 3,300,000 + 66,000,022 = 69,300,022, and a tenth of that is
  // 6,930,002 bytes. Rounding each part separately could differ by a byte, which the exact limits
  // below would notice.
  const uint64_t need = (databases * 33 + 3'000'001 * 22) / 10;

  // Gives a free-space function that reports n for any folder. The inner lambda copies n, because
  // the parameter is gone by the time CheckSpace calls it.
  auto fixed = [](uint64_t n) {
    return [n](const std::filesystem::path&) -> Result<uint64_t> { return n; };
  };
  EXPECT_TRUE(CheckSpace(ctx, {&app, &mastra}, dir.path(), extra, fixed(need)));
  // One byte less than the need must fail, while exactly the need passed on the line before.
  auto short_ = CheckSpace(ctx, {&app, &mastra}, dir.path(), extra, fixed(need - 1));
  ASSERT_FALSE(short_);
  // Megabytes are 1,048,576 bytes, rounded down, so the free and the needed figure can print as
  // the same number although the check failed by one byte. The last figure is the total with the
  // extra file and without any factor.
  EXPECT_EQ(
      short_.error().message(),
      fmt::format("{} has {} MB free; this export needs about {} MB (the databases are {} MB, "
                  "held at once in plain form, encrypted, and in the archive being written)",
                  dir.path().string(), (need - 1) / 1048576, need / 1048576, total / 1048576));
  // Without extra files the need is 3.3 times the databases alone.
  EXPECT_TRUE(CheckSpace(ctx, {&app, &mastra}, dir.path(), {}, fixed(databases * 33 / 10)));
  EXPECT_FALSE(CheckSpace(ctx, {&app, &mastra}, dir.path(), {}, fixed(databases * 33 / 10 - 1)));
  // A failure to find the free space stops the export with the folder's name in the message; it is
  // not taken as enough room.
  auto broken = CheckSpace(
      ctx, {&app, &mastra}, dir.path(), extra,
      [](const std::filesystem::path&) -> Result<uint64_t> { return Error("statvfs: boom"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "checking free space in " + dir.path().string() + ": statvfs: boom");

  // The real figure of this folder.
  auto real = archive::FreeBytes(dir.path());
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_GT(*real, 0u);
  // A folder that does not exist is an error, so the figure has to be asked for a folder that is
  // already there.
  EXPECT_FALSE(archive::FreeBytes(dir / "missing"));
}

TEST(Run, EachCheckFailsBeforeTheNextStepsEffect) {
  ZARNU_SQLD_OR_SKIP(server);
  testing::Deployment d(*server);
  HTTPFixture elsewhere;  // a database that must not be asked
  testutil::TempDir dir;
  // Two levels that do not exist yet, so the mere presence of "exports" would show that a run
  // created its output folder too early.
  const auto out = dir / "exports" / "nightly";

  // Each case starts from the deployment's working options and breaks one thing. asksApp shows how
  // far the run got: false means that it stopped without a request to the app's address.
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string error;  // substring
    bool asksApp;       // the maintenance address is asked
  } cases[] = {
      {"two required keys missing",
       [&](Options& o) {
         std::string text;
         // Copies the environment without three of its keys. DATABASE_URL comes back with the
         // address that must not be asked, BETTER_AUTH_SECRET comes back blank, and
         // ZARNU_OWNER_EMAIL stays away, so a blank value and a missing key must be reported alike
         // and in one message.
         for (const auto& l : o.Env.Lines()) {
           if (!l.starts_with("BETTER_AUTH_SECRET=") && !l.starts_with("ZARNU_OWNER_EMAIL=") &&
               !l.starts_with("DATABASE_URL=")) {
             text += l + "\n";
           }
         }
         o.Env = *ParseEnv(text + "DATABASE_URL=" + elsewhere.URL() + "\nBETTER_AUTH_SECRET= \n");
         // Without this client the run would have to use the address from the environment, so a
         // database read before the key check would show up as a request at elsewhere.
         o.AppDB.reset();
       },
       "the environment lacks BETTER_AUTH_SECRET, ZARNU_OWNER_EMAIL; a platform that hides "
       "sensitive values on pull needs them added to the file by hand",
       false},
      {"no recipient", [](Options& o) { o.Recipients.clear(); },
       "pass at least one --recipient public key", false},
      {"an app address that is no database",
       [](Options& o) { o.Env.Set("DATABASE_URL", "ftp://db.example.com"); },
       "DATABASE_URL: \"ftp://db.example.com\" is not a libSQL URL", false},
      {"a Mastra address that is no database",
       [](Options& o) { o.Env.Set("MASTRA_DATABASE_URL", "ftp://db.example.com"); },
       "MASTRA_DATABASE_URL: ", false},
      {"only one client given: both come from the environment",
       [&](Options& o) {
         // The app client is still set, but a single client is ignored. The read of the stored
         // settings therefore goes to this address, which has no handler for it, and fails there.
         o.Env.Set("DATABASE_URL", elsewhere.URL());
         o.MastraDB.reset();
       },
       "reading the stored settings: ", false},
      {"another key",
       [](Options& o) { o.Env.Set("ZARNU_ENCRYPTION_KEY", testing::NewAppKey().text); },
       kDoesNotOpen, false},
      {"--force without a version", [](Options& o) { o.Force = true; },
       "--force needs --app-version, the release the app ran", false},
      {"a known maintenance start still needs the version",
       [](Options& o) { o.MaintenanceSince = TimePoint(std::chrono::seconds(1)); },
       "the app did not report its version; pass --app-version", false},
      {"an app that is not in maintenance", [&](Options& o) { o.AppURL = d.site.URL("/up"); },
       kNotInMaintenance, true},
      {"a version neither given nor reported", [&](Options& o) { o.AppURL = d.site.URL("/quiet"); },
       "the app did not report its version; pass --app-version", true},
  };
  d.site.Handle("GET", "/up", [](const auto&) { return testing::Answer(200, {}); });
  // In maintenance but without a Zarnu-Version header, so the maintenance check passes and the
  // missing version is what stops the run.
  d.site.Handle("GET", "/quiet", [](const auto&) {
    return testing::Answer(503, {{"Zarnu-Maintenance", "2026-03-14T10:00:00Z"}});
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = d.options(out);
    c.change(o);
    // The site is shared by all cases and its count keeps growing, so each case compares with the
    // count from just before its own run.
    const size_t asked = d.site.RequestCount();
    auto r = export_::Run(Context::Background(), o);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_EQ(d.site.RequestCount() > asked, c.asksApp);
    EXPECT_FALSE(std::filesystem::exists(dir / "exports")) << "no folder before the checks pass";
  }
  // Two cases put this address in the environment. The one with missing keys must stop before
  // using it, so the single request belongs to the other.
  EXPECT_EQ(elsewhere.RequestCount(), 1u) << "only the one-client case reaches the env's database";
}

TEST(Run, StopsAtRunningWorkAndLeavesNoTemporaryFolder) {
  ZARNU_SQLD_OR_SKIP(server);
  testing::Deployment d(*server);
  testutil::TempDir dir;
  // The lease is measured on the deployment's fake clock, the one the run waits on. An hour ahead
  // outlasts the 10 s limit without any real waiting.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.clock.Now().time_since_epoch())
          .count();
  testing::RunSQL(
      d.app, {"INSERT INTO workflow_run VALUES ('r', " + std::to_string(now + 3'600'000) + ")"});
  // Stands for a temporary folder left by an earlier run. It has the archive's prefix, and it must
  // be gone afterwards even though this run fails while waiting for work.
  ASSERT_TRUE(base::MakeDirs(dir / (std::string(archive::kTempPrefix) + "123"), 0700));
  std::vector<std::string> lines;
  Options o = d.options(dir.path());
  o.Wait = std::chrono::seconds(10);
  o.Logf = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = export_::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("work is still running"));
  EXPECT_EQ(lines, std::vector<std::string>{"waiting for 1 running workflow runs and 0 ticks to "
                                            "finish"});
  EXPECT_FALSE(testing::HoldsTemp(dir.path())) << "the stale folder is swept";

  // A value that boot.env cannot carry stops the run after the checks, before any copy.
  testing::RunSQL(d.app, {"DELETE FROM workflow_run"});
  // Run takes its options by value, so o is unchanged by the first call and can be used again with
  // one more variable. With the lease row deleted, the run now gets past the wait and fails on
  // this value.
  o.Env.Set("GREETING", "two\nlines");
  auto broken = export_::Run(Context::Background(), o);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("GREETING holds a line break"));
  EXPECT_FALSE(testing::HoldsTemp(dir.path()));
  // Stricter than the check for temporary folders: no finished or partial archive may be left in
  // the output folder either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace zarnu::export_
