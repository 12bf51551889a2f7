/*
 * Pins the content of zarnu.json and what the record says about running work. Create and Update
 * are compared with golden files byte for byte, and Load is fed hand-written text for defaults,
 * key matching and error messages. fullState is the in-memory twin of testdata/full.json and
 * serves both directions, so the two must be changed together. The last tests build a State in
 * memory and ask it for the running operation, the holder and the start of an upgrade.
 */
#include "internal/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/settings/settings.h"
#include "internal/testutil/testutil.h"

namespace zarnu::state {
namespace {

namespace fs = std::filesystem;

// A golden file with this tool's version in place of @VERSION@.
std::string golden(const std::string& name) {
  // The path is relative, so the tests must run in the folder that holds testdata.
  std::string text = testutil::ReadTestFile(fs::path("testdata") / name);
  // The placeholder is 9 characters long, hence the 9 in the replacement, and only its first
  // occurrence is filled in.
  auto at = text.find("@VERSION@");
  if (at != std::string::npos) text.replace(at, 9, settings::Version());
  return text;
}

// The record that testdata/full.json holds.
State fullState() {
  // WrittenBy stays empty here: Create stamps it when writing, and the reading test sets it before
  // it compares.
  State st = New();
  st.AppPort = 3100;
  st.App = {"1.4.0",
            {"ghcr.io/example/app:1.4.0", "ghcr.io/example/app:1.4.0-preflight",
             "ghcr.io/example/app:1.4.0-worker"}};
  auto& c = st.Components;
  c.Sqld.emplace();
  c.Caddy = Caddy{"mail.example.com"};
  c.Updater = Updater{"systemd"};
  c.Worker = Worker{2};
  c.Redis.emplace();
  c.Objstore = Objstore{"/srv/objects", true};
  c.GatewayResend = GatewayResend{
      "example.com", "resend.mail.example.com", "stack", "objstore", "0.4.2", "d-123", "w-456"};
  // Inserted out of order: the file lists the domains sorted.
  c.GatewayCloudflare["b.example"] = {"acc2", "zone2", "d2", "https://gw.b.example", {}, "0.4.1"};
  // The second address carries "&", "<" and ">", which are escaped in the file and must come back
  // plain. The entry above has no addresses, so its key is left out.
  c.GatewayCloudflare["a.example"] = {
      "acc",  "zone", "d1", "https://gw.a.example", {"hello@a.example", "R&D <team@a.example>"},
      "0.4.2"};
  // Again inserted in reverse, "d.example" before "c.example", to show that the order in the file
  // is that of the sorted map.
  c.GatewaySES["d.example"] = {"us-east-1", "123456789012", "https://lambda.d.example", "zarnu",
                               "0.4.0"};
  c.GatewaySES["c.example"] = {"eu-west-1", "123456789012", "https://lambda.c.example", "zarnu",
                               "0.4.2"};
  st.Updater.Previous = Images{"ghcr.io/example/app:1.3.0", "ghcr.io/example/app:1.3.0-preflight",
                               "ghcr.io/example/app:1.3.0-worker"};
  st.Updater.SnapshotAt = "2026-01-02T15:04:05Z";
  // Compact text whose members are not in alphabetical order. Last is compared as a string, so a
  // reader that sorted the members or added spaces would fail the round trip.
  st.Updater.Last =
      R"({"id":"u-1","kind":"UPGRADE_KIND_UPGRADE","toVersion":"1.4.0","fromVersion":"1.3.0",)"
      R"("state":"UPGRADE_STATE_FAILED","step":"UPGRADE_STEP_PREFLIGHT",)"
      R"("error":"preflight said <no>","startedAt":"2026-01-02T15:04:05.5Z","requestedBy":"root"})";
  st.ExportRecipients = {"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"};
  // The time is kept as text: its nine fraction digits and its +02:00 offset must survive
  // unchanged, without conversion to UTC.
  st.Running = Operation{"export", "2026-01-02T16:00:00.123456789+02:00"};
  return st;
}

// Writes text as the state file of a fresh folder and loads it.
Result<State> loadText(const testutil::TempDir& dir, const std::string& text) {
  // Goes around Create and Update, so the file can hold text that this tool would never write
  // itself.
  testutil::WriteTestFile(Path(dir.path()), text);
  return Load(dir.path());
}

TEST(New, Defaults) {
  State st = New();
  EXPECT_EQ(st.SchemaVersion, 1);
  EXPECT_EQ(st.AppPort, 3000);
  EXPECT_EQ(st.Updater.Last, "null");
  EXPECT_EQ(st.WrittenBy, "");
  // Compares with an empty Components as a whole, so a component that New() switched on would show
  // up here without a check of its own.
  EXPECT_EQ(st.Components, Components{});
  EXPECT_FALSE(st.Updater.Previous);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(Path("/opt/zarnu-suite"), fs::path("/opt/zarnu-suite/zarnu.json"));
}

TEST(Create, WritesTheGoldenFileForNew) {
  testutil::TempDir dir;
  State st = New();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), golden("new.json"));
  // The caller's record is stamped as well.
  EXPECT_EQ(st.WrittenBy, settings::Version());
  // Owner read and write only, the mode that makes Load point to sudo when another user runs the
  // command.
  EXPECT_EQ(testutil::FileMode(Path(dir.path())), 0600u);
}

