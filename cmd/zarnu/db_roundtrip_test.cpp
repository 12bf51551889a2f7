// db export of a deployment named by its environment file, and db load of the archive into two
// empty databases, run as the built binary against the real sqld, moto and an app site that
// gives the maintenance answer; also interrupted by signals at their progress lines, and killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/zarnu/export_testing.h"
#include "cmd/zarnu/shared/helpers.h"
#include "internal/aws/aws.h"
#include "internal/base/text.h"
#include "internal/export/env.h"
#include "internal/export/export_testing.h"
#include "internal/export/s3.h"
#include "internal/hrana/hrana.h"
#include "internal/keys/keys.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
namespace et = export_::testing;
using testutil::Pty;
using testutil::StripEscapes;
using testutil::ZarnuRun;

// Runs export, decrypt and load as separate processes and compares their output, files and
// database contents with what the fixture seeded. SetUp starts four sqld servers, fills two as the
// deployment and leaves two as load targets; each test then works with relative names inside dir_.
// Tests that compare databases dump them before the export, because a recorded export adds a row
// of its own to export_record. The constants here are fixed pieces of output that the tests join
// with names, sizes and fingerprints into whole expected screens, so a changed message or step
// order shows up in several tests.
const std::string kStays =
    "The app stays in maintenance until you remove ZARNU_MAINTENANCE and redeploy.\n";
const std::string kRecorded = "Recorded on Dashboard → System → Exports.\n";
// The order matters as much as the words: the tests compare these lines as one block, app database
// first, archive last.
const std::string kCopying =
    "  copying the app database\n  copying the Mastra database\n  encrypting the archive\n";
const std::string kLoading =
    "  decrypting the archive\n  loading the app database\n  loading the Mastra database\n"
    "✓ Loaded both databases\n";

// What a terminal showed, as plain lines.
std::string screen(const std::string& drawn) {
  // Escapes go first, so that a carriage return and line feed with a colour code between them
  // still meet as a pair.
  std::string s = StripEscapes(drawn);
  // A terminal turns each line feed into a carriage return and line feed. The search resumes at
  // the line feed just written, so "a\r\nb" becomes "a\nb" and is not matched twice; a lone
  // carriage return stays.
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) {
    s.replace(at, 2, "\n");
  }
  return s;
}

// The names in dir, sorted; none when it does not exist.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The overload with an error code gives an empty range for a missing folder where the other
  // would throw. An empty result therefore does not tell a missing folder from an empty one.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  // Directory order is unspecified, and callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The one archive in dir.
fs::path onlyArchive(const fs::path& dir) {
  std::vector<std::string> in = names(dir);
  EXPECT_EQ(in.size(), 1u) << base::Join(in, " ");
  // The suffix test also rejects an unfinished archive, whose name ends in .tar.partial. Hidden
  // names are counted too, so a leftover work folder beside the archive fails the size check.
  if (in.size() != 1 || !in[0].starts_with("zarnu-export-") || !in[0].ends_with(".tar")) {
    ADD_FAILURE() << "no single archive in " << dir;
    // A function that returns a value cannot use ASSERT, so the failure is recorded and a path
    // that does not exist goes back to the caller.
    return dir / "missing.tar";
  }
  return dir / in[0];
}

// Returns -1 when the query fails, which no real count can equal. The failed query is itself a
// test failure, so do not call this for a table that may be missing.
int64_t count(const hrana::Client& db, const std::string& table) {
  auto r = db.Query(Context::Background(), "SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(r) << r.error().message();
  // The first column of the first row holds the count; a failed result is tested before its rows
  // are touched.
  return r && !r->Rows.empty() ? r->Rows[0][0].integer() : -1;
}

// A deployment of the app: its two databases and the two empty targets each on a single-database
// sqld of its own (the environment names them by their loopback addresses, the only ones the
// binary reaches here), the app's site, the recipient key made by zarnu keygen and the
// environment file prod.env.
class DBRoundTrip : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: servers before clients and seed data, the server
  // addresses before prod.env, and the working folder before keygen. A fatal failure or a skip
  // here keeps the test body from running.
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    auto bin = testutil::SqldBinary();
    if (bin.empty()) {
      // A missing sqld is a skip on a developer's machine but a failure in CI, where a skip would
      // let the whole suite pass without running.
      if (testutil::InCI()) FAIL() << "sqld is missing: run scripts/peers.sh build/peers";
      GTEST_SKIP() << "sqld is missing: run scripts/peers.sh build/peers";
    }
    // The pointers let one loop start the four servers and store each in its own member.
    for (auto* s : {&appServer_, &mastraServer_, &appTarget_, &mastraTarget_}) {
      auto started = testutil::SqldServer::Start(bin, {.single = true});
      ASSERT_TRUE(started) << started.error().message();
      *s = std::move(*started);
    }
    app_ = client(*appServer_);
    mastra_ = client(*mastraServer_);
    // Sealed with the same key that writeEnv puts into ZARNU_ENCRYPTION_KEY, as a real deployment
    // would have it: key_.bytes is used here and key_.text there.
    et::SeedApp(*app_, et::Seal(key_.bytes, "[{\"host\":\"mx.example.com\"}]"));
    et::SeedMastra(*mastra_);
    // While maintenance_ is true each path gives the maintenance answer; when it is false only
    // /ready still does. That lets one site stand for both an app that is up and another address
    // that reports maintenance.
    site_.Handle("GET", "/", [this](const auto& req) {
      if (!maintenance_ && req.path != "/ready") return et::Answer(200, {});
      // Both headers are read back later: the time becomes maintenance_since in the export record,
      // and the version v1.4.0 appears as 1.4.0 in the output and the record.
      return et::Answer(
          503, {{"Zarnu-Maintenance", "2026-03-14T10:00:00.5Z"}, {"Zarnu-Version", "v1.4.0"}});
    });
    writeEnv("prod.env", "");

    // An install with a state of its own, which a run sees only when zarnu() is called with
    // onServer set.
    install_ = dir_ / "install";
    fs::create_directories(install_);
    state::State st = state::New();
    ASSERT_TRUE(state::Create(Context::Background(), install_, st).ok());

    // Run in dir_, this leaves k.key and k.pub there, the relative names that the tests pass to
    // --identity and --recipient.
    ZarnuRun made = zarnu({"keygen", "--out", "k"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    fingerprint_ = fingerprintOf(dir_ / "k.pub");
  }

  // Works without a token, as the servers here are started without one. A failure gives an empty
  // optional along with the recorded test failure.
  static std::optional<hrana::Client> client(const testutil::SqldServer& server) {
    auto c = hrana::New(server.URL(), "");
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return std::nullopt;
    return *c;
  }
  // Derived from the key file through the keys library, so the fingerprint the binary prints is
  // checked against a separate calculation and not against its own output.
  static std::string fingerprintOf(const fs::path& pub) {
    auto parsed = keys::ParsePublic(testutil::ReadTestFile(pub));
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? keys::Fingerprint(parsed->Key) : "";
  }
  // The deployment's environment as the hosting platform hands it out, with extra lines.
  void writeEnv(const std::string& name, const std::string& extra) {
    // The mix is deliberate: mail, secret and owner keys must travel in the archive, while the
    // database addresses and ZARNU_MAINTENANCE must not. BETTER_AUTH_URL points at site_, so the
    // default maintenance check lands there. The extra lines go last and each must end with a line
    // feed.
    testutil::WriteTestFile(
        dir_ / name, "SMTP_HOST=mail.example.com\nDATABASE_URL=" + appServer_->URL() +
                         "\nMASTRA_DATABASE_URL=" + mastraServer_->URL() +
                         "\nZARNU_ENCRYPTION_KEY=" + key_.text +
                         "\nBETTER_AUTH_SECRET=s3cret\nBETTER_AUTH_URL=" + site_.URL("/") +
                         "\nZARNU_OWNER_EMAIL=owner@example.com\nZARNU_MAINTENANCE=1\n" + extra);
  }
  ZarnuRun zarnu(std::vector<std::string> args, std::vector<std::string> env = {},
                 bool onServer = false) {
    // Stays empty for ordinary runs, which then count as a machine without an install.
    std::optional<fs::path> install;
    if (onServer) install = install_;
    return testutil::RunZarnu({.args = std::move(args),
                               .env = std::move(env),
                               .installDir = install,
                               .cwd = dir_.path()});
  }
  // A client of moto's S3 with the bucket "bucket" made; none when either fails.
  std::optional<aws::Client> bucketOn(const testutil::MotoServer& moto) {
    // The keys are given outright, so the client of the test does not depend on the AWS settings
    // of the machine it runs on.
    aws::Config config{.Region = "us-east-1",
                       .Credentials = aws::StaticCredentials(
                           moto.AccessKeyID(), secrets::Secret(moto.SecretAccessKey()))};
    auto s3 = aws::Client::New(config, "s3", moto.URL());
    EXPECT_TRUE(s3) << s3.error().message();
    if (!s3) return std::nullopt;
    auto made = s3->REST(Context::Background(),
                         {.Operation = "CreateBucket", .Method = "PUT", .Bucket = "bucket"});
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return std::nullopt;
    // Moved out of the result, which is a local about to go.
    return std::move(*s3);
  }
  // The bucket holds no multipart upload: none was left to abort.
  static void expectNoUpload(const aws::Client& s3) {
    auto uploads = s3.REST(Context::Background(), {.Operation = "ListMultipartUploads",
                                                   .Method = "GET",
                                                   .Bucket = "bucket",
                                                   .Query = {{"uploads", ""}}});
    ASSERT_TRUE(uploads) << uploads.error().message();
    // The closing bracket is part of the search: an empty listing still has elements whose names
    // begin with Upload, such as UploadIdMarker, and they must not match.
    EXPECT_EQ(uploads->Body.find("<Upload>"), std::string::npos) << uploads->Body;
  }
  // The environment of a run that uploads to moto with its keys and nothing else of AWS's.
  std::vector<std::string> s3Env(const testutil::MotoServer& moto) const {
    // The two files are names inside dir_ that are not created here, which keeps the developer's
    // own AWS profile out of the run. Turning off the metadata service stops a lookup for instance
    // credentials on a cloud machine.
    return {"AWS_ACCESS_KEY_ID=" + moto.AccessKeyID(),
            "AWS_SECRET_ACCESS_KEY=" + moto.SecretAccessKey(),
            "AWS_CONFIG_FILE=" + (dir_ / "aws-config").native(),
            "AWS_SHARED_CREDENTIALS_FILE=" + (dir_ / "aws-credentials").native(),
            "AWS_EC2_METADATA_DISABLED=true"};
  }
  // zarnu with args, sent the signals at their lines.
  ZarnuRun interrupted(std::vector<std::string> args, std::vector<testutil::SignalAt> signals,
                       std::vector<std::string> env = {}) {
    // Each signal is tied to a piece of output text and sent when that text appears, so the tests
    // stop the binary at a known step without sleeping. The signalled field of the result counts
    // the signals sent; check it, or a run that finished early could pass unnoticed.
    return testutil::RunZarnu({.args = std::move(args),
                               .env = std::move(env),
                               .cwd = dir_.path(),
                               .signals = std::move(signals)});
  }
  // 80 MiB of random bytes in the app database: an archive above the single-request limit of an
  // upload, and long enough to dump, seal and load for a signal to come in the middle.
  void bulk() {
    // The recursion yields 1 to 80 and each row gets 1,048,576 random bytes, 83,886,080 in all.
    // Random content does not compress, so the archive stays large. Tests that compare dumps must
    // call this before they take them.
    et::RunSQL(*app_, {"CREATE TABLE bulk (b BLOB)",
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "80) INSERT INTO bulk (b) SELECT randomblob(1048576) FROM n"});
  }
  // A run that reads the passphrase from pty, typed once each question is asked.
  ZarnuRun asking(std::vector<std::string> args, Pty& pty, std::vector<std::string> typed) {
    // The process is started without waiting, because the answers have to be typed while it runs.
    // The Answers object is declared before get() and so lives until the process has ended.
    auto running = testutil::StartZarnu({.args = std::move(args),
                                         .terminal = &pty,
                                         .cwd = dir_.path(),
                                         .timeout = std::chrono::seconds(120)});
    // The strings are answers in the order of the questions, and each has to carry its own "\r",
    // the Enter key of a terminal.
    testexport::Answers answers(pty, std::move(typed));
    return running.get();
  }
  // The two tokens differ, so a load that swapped them would show in the environment compared with
  // loadedKeys. The list has no identity: callers append --identity or --passphrase, and
  // --write-env when they want a file.
  std::vector<std::string> loadArgs(const fs::path& archive) const {
    return {"db",
            "load",
            archive.native(),
            "--database-url",
            appTarget_->URL(),
            "--database-token",
            "t",
            "--mastra-url",
            mastraTarget_->URL(),
            "--mastra-token",
            "u"};
  }
  // The five keys that the load sets after the archive's own.
  std::string loadedKeys() const {
    // The order is part of the expectation, since tests compare the whole text. The tokens must
    // match those in loadArgs, and the driver is sqld because the targets are given by plain HTTP
    // addresses.
    return "ZARNU_DB_DRIVER=sqld\nDATABASE_URL=" + appTarget_->URL() +
           "\nDATABASE_AUTH_TOKEN=t\nMASTRA_DATABASE_URL=" + mastraTarget_->URL() +
           "\nMASTRA_DATABASE_AUTH_TOKEN=u\n";
  }
  // Opens fresh clients, so the comparison reads what the servers hold after the binary has gone.
  // Call it with dumps taken before the export.
  void expectLoaded(const std::string& app, const std::string& mastra) {
    auto appTarget = client(*appTarget_);
    auto mastraTarget = client(*mastraTarget_);
    ASSERT_TRUE(appTarget && mastraTarget);
    EXPECT_EQ(et::Dump(*appTarget), app);
    EXPECT_EQ(et::Dump(*mastraTarget), mastra);
  }

  // Members go in reverse order of declaration, so the folder, declared first, is removed after
  // the servers and the site have stopped.
  testutil::TempDir dir_;
  fs::path install_;
  // Declared before the clients below, so a client is destroyed while its server still exists.
  std::unique_ptr<testutil::SqldServer> appServer_, mastraServer_, appTarget_, mastraTarget_;
  std::optional<hrana::Client> app_, mastra_;
  et::AppKey key_ = et::NewAppKey();
  testutil::HTTPFixture site_;
  // Atomic because the test changes it while the site's handler may read it on another thread.
  std::atomic<bool> maintenance_{true};
  std::string fingerprint_;
};

// Follows one archive through its whole life: export, the record in the database, decryption, a
// load with the wrong key, a good load, and a second load into the now filled targets. The steps
// build on one another, so the order cannot be changed.
TEST_F(DBRoundTrip, ExportDecryptAndLoadGiveEveryTableEqual) {
  const std::string app = et::Dump(*app_), mastra = et::Dump(*mastra_);
  // Guards against a comparison of two empty dumps, which would pass without proving anything.
  ASSERT_NE(app.find("table message"), std::string::npos) << app;

  ZarnuRun exported =
      zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub", "--out", "exports"});
  ASSERT_EQ(exported.exitStatus, 0) << exported.out << exported.err;
  // The name carries the time of the export, so it is taken from the folder and then expected in
  // the output.
  fs::path archive = onlyArchive(dir_ / "exports");
  const std::string name = archive.filename();
  // The complete output is compared, so an extra or missing line fails as well. The size is worked
  // out from the file on disk with the same humanSize the binary prints with.
  EXPECT_EQ(StripEscapes(exported.out),
            kCopying + "✓ Exported exports/" + name + " (" + humanSize(fs::file_size(archive)) +
                ") from Zarnu 1.4.0\nEncrypted to " + fingerprint_ + "\n" + kRecorded + kStays);
  EXPECT_EQ(exported.err, "");
  // The folder did not exist before, so this is the mode that the export gives to one it creates.
  EXPECT_EQ(testutil::FileMode(dir_ / "exports"), 0700u);

  auto asked = site_.Requests();
  // One request is enough for the check, and a second would mean that the export asked again
  // later.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].Header("Accept"), "application/json");

  // The row the dashboard lists names the archive, the release and where it is kept.
  auto row = app_->Query(Context::Background(),
                         "SELECT file_name, size, app_version, migration, maintenance_since, "
                         "locations FROM export_record");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->Rows.size(), 1u);
  EXPECT_EQ(row->Rows[0][0].text(), name);
  EXPECT_EQ(row->Rows[0][1].integer(), static_cast<int64_t>(fs::file_size(archive)));
  EXPECT_EQ(row->Rows[0][2].text(), "1.4.0");
  EXPECT_EQ(row->Rows[0][3].text(), "0042_exports");
  // The Zarnu-Maintenance time in milliseconds since the epoch: its half second is the 500 at the
  // end, so a value cut to whole seconds would fail.
  EXPECT_EQ(row->Rows[0][4].integer(), 1773482400500);
  // The record holds an absolute path although --out was relative. canonical() resolves links,
  // which matters where the temporary folder is reached through one, and the quotes make the match
  // cover the whole JSON string.
  EXPECT_NE(row->Rows[0][5].text().find("\"" + fs::canonical(archive).native() + "\""),
            std::string::npos)
      << row->Rows[0][5].text();

  ZarnuRun decrypted =
      zarnu({"export", "decrypt", archive.native(), "--identity", "k.key", "--out", "plain"});
  ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  // A structural check by SQLite of each decrypted file, apart from the comparison of rows after
  // the load.
  EXPECT_EQ(testexport::IntegrityCheck(dir_ / "plain" / "app.sqlite"), "ok");
  EXPECT_EQ(testexport::IntegrityCheck(dir_ / "plain" / "mastra.sqlite"), "ok");
  // The deployment's own keys travel; those of the install it ran on do not.
  std::string boot = testutil::ReadTestFile(dir_ / "plain" / "boot.env");
  EXPECT_NE(boot.find("SMTP_HOST=mail.example.com\n"), std::string::npos) << boot;
  EXPECT_NE(boot.find("ZARNU_ENCRYPTION_KEY=" + key_.text + "\n"), std::string::npos) << boot;
  // This search covers MASTRA_DATABASE_URL as well, as that name contains the shorter one.
  EXPECT_EQ(boot.find("DATABASE_URL"), std::string::npos) << boot;
  EXPECT_EQ(boot.find("ZARNU_MAINTENANCE"), std::string::npos) << boot;

  // A key the archive is not encrypted to: refused, no database touched and nothing written.
  ZarnuRun other = zarnu({"keygen", "--out", "other"});
  ASSERT_EQ(other.exitStatus, 0) << other.err;
  std::vector<std::string> args = loadArgs(archive);
  // --write-env is given on purpose: the refusal must also leave no environment file behind.
  args.insert(args.end(), {"--identity", "other.key", "--write-env", "new.env"});
  ZarnuRun wrong = zarnu(args);
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_NE(testutil::BlockMessage(wrong.err).find(
                " is not a recipient of this export; its recipients are " + fingerprint_),
            std::string::npos)
      << wrong.err;
  EXPECT_FALSE(fs::exists(dir_ / "new.env"));
  // Nothing may stay beside the archive, neither a work folder nor a decrypted copy.
  EXPECT_EQ(names(dir_ / "exports"), std::vector<std::string>{name});
  expectLoaded("", "");

  args = loadArgs(archive);
  args.insert(args.end(), {"--identity", "k.key", "--write-env", "new.env"});
  ZarnuRun loaded = zarnu(args);
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.out << loaded.err;
  EXPECT_EQ(StripEscapes(loaded.out),
            kLoading +
                "Wrote the environment to new.env\n"
                "Run the preflight of Zarnu 1.4.0 or newer with this environment, then deploy "
                "it.\n");
  // The file holds the encryption key and the tokens in clear text, so its owner alone may read
  // it.
  EXPECT_EQ(testutil::FileMode(dir_ / "new.env"), 0600u);
  std::string written = testutil::ReadTestFile(dir_ / "new.env");
  EXPECT_TRUE(written.starts_with(boot)) << written;
  // The exported environment comes first and unchanged, then the five keys in the order of
  // loadedKeys.
  EXPECT_EQ(written, boot + loadedKeys());
  expectLoaded(app, mastra);
  EXPECT_EQ(names(dir_ / "exports"), std::vector<std::string>{name});

  // Into databases that hold data now: refused before anything is decrypted or written.
  args = loadArgs(archive);
  args.insert(args.end(), {"--identity", "k.key", "--write-env", "again.env"});
  ZarnuRun again = zarnu(args);
  EXPECT_EQ(again.exitStatus, 1);
  // Not even the first line of kLoading was printed, so the check for empty targets precedes the
  // decryption.
  EXPECT_EQ(again.out, "");
  const std::string refused = "--database-url: the target database is not empty: it has ";
  EXPECT_TRUE(testutil::BlockMessage(again.err).starts_with(refused)) << again.err;
  EXPECT_NE(again.err.find("load only into an empty database"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(dir_ / "again.env"));
  EXPECT_EQ(names(dir_ / "exports"), std::vector<std::string>{name});
  // The targets still equal the first load, so the refused one added and removed nothing.
  expectLoaded(app, mastra);
}

// Covers the maintenance check from three sides: an app that is up, another address that reports
// maintenance, and --force. The site gives the "up" answer at / throughout, so the two exports
// that succeed do so because of their flags.
TEST_F(DBRoundTrip, RefusalLeavesNothingAndForceSkipsTheCheck) {
  maintenance_ = false;
  ZarnuRun refused =
      zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub", "--out", "exports"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(refused.err),
            "The app is not in maintenance. Set ZARNU_MAINTENANCE on the app and redeploy, then "
            "run this again.");
  // The check comes before the output folder is made, so a refusal leaves no empty folder.
  EXPECT_FALSE(fs::exists(dir_ / "exports"));
  EXPECT_EQ(count(*app_, "export_record"), 0);

  // --app-url asks another address than BETTER_AUTH_URL; --drop-env leaves keys out.
  ZarnuRun elsewhere = zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub",
                              "--out", "ready", "--app-url", site_.URL("/ready"), "--drop-env",
                              "SMTP_HOST", "--drop-env", "ZARNU_OWNER_EMAIL"});
  ASSERT_EQ(elsewhere.exitStatus, 0) << elsewhere.out << elsewhere.err;
  // The last request went to the path of --app-url. It gives the maintenance answer although
  // maintenance_ is false, which is why this export passes.
  EXPECT_EQ(site_.Requests().back().path, "/ready");
  ZarnuRun decrypted = zarnu({"export", "decrypt", onlyArchive(dir_ / "ready").native(),
                              "--identity", "k.key", "--out", "plain"});
  ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  std::string boot = testutil::ReadTestFile(dir_ / "plain" / "boot.env");
  // The key name alone is searched for, so a line left with an empty value would fail too.
  EXPECT_EQ(boot.find("SMTP_HOST"), std::string::npos) << boot;
  EXPECT_EQ(boot.find("ZARNU_OWNER_EMAIL"), std::string::npos) << boot;
  EXPECT_NE(boot.find("BETTER_AUTH_SECRET=s3cret\n"), std::string::npos) << boot;
  // Clears the record of the export just made, so that the forced one below can expect exactly one
  // row.
  et::RunSQL(*app_, {"DELETE FROM export_record"});

  // A deployment that is down already: no question to the site, the version as given. On a
  // server, --env-file takes the same road.
  const size_t asked = site_.Requests().size();
  ZarnuRun forced = zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub",
                           "--out", "exports", "--force", "--app-version", "v1.4.2"},
                          {}, true);
  ASSERT_EQ(forced.exitStatus, 0) << forced.out << forced.err;
  fs::path archive = onlyArchive(dir_ / "exports");
  // The version was typed as v1.4.2 and is shown without its v. The skipped check has a line of
  // its own ahead of the usual steps.
  EXPECT_EQ(StripEscapes(forced.out),
            "  skipping the maintenance check (--force)\n" + kCopying + "✓ Exported exports/" +
                archive.filename().native() + " (" + humanSize(fs::file_size(archive)) +
                ") from Zarnu 1.4.2\nEncrypted to " + fingerprint_ + "\n" + kRecorded + kStays);
  // The count taken before the run has not moved, so --force makes no request to the site.
  EXPECT_EQ(site_.Requests().size(), asked);
  auto row = app_->Query(Context::Background(),
                         "SELECT app_version, maintenance_since FROM export_record");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->Rows.size(), 1u);
  EXPECT_EQ(row->Rows[0][0].text(), "1.4.2");
  // Without an answer from the site there is no start time, and the record says so with NULL
  // instead of a made-up one.
  EXPECT_TRUE(row->Rows[0][1].IsNull());
}