TEST(Create, WritesTheGoldenFileForAFullState) {
  testutil::TempDir dir;
  State st = fullState();
  st.SchemaVersion = 0;  // always written as 1
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), golden("full.json"));
}

TEST(Create, EscapesLineSeparatorsAndReplacesInvalidUTF8) {
  testutil::TempDir dir;
  State st = New();
  // The bytes e2 80 a8 are the line separator U+2028, and ff is not valid in UTF-8 at all. The
  // letter r and the "<" each end the hex escape before them, since neither is a hex digit.
  st.App.Version = "1.4\xe2\x80\xa8rc\xff<";
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  std::string text = testutil::ReadTestFile(Path(dir.path()));
  EXPECT_NE(text.find(R"("version": "1.4\u2028rc\ufffd\u003c")"), std::string::npos) << text;
  auto back = Load(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  // The separator and "<" come back as they were, but the invalid byte is lost for good: it
  // returns as ef bf bd, the replacement character U+FFFD.
  EXPECT_EQ(back->App.Version, "1.4\xe2\x80\xa8rc\xef\xbf\xbd<");
}

TEST(Load, ReadsTheGoldenFilesBack) {
  for (const char* name : {"new.json", "full.json"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    std::string text = golden(name);
    auto st = loadText(dir, text);
    ASSERT_TRUE(st) << st.error().message();
    State want = std::string(name) == "new.json" ? New() : fullState();
    // The golden text has the version filled in, while New() and fullState() leave the writer
    // empty.
    want.WrittenBy = settings::Version();
    // Last comes back as compact JSON in its stored member order.
    EXPECT_EQ(*st, want);

    // An unchanged record is written back byte for byte, twice over.
    for (int i = 0; i < 2; ++i) {
      // The change does nothing, yet the file is decoded, encoded and replaced each time. The
      // second pass starts from this tool's own output, so a difference that builds up from write
      // to write would be caught.
      auto again = Update(Context::Background(), dir.path(), [](State&) { return Ok(); });
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), text);
    }
  }
}