// Tries each line that can follow "Encrypted to". The cases share one database and their SQL
// changes stay, so the order matters: the column is dropped while the table still exists, and the
// table goes last.
TEST_F(DBRoundTrip, ClosingLines) {
  struct Case {
    std::string name;
    std::string envExtra;
    std::string sql;  // run on the app database before the export
    std::string closing;
    int64_t rows;  // export_record rows afterwards, -1 without the table
  };
  const std::vector<Case> cases = {
      {"the console lists it", "CONSOLE_MAIL_URL=https://console.example.com\n", "",
       "Zarnu Cloud lists this export in its console, not on the instance's dashboard.\n", 0},
      {"an empty console address records as usual", "CONSOLE_MAIL_URL=\n", "", kRecorded, 1},
      {"recording fails", "", "ALTER TABLE export_record DROP COLUMN instance_url",
       "! The export is not listed on the dashboard: recording it failed: ", 0},
      {"a release without the table", "", "DROP TABLE export_record",
       "This release has no export records, so the dashboard does not list it.\n", -1},
  };
  // The index gives each case its own environment file and output folder, so onlyArchive finds
  // just the archive of that case.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) et::RunSQL(*app_, {c.sql});
    const std::string env = "case" + std::to_string(i) + ".env";
    const std::string out = "out" + std::to_string(i);
    writeEnv(env, c.envExtra);
    ZarnuRun run = zarnu({"db", "export", "--env-file", env, "--recipient", "k.pub", "--out", out});
    // Each case must end with 0, the failed record included: the archive is complete by then, and
    // the lost record is only a warning.
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    fs::path archive = onlyArchive(dir_ / out);
    std::string head = kCopying + "✓ Exported " + out + "/" + archive.filename().native() + " (" +
                       humanSize(fs::file_size(archive)) + ") from Zarnu 1.4.0\nEncrypted to " +
                       fingerprint_ + "\n";
    std::string shown = StripEscapes(run.out);
    // A prefix match, since the warning for a failed record goes on with the text of a database
    // error that the test does not fix.
    EXPECT_TRUE(shown.starts_with(head + c.closing)) << shown;
    EXPECT_TRUE(shown.ends_with("\n" + kStays)) << shown;
    // Exactly two lines follow the head: the closing line and kStays. The head has five line
    // feeds, three from kCopying and two of its own, so seven are expected. A second closing line
    // would pass the two checks above but fail here.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'),
              std::count(head.begin(), head.end(), '\n') + 2)
        << shown;
    // Skipped for -1, because the table is gone and count() would record a failure.
    if (c.rows >= 0) {
      EXPECT_EQ(count(*app_, "export_record"), c.rows);
    }
    // Each case starts from an empty list.
    if (c.rows > 0) et::RunSQL(*app_, {"DELETE FROM export_record"});
  }
}

// Three exports share the flags in base: upload alone, upload with a kept local file, and upload
// to a bucket that does not exist. The listing taken before the first one is the measure for what
// each leaves in the current folder.
TEST_F(DBRoundTrip, UploadToS3) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  auto s3 = bucketOn(*moto);
  ASSERT_TRUE(s3);
  const std::vector<std::string> env = s3Env(*moto);
  // The address after --out is element 7; the failing case below replaces it by that index, so
  // keep the order.
  const std::vector<std::string> base = {
      "db",          "export",   "--env-file",          "prod.env",      "--recipient",
      "k.pub",       "--out",    "s3://bucket/nightly", "--s3-endpoint", moto->URL(),
      "--s3-region", "us-east-1"};
  auto object = [&](const std::string& key) {
    auto got =
        s3->REST(Context::Background(), {.Operation = "GetObject", .Bucket = "bucket", .Key = key});
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->Body : std::string();
  };
  const std::vector<std::string> before = names(dir_.path());

  // Uploaded alone: the address is the shown place, and no local file stays.
  ZarnuRun uploaded = zarnu(base, env);
  ASSERT_EQ(uploaded.exitStatus, 0) << uploaded.out << uploaded.err << moto->Log();
  std::string shown = StripEscapes(uploaded.out);
  const std::string at = "✓ Exported s3://bucket/nightly/";
  size_t start = shown.find(at);
  ASSERT_NE(start, std::string::npos) << shown;
  // The name runs from the end of the prefix to the next space, the one before the size in
  // brackets. It has to come from the output because no local file is left to read it from.
  const size_t from = start + at.size();
  const std::string name = shown.substr(from, shown.find(' ', from) - from);
  ASSERT_TRUE(name.starts_with("zarnu-export-") && name.ends_with(".tar")) << shown;
  // The stored object is the only copy, so the expected size is that of the bytes fetched back.
  const std::string stored = object("nightly/" + name);
  EXPECT_EQ(shown, kCopying + "  uploading to s3://bucket/nightly/" + name + "\n" + at + name +
                       " (" + humanSize(stored.size()) + ") from Zarnu 1.4.0\nEncrypted to " +
                       fingerprint_ + "\n" + kRecorded + kStays);
  // The archive was first written into this folder, so an equal listing shows that it was removed
  // after the upload.
  EXPECT_EQ(names(dir_.path()), before);
  auto row = app_->Query(Context::Background(), "SELECT locations FROM export_record");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->Rows.size(), 1u);
  // Compared as the full text: one location and no local one, since that file is gone. The
  // endpoint is recorded along with the address, as the bucket cannot be found by its name alone
  // on a store other than AWS.
  EXPECT_EQ(row->Rows[0][0].text(), "[{\"kind\":\"s3\",\"location\":\"s3://bucket/nightly/" + name +
                                        "\",\"host\":null,\"endpoint\":\"" + moto->URL() + "\"}]");

  // --keep-local: the local file is the shown place and the upload comes as "Also at".
  std::vector<std::string> keep = base;
  keep.push_back("--keep-local");
  ZarnuRun kept = zarnu(keep, env);
  ASSERT_EQ(kept.exitStatus, 0) << kept.out << kept.err << moto->Log();
  std::vector<std::string> now = names(dir_.path());
  // One new name: the archive, with no work folder beside it.
  ASSERT_EQ(now.size(), before.size() + 1);
  std::string local;
  for (const auto& n : now) {
    if (n.starts_with("zarnu-export-")) local = n;
  }
  ASSERT_FALSE(local.empty()) << base::Join(now, " ");
  EXPECT_EQ(StripEscapes(kept.out),
            kCopying + "  uploading to s3://bucket/nightly/" + local + "\n✓ Exported ./" + local +
                " (" + humanSize(fs::file_size(dir_ / local)) +
                ") from Zarnu 1.4.0\nAlso at s3://bucket/nightly/" + local + "\nEncrypted to " +
                fingerprint_ + "\n" + kRecorded + kStays);
  // The kept file and the object are the same bytes, so either can be loaded.
  EXPECT_EQ(object("nightly/" + local), testutil::ReadTestFile(dir_ / local));

  // A failed upload keeps the archive and says where it is; the dashboard lists nothing new.
  fs::remove(dir_ / local);
  // Taken before the failing run, so the comparison does not depend on how many exports ran
  // earlier.
  const int64_t listed = count(*app_, "export_record");
  std::vector<std::string> lost = base;
  lost[7] = "s3://no-such-bucket/nightly";
  ZarnuRun failed = zarnu(lost, env);
  EXPECT_EQ(failed.exitStatus, 1) << failed.out;
  now = names(dir_.path());
  ASSERT_EQ(now.size(), before.size() + 1) << base::Join(now, " ");
  for (const auto& n : now) {
    if (n.starts_with("zarnu-export-")) local = n;
  }
  // The operator needs this path to upload by hand, so the message must end with the name of the
  // file that is really there.
  EXPECT_TRUE(
      testutil::BlockMessage(failed.err).ends_with("; the archive is still at ./" + local + "."))
      << failed.err;
  EXPECT_EQ(count(*app_, "export_record"), listed);

  // The uploaded archive loads like a local one.
  testutil::WriteTestFile(dir_ / "fetched" / "a.tar", stored);
  // These are the bytes of the first upload, written to a folder of their own.
  std::vector<std::string> args = loadArgs(dir_ / "fetched" / "a.tar");
  args.insert(args.end(), {"--identity", "k.key", "--write-env", "new.env"});
  ZarnuRun loaded = zarnu(args);
  EXPECT_EQ(loaded.exitStatus, 0) << loaded.out << loaded.err;
}