TEST(Load, OptionalFieldsAreLeftOutWhenEmpty) {
  testutil::TempDir dir;
  State st = New();
  // The initialiser stops after the version, which leaves ResendDomainID and WebhookID empty.
  st.Components.GatewayResend =
      GatewayResend{"example.com", "resend.example.com", "own", "dir", "0.4.2"};
  st.Components.GatewayCloudflare.clear();
  st.ExportRecipients.clear();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  std::string text = testutil::ReadTestFile(Path(dir.path()));
  // Matches the whole block with its indent, so it also shows that "version" is the last member
  // and that no comma follows it.
  EXPECT_NE(text.find(R"("gateway-resend": {
      "domain": "example.com",
      "host": "resend.example.com",
      "database": "own",
      "blobs": "dir",
      "version": "0.4.2"
    }
  },)"),
            std::string::npos)
      << text;
  // Looks for the bare words anywhere in the file, so no value in the record above may contain one
  // of them.
  for (const char* key : {"resendDomainId", "webhookId", "gateway-cloudflare", "gateway-ses",
                          "exportRecipients", "running"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST(Load, Defaults) {
  struct Case {
    const char* name;
    const char* text;
    int appPort;
    const char* last;
  };
  // Absent, null and zero values all end in a default: port 0 reads as 3000, and a schema version
  // of -1 is accepted. A present "last" loses its spaces but keeps its order, so "z" stays before
  // "a".
  const Case cases[] = {
      {"empty object", "{}", 3000, "null"},
      {"no schema version reads as the current format", R"({"appPort": 3200})", 3200, "null"},
      {"app port 0", R"({"schemaVersion": 1, "appPort": 0})", 3000, "null"},
      {"negative schema version", R"({"schemaVersion": -1})", 3000, "null"},
      {"last absent", R"({"updater": {"snapshotAt": ""}})", 3000, "null"},
      {"last null", R"({"updater": {"last": null}})", 3000, "null"},
      {"last kept in its member order", R"({"updater": {"last": {"z": 1, "a": [true]}}})", 3000,
       R"({"z":1,"a":[true]})"},
      {"null top level", "null", 3000, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto st = loadText(dir, c.text);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->AppPort, c.appPort);
    EXPECT_EQ(st->Updater.Last, c.last);
  }
}

TEST(Load, WritesNullLastBack) {
  testutil::TempDir dir;
  testutil::WriteTestFile(Path(dir.path()), R"({"schemaVersion": 1, "updater": {}})");
  ASSERT_TRUE(Update(Context::Background(), dir.path(), [](State&) { return Ok(); }));
  // The input names neither a port nor "last", so the equality shows that Load filled in the
  // defaults and that the write spelled them out.
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), golden("new.json"));
}

TEST(Load, MatchesKeysWithoutRegardToCase) {
  // Mixes the case of keys on every level, from the top one down to a gateway's record, and adds
  // an unknown key that must be skipped.
  testutil::TempDir dir;
  // "\u017f" is the long s, which folds onto "s" as well.
  auto st = loadText(dir, R"({
    "SCHEMAVERSION": 1, "AppPort": 3300, "unknown": {"x": 1},
    "App": {"VERSION": "1.0.0", "Images": {"APP": "a", "preflight": "p", "Worker": "w"}},
    "Components": {"\u017fqld": {}, "CADDY": {"Domain": "d.example"},
                   "Gateway-SES": {"Mixed.Example": {"REGION": "eu-west-1"}}},
    "UPDATER": {"Last": {"State": "UPGRADE_STATE_RUNNING", "StartedAt": "2026-01-02T15:04:05Z"}},
    "exportrecipients": ["k"], "Running": {"KIND": "move", "startedat": "2026-01-02T15:04:05Z"}
  })");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->AppPort, 3300);
  EXPECT_EQ(st->App, (App{"1.0.0", {"a", "p", "w"}}));
  EXPECT_TRUE(st->Components.Sqld);
  EXPECT_EQ(st->Components.Caddy, Caddy{"d.example"});
  // Map keys are domains and stay as they are written.
  ASSERT_EQ(st->Components.GatewaySES.count("Mixed.Example"), 1u);
  // Indexing a map adds an entry when the key is missing, so the count above has to be checked
  // first.
  EXPECT_EQ(st->Components.GatewaySES["Mixed.Example"].Region, "eu-west-1");
  EXPECT_EQ(st->ExportRecipients, std::vector<std::string>{"k"});
  EXPECT_EQ(st->Running, (Operation{"move", "2026-01-02T15:04:05Z"}));
  // Last is kept as raw text with "State" and "StartedAt" spelled as in the file, so the decoder
  // of the upgrade head has to ignore case by itself.
  EXPECT_TRUE(st->RunningUpgradeStart());
  EXPECT_TRUE(st->RunningOperation());
}