// Every row keeps its rowid through export and load: a column named rowid on a table of 2,500
// rows, CREATE statements whose CHECK and DEFAULT hold the words WITHOUT ROWID, a WITHOUT ROWID
// table, rowids with gaps, and a table whose columns take every name of the rowid.
TEST_F(DBRoundTrip, EveryRowKeepsItsRowid) {
  // Table tags declares a text column named rowid, so its real rowid is set through _rowid_. The
  // rowids run 7, 14 up to 17500, so renumbering from 1 would show. The text runs from r9998 down
  // to r7499, the reverse of the rowid order, so a copy that sorted or paged by the declared
  // column would show too. In gaps, 9000000000 does not fit in 32 bits.
  et::RunSQL(*app_,
             {"CREATE TABLE tags (rowid TEXT, label TEXT)",
              "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 2500) "
              "INSERT INTO tags (_rowid_, rowid, label) SELECT v * 7, 'r' || (9999 - v), "
              "'label ' || v FROM s",
              "CREATE TABLE memo (a, b CHECK (b <> 'WITHOUT ROWID'))",
              "INSERT INTO memo (rowid, a, b) VALUES (3, 1, 'x'), (33, 2, 'y')",
              "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT DEFAULT 'stored without  "
              "rowid')",
              "INSERT INTO notes (rowid, id) VALUES (10, 'a'), (20, 'b'), (30, 'c')",
              "CREATE TABLE kv (k TEXT PRIMARY KEY, v) WITHOUT ROWID",
              "INSERT INTO kv VALUES ('b', 2), ('a', 1)", "CREATE TABLE gaps (v)",
              "INSERT INTO gaps (rowid, v) VALUES (1, 'one'), (5, 'five'), (9000000000, 'far')",
              "CREATE TABLE every (rowid TEXT, _rowid_ TEXT, oid INTEGER PRIMARY KEY)",
              "INSERT INTO every VALUES ('x', 'y', 12), ('z', 'w', 40)"});
  // Each query reaches the rowid by a name that the table has not taken. kv has none, and in every
  // the column oid is INTEGER PRIMARY KEY, which makes it the rowid itself.
  const std::vector<std::string> queries = {
      "SELECT _rowid_, * FROM tags ORDER BY _rowid_", "SELECT rowid, * FROM memo ORDER BY rowid",
      "SELECT rowid, * FROM notes ORDER BY rowid",    "SELECT * FROM kv ORDER BY k",
      "SELECT rowid, * FROM gaps ORDER BY rowid",     "SELECT * FROM every ORDER BY oid"};
  // Before the export adds its row to export_record.
  const std::string app = et::Dump(*app_), mastra = et::Dump(*mastra_);

  ZarnuRun exported =
      zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub", "--out", "exports"});
  ASSERT_EQ(exported.exitStatus, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.err, "");
  // Warnings begin with "! ", so a table that was exported with a reservation would fail here.
  EXPECT_EQ(StripEscapes(exported.out).find("! "), std::string::npos) << exported.out;
  std::vector<std::string> args = loadArgs(onlyArchive(dir_ / "exports"));
  args.insert(args.end(), {"--identity", "k.key", "--write-env", "new.env"});
  ZarnuRun loaded = zarnu(args);
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.out << loaded.err;

  auto target = client(*appTarget_);
  ASSERT_TRUE(target);
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto want = app_->Query(Context::Background(), q);
    auto got = target->Query(Context::Background(), q);
    ASSERT_TRUE(want && got);
    // Two empty results would be equal, so the source is required to have rows.
    EXPECT_FALSE(want->Rows.empty());
    // The rowid is the first column of the queries on tags, memo, notes and gaps, so equal rows
    // mean equal rowids as well as equal values.
    EXPECT_EQ(got->Rows, want->Rows);
  }
  EXPECT_EQ(count(*target, "tags"), 2500);
  expectLoaded(app, mastra);
}

// The values of the deployment's file keep their bytes: export, load into a file for the next
// deployment, and export that one again give the same boot.env, and the written file reads back
// as the first one.
TEST_F(DBRoundTrip, EnvValuesKeepTheirBytesAcrossExportAndLoad) {
  // raw is the text after the equals sign in the file and value is what a reader must get from it.
  struct Case {
    std::string key, raw, value;
  };
  const std::vector<Case> cases = {
      {"HASQUOTES", R"("\"x\"")", R"("x")"},
      {"SINGLEQUOTED", R"("'q'")", "'q'"},
      {"BLANKS", R"("  two  blanks  ")", "  two  blanks  "},
      {"BARE_BLANKS", "  lead and trail  ", "  lead and trail  "},
      {"HASH", R"("a #b")", "a #b"},
      {"HASH_BARE", "#a#b", "#a#b"},
      {"EQUALS", "a=b==c", "a=b==c"},
      {"BACKSLASHES", R"("C:\\dir\\")", R"(C:\dir\)"},
      {"BACKSLASH_N", R"('x\ny')", R"(x\ny)"},
      {"ESCAPED_QUOTES", R"("say \"hi\"")", R"(say "hi")"},
      {"EMPTY", "", ""},
      {"EMPTY_QUOTES", R"("")", ""},
      {"DOLLAR", "$HOME", "$HOME"},
  };
  std::string extra;
  for (const auto& c : cases) extra += c.key + "=" + c.raw + "\n";
  writeEnv("quotes.env", extra);

  // Decrypts the archive in one folder into another and gives back its boot.env. The second folder
  // must be new for each call so that the two results stay apart.
  auto bootOf = [&](const std::string& out, const std::string& plain) {
    ZarnuRun decrypted = zarnu({"export", "decrypt", onlyArchive(dir_ / out).native(), "--identity",
                                "k.key", "--out", plain});
    EXPECT_EQ(decrypted.exitStatus, 0) << decrypted.err;
    return testutil::ReadTestFile(dir_ / plain / "boot.env");
  };
  ZarnuRun first =
      zarnu({"db", "export", "--env-file", "quotes.env", "--recipient", "k.pub", "--out", "first"});
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  const std::string boot = bootOf("first", "plain1");
  auto parsed = export_::ParseEnv(boot);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // boot.env may quote a value differently from the source file, so the parsed values are compared
  // and not the raw text.
  for (const auto& c : cases) EXPECT_EQ(parsed->Get(c.key), c.value) << c.key << "\n" << boot;

  std::vector<std::string> args = loadArgs(onlyArchive(dir_ / "first"));
  args.insert(args.end(), {"--identity", "k.key", "--write-env", "next.env"});
  ZarnuRun loaded = zarnu(args);
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.out << loaded.err;
  // Read with the reader that an export uses for --env-file, which is the way this file is used
  // next.
  auto written = export_::ReadEnv(dir_ / "next.env");
  ASSERT_TRUE(written) << written.error().message();
  for (const auto& c : cases) {
    EXPECT_EQ(written->Get(c.key), c.value) << c.key << "\n"
                                            << testutil::ReadTestFile(dir_ / "next.env");
  }

  // The next deployment, on the loaded databases, in maintenance like the first.
  testutil::WriteTestFile(dir_ / "next.env",
                          testutil::ReadTestFile(dir_ / "next.env") + "ZARNU_MAINTENANCE=1\n");
  // The line was added because the first export left ZARNU_MAINTENANCE out. The database addresses
  // in next.env are those of the targets, so this run exports what the load wrote.
  ZarnuRun second =
      zarnu({"db", "export", "--env-file", "next.env", "--recipient", "k.pub", "--out", "second"});
  ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
  // Equal to the byte although the two deployments use different databases, since those addresses
  // are not part of boot.env. A quoting step that was not stable would drift on this second pass.
  EXPECT_EQ(bootOf("second", "plain2"), boot);
}

// Exports to two recipients and loads with the passphrase alone, which shows that either key opens
// the archive. The run has a terminal, a new address and no --write-env, so it also covers the
// hidden question, both address warnings and the printed environment.
TEST_F(DBRoundTrip, PassphraseLoadToANewAddress) {
  const std::string app = et::Dump(*app_), mastra = et::Dump(*mastra_);
  const std::string passphrase = "correct horse battery";
  {
    Pty pty;
    // A new passphrase is typed twice, a known one once, as in the load further down.
    ZarnuRun made = asking({"keygen", "--from-passphrase", "--out", "p"}, pty,
                           {passphrase + "\r", passphrase + "\r"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }
  const std::string second = fingerprintOf(dir_ / "p.pub");
  ZarnuRun exported = zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub",
                             "--recipient", "p.pub", "--out", "exports"});
  ASSERT_EQ(exported.exitStatus, 0) << exported.out << exported.err;
  // The fingerprints appear in the order of the --recipient flags.
  EXPECT_NE(
      StripEscapes(exported.out).find("\nEncrypted to " + fingerprint_ + ", " + second + "\n"),
      std::string::npos)
      << exported.out;
  fs::path archive = onlyArchive(dir_ / "exports");

  std::vector<std::string> args = loadArgs(archive);
  args.insert(args.end(), {"--passphrase", "--app-url", "https://mail.example.net"});
  Pty pty;
  ZarnuRun loaded = asking(args, pty, {passphrase + "\r"});
  // Closed before the checks, so the text is complete. The raw form is kept because the colour
  // codes are tested at the end.
  const std::string raw = pty.Close();
  std::string drawn = screen(raw);
  ASSERT_EQ(loaded.exitStatus, 0) << drawn << loaded.err;
  EXPECT_EQ(StripEscapes(loaded.err).find(passphrase), std::string::npos)
      << "the answer must be hidden";
  std::string boot = testutil::ReadTestFile(dir_ / "prod.env");
  // The new address takes the place of the old one within the exported order, and the five
  // database keys follow. The addresses and ZARNU_MAINTENANCE of the old deployment are absent.
  std::string environment =
      "SMTP_HOST=mail.example.com\nZARNU_ENCRYPTION_KEY=" + key_.text +
      "\nBETTER_AUTH_SECRET=s3cret\nBETTER_AUTH_URL=https://mail.example.net\n"
      "ZARNU_OWNER_EMAIL=owner@example.com\n" +
      loadedKeys();
  const std::string want =
      kLoading + "The environment to deploy with:\n" + environment +
      "Run the preflight of Zarnu 1.4.0 or newer with this environment, then deploy it.\n" +
      "! BETTER_AUTH_URL changes from " + site_.URL("/") +
      ", so register the Google, Microsoft and Zoho redirect URIs again for the new address, and "
      "every MCP client must sign in again.\n"
      "! Passkeys belong to the address users open, so a new address stops every user's "
      "passkeys working: users sign in with their authenticator app or a backup code, add new "
      "passkeys, then remove the old ones.\n";
  // Searched for and not compared as a whole, because the passphrase question stands before it on
  // the screen.
  EXPECT_NE(drawn.find(want), std::string::npos) << drawn;
  // On a terminal the steps are faint.
  for (const char* step :
       {"decrypting the archive", "loading the app database", "loading the Mastra database"}) {
    // Code 2 switches to faint and 0 resets it. The two leading spaces lie inside the faint part,
    // so the match fixes where the codes stand.
    EXPECT_NE(raw.find(std::string("\x1b[2m  ") + step + "\x1b[0m"), std::string::npos) << step;
  }
  expectLoaded(app, mastra);
}

// Interrupted while it seals the archive, the export removes its plain copies, its work folder
// and its unfinished archive; killed, it leaves them, and the next export into the folder sweeps
// them.
TEST_F(DBRoundTrip, AnInterruptedExportLeavesNoPlainCopyAndNoUnfinishedArchive) {
  // A large database makes the sealing last long enough for the signal to arrive while it runs.
  bulk();
  const std::vector<std::string> args = {"db",          "export", "--env-file", "prod.env",
                                         "--recipient", "k.pub",  "--out",      "out"};
  // When this line appears both databases have been dumped, so plain copies are on the disk and
  // there is something to clean up.
  ZarnuRun stopped = interrupted(args, {{"encrypting the archive", SIGINT}});
  EXPECT_EQ(stopped.signalled, 1u) << stopped.out << stopped.err;
  // 128 plus 2, the number of SIGINT, as a shell reports it.
  EXPECT_EQ(stopped.exitStatus, 130) << stopped.out << stopped.err;
  EXPECT_EQ(testutil::BlockMessage(stopped.err), "Stopped by SIGINT.");
  EXPECT_EQ(names(dir_ / "out"), std::vector<std::string>{});

  ZarnuRun killed = interrupted(args, {{"encrypting the archive", SIGKILL}});
  EXPECT_EQ(killed.signalled, 1u) << killed.out << killed.err;
  EXPECT_EQ(killed.exitStatus, 128 + SIGKILL) << killed.out << killed.err;
  const std::vector<std::string> left = names(dir_ / "out");
  // SIGKILL cannot be caught, so no cleanup ran. This confirms that there really is a leftover for
  // the next export to sweep; without it the last check would prove nothing.
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) {
    return n.starts_with(".zarnu-export-tmp-");
  })) << base::Join(left, " ");
  // What a run killed while it wrote its archive leaves, whatever the second it began.
  testutil::WriteTestFile(dir_ / "out/zarnu-export-20200101T000000Z.tar.partial", "cut");
  ZarnuRun next = zarnu(args);
  ASSERT_EQ(next.exitStatus, 0) << next.out << next.err;
  // Called for its checks alone: it fails if the work folder or the .partial file is still there
  // beside the new archive.
  onlyArchive(dir_ / "out");
}