TEST(Load, Errors) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer: some inputs hold NUL bytes, and their "s" literals keep
    // the full length where a pointer would stop at the first NUL.
    std::string text;
    const char* message;
  };
  using namespace std::string_literals;
  // Columns count from 1 and name the offending byte: in "{}" followed by a NUL, that byte is
  // column 3. A newer schema is reported before any key is judged, so the case with version 3 and
  // a text port asks for the update and does not complain about the port. Type errors carry the
  // path to the value, with a map key in brackets and quotes and a list position as a plain index
  // such as [0].
  const Case cases[] = {
      {"newer schema", R"({"schemaVersion": 2, "writtenBy": "0.9.0"})",
       "zarnu.json was written by Zarnu CLI 0.9.0; run sudo zarnu self-update"},
      {"newer schema with keys this tool cannot read",
       R"({"schemaVersion": 3, "writtenBy": "1.0.0", "appPort": "3000"})",
       "zarnu.json was written by Zarnu CLI 1.0.0; run sudo zarnu self-update"},
      {"not JSON", "{\"appPort\": ",
       "zarnu.json: parse error at line 1, column 13: syntax error "
       "while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"trailing text", R"({"appPort": 3000} x)",
       "zarnu.json: parse error at line 1, column 19: syntax error while parsing value - invalid "
       "literal; last read: '3000} x'; expected end of input"},
      {"NUL and trailing bytes", "{\"appPort\": 3000}\n\0{\"appPort\": 1}"s,
       "zarnu.json: parse error at line 2, column 1: unexpected NUL byte"},
      {"NUL at the end", "{}\0"s,
       "zarnu.json: parse error at line 1, column 3: unexpected NUL byte"},
      {"NUL inside a value", "{\"writtenBy\": \"0.1\0\"}"s,
       "zarnu.json: parse error at line 1, column 19: unexpected NUL byte"},
      {"empty file", "",
       "zarnu.json: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"schema version of the wrong type", R"({"schemaVersion": "1"})",
       "zarnu.json: schemaVersion: want an integer, not a string"},
      {"app port of the wrong type", R"({"appPort": "3000"})",
       "zarnu.json: appPort: want an integer, not a string"},
      {"fractional port", R"({"appPort": 3000.5})",
       "zarnu.json: appPort: want an integer, not a fractional number"},
      {"port out of range", R"({"appPort": 99999999999})",
       "zarnu.json: appPort: 99999999999 is out of range"},
      {"top level not an object", "[]", "zarnu.json: want an object, not an array"},
      {"component not an object", R"({"components": {"caddy": "on"}})",
       "zarnu.json: components.caddy: want an object, not a string"},
      {"replicas of the wrong type", R"({"components": {"worker": {"replicas": true}}})",
       "zarnu.json: components.worker.replicas: want an integer, not a boolean"},
      {"direct of the wrong type", R"({"components": {"objstore": {"direct": "yes"}}})",
       "zarnu.json: components.objstore.direct: want a boolean, not a string"},
      {"domain record of the wrong type",
       R"({"components": {"gateway-ses": {"a.example": {"region": 1}}}})",
       "zarnu.json: components.gateway-ses[\"a.example\"].region: want a string, not a number"},
      {"address list of the wrong type",
       R"({"components": {"gateway-cloudflare": {"a.example": {"addresses": [1]}}}})",
       "zarnu.json: components.gateway-cloudflare[\"a.example\"].addresses[0]: want a string, "
       "not a number"},
      {"recipients of the wrong type", R"({"exportRecipients": "k"})",
       "zarnu.json: exportRecipients: want a list of strings, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto st = loadText(dir, c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(Load, MissingFile) {
  testutil::TempDir dir;
  auto st = Load(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zarnu.json does not exist");
  // The message alone would not be enough: Update and other callers tell a folder without an
  // install by this error's identity.
  EXPECT_TRUE(st.error().Is(ErrNotExist));
}

TEST(Load, OtherReadErrorsAreReturned) {
  testutil::TempDir dir;
  // A directory in the file's place makes the read fail even for root, which a file without
  // permissions would not. The error must be neither turned into ErrNotExist nor given the advice
  // about sudo.
  fs::create_directory(Path(dir.path()));
  auto st = Load(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + Path(dir.path()).string() + ": Is a directory");
}

TEST(Load, NullsClearOptionalRecords) {
  testutil::TempDir dir;
  auto st = loadText(dir, R"({"components": {"caddy": null, "gateway-ses": null},
    "updater": {"previous": null}, "running": null, "exportRecipients": null,
    "appPort": null, "app": null})");
  ASSERT_TRUE(st) << st.error().message();
  // Null counts as absent for records, maps, lists and plain values alike, so nothing differs from
  // a fresh record.
  EXPECT_EQ(*st, New());
}

TEST(Write, PrivateModeDespiteAStaleTemporaryFile) {
  testutil::TempDir dir;
  State st = New();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  // A leftover under this name, with other content and the wider mode 0644, must pass neither of
  // them on to the new state file, and must be gone after the write.
  fs::path tmp = Path(dir.path()).string() + ".tmp";
  testutil::WriteTestFile(tmp, "stale");
  ::chmod(tmp.c_str(), 0644);
  ::chmod(Path(dir.path()).c_str(), 0644);

  auto r = Update(Context::Background(), dir.path(), [](State& s) -> Result<void> {
    s.Components.Redis.emplace();
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  // The old state file was opened up to 0644 as well, so 0600 shows that a write sets the mode
  // anew and does not copy it.
  EXPECT_EQ(testutil::FileMode(Path(dir.path())), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Components.Redis);
}

TEST(Write, UpdateWithoutAnInstallLeavesTheFolderAlone) {
  testutil::TempDir dir;
  auto r = Update(Context::Background(), dir.path(), [](State&) { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // Empty means that there is no zarnu.lock either: Update looks for the state file before
  // Acquire, which would create the lock file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Write, UpdateReturnsTheRecordAsWritten) {
  testutil::TempDir dir;
  // Both stamps are out of date here, so the checks below can tell a stamped record from one
  // returned just as it was loaded.
  testutil::WriteTestFile(Path(dir.path()), R"({"schemaVersion": 0, "writtenBy": "0.0.1"})");
  auto r = Update(Context::Background(), dir.path(), [](State& s) -> Result<void> {
    s.Components.Worker = Worker{3};
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SchemaVersion, 1);
  EXPECT_EQ(r->WrittenBy, settings::Version());
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *r);
}

TEST(Write, LastThatIsNotJSONIsRefused) {
  testutil::TempDir dir;
  State st = New();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  std::string before = testutil::ReadTestFile(Path(dir.path()));
  auto r = Update(Context::Background(), dir.path(), [](State& s) -> Result<void> {
    // The change itself succeeds; the encoding fails afterwards and before the file is touched,
    // which is why the old bytes remain.
    s.Updater.Last = "{not json";
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "encoding zarnu.json: updater.last is not JSON");
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), before);

  // An empty one is written as null.
  ASSERT_TRUE(Update(Context::Background(), dir.path(), [](State& s) -> Result<void> {
    s.Updater.Last = "";
    return Ok();
  }));
  // The file already held null for "last", so writing the empty value as null gives the very same
  // bytes.
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), before);
}

TEST(RunningOperation, FromTheRunningRecord) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::optional<Operation> running;
    std::optional<RunningInfo> want;
  };
  // Dereferences the result unchecked, so it is only for literals that are known to parse.
  auto at = [](const char* s) { return *base::ParseRFC3339(s); };
  // An offset is taken off to get the instant: 15:04:05.123456789+02:00 equals
  // 13:04:05.123456789Z, with all nine digits kept. A space in place of the "T" does not parse,
  // and an unknown kind yields nothing even with a good time.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"move", Operation{"move", "2026-01-02T15:04:05Z"},
       RunningInfo{"A database move", at("2026-01-02T15:04:05Z")}},
      {"export with nanoseconds and a zone",
       Operation{"export", "2026-01-02T15:04:05.123456789+02:00"},
       RunningInfo{"An export", at("2026-01-02T13:04:05.123456789Z")}},
      {"malformed time", Operation{"move", "2026-01-02 15:04:05"}, std::nullopt},
      {"empty time", Operation{"move", ""}, std::nullopt},
      {"unknown kind", Operation{"restore", "2026-01-02T15:04:05Z"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st = New();
    st.Running = c.running;
    EXPECT_EQ(st.RunningOperation(), c.want);
  }
}