// Interrupted during a multipart upload, the export aborts it: the bucket keeps no parts, and
// the archive stays where the operator is told it is.
TEST_F(DBRoundTrip, AnInterruptedUploadLeavesNoPartsInTheBucket) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  auto s3 = bucketOn(*moto);
  ASSERT_TRUE(s3);
  // Brings the archive above the single-request limit, since only a multipart upload can leave
  // parts behind.
  bulk();
  const std::vector<std::string> env = s3Env(*moto);
  const std::vector<std::string> before = names(dir_.path());
  ZarnuRun r =
      interrupted({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub", "--out",
                   "s3://bucket/nightly", "--s3-endpoint", moto->URL(), "--s3-region", "us-east-1"},
                  {{"uploading to s3://bucket/nightly/", SIGINT}}, env);
  EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 130) << r.out << r.err << moto->Log();

  std::vector<std::string> now = names(dir_.path());
  ASSERT_EQ(now.size(), before.size() + 1) << base::Join(now, " ");
  std::string local;
  for (const auto& n : now) {
    if (n.starts_with("zarnu-export-")) local = n;
  }
  // The name must be the finished one: the archive was complete before the upload began, so the
  // interruption may not leave it as .partial or remove it.
  ASSERT_TRUE(local.ends_with(".tar")) << base::Join(now, " ");
  EXPECT_EQ(testutil::BlockMessage(r.err),
            "Stopped by SIGINT; the archive is still at ./" + local + ".");
  // An upload that had begun (the signal may come before it does) was aborted.
  const std::string log = moto->Log();
  // In the log a POST with uploads= begins a multipart upload and a DELETE with uploadId= aborts
  // it. The abort is required only if the beginning was logged; the listing below must be empty in
  // both cases.
  if (log.find("\"POST /bucket/nightly/" + local + "?uploads=") != std::string::npos) {
    EXPECT_NE(log.find("\"DELETE /bucket/nightly/" + local + "?uploadId="), std::string::npos)
        << log;
  }
  expectNoUpload(*s3);
}