TEST(Holder, NamesTheLongOperationTheRecordShows) {
  struct Case {
    const char* name;
    std::optional<Operation> running;
    const char* last;
    const char* want;
  };
  // In the third case both records claim to run, and the move wins because Running is asked first.
  // The upgrade cases have no start time, which Holder does not need, and a record without a kind
  // is called an upgrade.
  const Case cases[] = {
      {"nothing", std::nullopt, "null", "a change"},
      {"an export", Operation{"export", "2026-01-02T15:04:05Z"}, "null", "an export"},
      {"a move before an upgrade", Operation{"move", "2026-01-02T15:04:05Z"},
       R"({"state":"UPGRADE_STATE_RUNNING","toVersion":"3.5.0"})", "a database move"},
      {"an upgrade", std::nullopt,
       R"({"kind":"UPGRADE_KIND_UPGRADE","toVersion":"3.5.0","state":"UPGRADE_STATE_RUNNING",)"
       R"("step":"UPGRADE_STEP_PULL"})",
       "an upgrade to 3.5.0"},
      {"a rollback", std::nullopt,
       R"({"kind":"UPGRADE_KIND_ROLLBACK","toVersion":"3.4.0","state":"UPGRADE_STATE_RUNNING"})",
       "a rollback to 3.4.0"},
      {"an upgrade without its version", std::nullopt, R"({"state":"UPGRADE_STATE_RUNNING"})",
       "an upgrade"},
      {"an upgrade that ended", std::nullopt,
       R"({"toVersion":"3.5.0","state":"UPGRADE_STATE_SUCCEEDED"})", "a change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st = New();
    st.Running = c.running;
    st.Updater.Last = c.last;
    EXPECT_EQ(st.Holder(), c.want);
  }
}

TEST(RunningUpgradeStart, FromTheLastRecord) {
  struct Case {
    const char* name;
    const char* last;
    const char* want;  // nullptr: not present
  };
  // Only the exact running state together with a readable time gives a start. A state of the wrong
  // type, a list, null, empty text and broken JSON all count as no upgrade, without an error.
  const Case cases[] = {
      {"running", R"({"state":"UPGRADE_STATE_RUNNING","startedAt":"2026-01-02T15:04:05.5Z"})",
       "2026-01-02T15:04:05.5Z"},
      {"running without a fraction",
       R"({"id":"x","startedAt":"2026-01-02T15:04:05+01:00","state":"UPGRADE_STATE_RUNNING"})",
       "2026-01-02T14:04:05Z"},
      {"succeeded", R"({"state":"UPGRADE_STATE_SUCCEEDED","startedAt":"2026-01-02T15:04:05Z"})",
       nullptr},
      {"running with a bad time", R"({"state":"UPGRADE_STATE_RUNNING","startedAt":"yesterday"})",
       nullptr},
      {"running without a time", R"({"state":"UPGRADE_STATE_RUNNING"})", nullptr},
      {"state of the wrong type", R"({"state":1,"startedAt":"2026-01-02T15:04:05Z"})", nullptr},
      {"not an object", R"(["UPGRADE_STATE_RUNNING"])", nullptr},
      {"null", "null", nullptr},
      {"empty", "", nullptr},
      {"not JSON", "{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st = New();
    st.Updater.Last = c.last;
    auto got = st.RunningUpgradeStart();
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      // Compares instants, not text: 15:04:05+01:00 in the record equals the wanted 14:04:05Z.
      EXPECT_EQ(*got, *base::ParseRFC3339(c.want));
    }
  }
}

}  // namespace
}  // namespace zarnu::state