// A multipart upload whose completion the store made but whose answer never came (a completion
// slower than the client waits ends so too): the object is checked before the upload counts as
// failed, so the export stands, and no upload is left to abort.
TEST_F(DBRoundTrip, AnUploadWhoseCompletionAnswerIsLostIsCheckedBeforeItCountsAsFailed) {
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  auto s3 = bucketOn(*moto);
  ASSERT_TRUE(s3);
  bulk();
  // The first completion is made and its answer lost; a completion sent again finds the upload
  // gone, as S3 answers for an upload it has completed.
  std::atomic<int> completions{0};
  testutil::HTTPFixture store;
  // Stands between the binary and moto and passes requests through, except that it interferes with
  // completions. The binary gets its address as --s3-endpoint, while the test's own client talks
  // to moto directly.
  store.Handle("", "/", [&](const testutil::HTTPFixture::Request& req) {
    // Beginning an upload is a POST too, but its query starts with uploads, so it is not taken for
    // a completion.
    const bool completion = req.method == "POST" && req.query.starts_with("uploadId=");
    // The counter moves only for completions, because && stops early for other requests. The first
    // one reads 0 and is relayed; later ones read 1 or more and get the 404.
    if (completion && completions++ > 0) {
      return testutil::HTTPFixture::Response{
          .status = 404,
          .headers = {{"Content-Type", "application/xml"}},
          .body =
              "<Error><Code>NoSuchUpload</Code><Message>The specified upload does not "
              "exist.</Message></Error>"};
    }
    // The signature of an AWS request covers its Host header, so that header has to reach moto
    // unchanged for the request to be accepted.
    testutil::HTTPFixture::Response answer = testutil::Relay(moto->URL(), req, /*keep_host=*/true);
    if (completion) {
      // Checked before the answer is thrown away: the case is meaningful only if moto really
      // completed the upload.
      EXPECT_EQ(answer.status, 200) << answer.body;
      answer = {};
      answer.hang_up = true;
    }
    return answer;
  });
  ZarnuRun r =
      zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub", "--out",
             "s3://bucket/nightly", "--s3-endpoint", store.URL(), "--s3-region", "us-east-1"},
            s3Env(*moto));
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << moto->Log();
  // At least one completion was sent again, so the NoSuchUpload answer was really met and did not
  // end the export.
  EXPECT_GE(completions.load(), 2);
  const std::string shown = StripEscapes(r.out);
  const std::string at = "✓ Exported s3://bucket/nightly/";
  const size_t start = shown.find(at);
  ASSERT_NE(start, std::string::npos) << shown;
  const size_t from = start + at.size();
  const std::string name = shown.substr(from, shown.find(' ', from) - from);
  auto object = s3->REST(
      Context::Background(),
      {.Operation = "HeadObject", .Method = "HEAD", .Bucket = "bucket", .Key = "nightly/" + name});
  ASSERT_TRUE(object) << object.error().message();
  // The size shows that the upload took the multipart path and that the object is whole enough to
  // exceed the limit. A missing header counts as 0 and fails the comparison.
  EXPECT_GT(std::stoull(object->Headers.Get("Content-Length").value_or("0")),
            export_::kSinglePutLimit);
  // An abort would be a DELETE, and so would the removal of an object; neither may be sent for an
  // upload that succeeded.
  for (const auto& req : store.Requests()) {
    EXPECT_NE(req.method, "DELETE") << req.target;
  }
  expectNoUpload(*s3);
  // The export counts as a success to the end, so it is also recorded, and just once despite the
  // repeated completion.
  EXPECT_EQ(count(*app_, "export_record"), 1);
}

TEST_F(DBRoundTrip, AnInterruptedLoadLeavesNoDecryptedFile) {
  // Without the extra data the load could be over before the signal reaches it.
  bulk();
  ZarnuRun exported =
      zarnu({"db", "export", "--env-file", "prod.env", "--recipient", "k.pub", "--out", "out"});
  ASSERT_EQ(exported.exitStatus, 0) << exported.out << exported.err;
  const fs::path archive = onlyArchive(dir_ / "out");
  std::vector<std::string> args = loadArgs(archive);
  args.insert(args.end(), {"--identity", "k.key"});
  // This line comes after the decryption, so the plain database files exist when the signal
  // arrives.
  ZarnuRun r = interrupted(args, {{"loading the app database", SIGINT}});
  EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
  EXPECT_EQ(r.exitStatus, 130) << r.out << r.err;
  EXPECT_EQ(testutil::BlockMessage(r.err), "Stopped by SIGINT.");
  // The work of a load happens beside the archive, so this listing would show a decrypted file or
  // folder left behind; the archive itself must survive.
  EXPECT_EQ(names(dir_ / "out"), std::vector<std::string>{archive.filename()});
}

}  // namespace
}  // namespace zarnu::cmd
