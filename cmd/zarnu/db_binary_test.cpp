// db export and db load run as the built binary: the road each takes and the refusals that come
// before anything is read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zarnu/shared/error_block.h"
#include "cmd/zarnu/shared/export_report.h"
#include "internal/base/text.h"
#include "internal/export/run.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::ZarnuRun;

// These constants hold the bare error text. The tests pass it through sentenceStart and add a full
// stop to get the sentence that is printed.
const std::string kOnlyWithEnvFile =
    "--app-url, --drop-env, --force, --app-version and a local --out work only with --env-file; "
    "on the server the export goes to the install's exports folder, or to --out "
    "s3://bucket/prefix";
const std::string kS3Only =
    "--s3-endpoint, --s3-region and --keep-local work only with --out s3://bucket/prefix";
const std::string kKeepDown = "--keep-down works only on the server, without --env-file";
const std::string kNeedEnvFile =
    "pass --env-file FILE: the deployment's environment, with its database URLs and secrets";
// The server road takes these; its first check that needs no engine is for recipients.
const std::string kServerRoad =
    "this install has no export recipients; add one with sudo zarnu export recipients add "
    "zarnu-export.pub, or pass --recipient";

class DBBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no case starts without the install
    // state.
    if (!testutil::NeedRoot()) GTEST_SKIP();
    install_ = dir_ / "install";
    fs::create_directories(install_);
    // The state is created up front so that the folder can serve as an install for the server
    // cases.
    state::State st = state::New();
    ASSERT_TRUE(state::Create(Context::Background(), install_, st).ok());
  }
  ZarnuRun zarnu(std::vector<std::string> args, bool onServer) {
    // An empty path stands for a machine without an install.
    fs::path install = onServer ? install_ : fs::path();
    return testutil::RunZarnu({.args = std::move(args), .installDir = install, .cwd = dir_.path()});
  }
  // Nothing but the install folder and what the test wrote is left in the test's folder.
  void expectNothingLeft(const std::vector<std::string>& written) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().native());
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = written;
    // SetUp made this folder, so callers list only the files they wrote themselves.
    want.push_back("install");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }

  testutil::TempDir dir_;
  fs::path install_;
};

// Every case ends in a refusal, and its message shows which road was taken and how far the checks
// got. Where arguments break several rules, the expected message fixes which check comes first.
TEST_F(DBBinary, ExportRoads) {
  testutil::WriteTestFile(dir_ / "prod.env", "DATABASE_URL=http://app.test:8080\n");
  struct Case {
    std::vector<std::string> args;
    bool onServer;
    std::string message;
  };
  // Targets are judged by their spelling: on the server "." is accepted but "./" is refused,
  // though both name the same folder. In the version cases one leading "v" is dropped, so v1.4.0
  // passes while vv1.4.0 is refused, and 1.4 fails for want of a third number.
  const std::vector<Case> cases = {
      // The S3 flags are checked first, on a server too.
      {{"--keep-local"}, true, kS3Only},
      {{"--s3-region", "eu-west-1", "--env-file", "prod.env"}, false, kS3Only},
      {{"--s3-endpoint", "http://127.0.0.1:1", "--out", "exports"}, true, kS3Only},
      // Only "s3://" names S3 storage: in upper case it is a local folder.
      {{"--out", "S3://bucket/p", "--keep-local"}, false, kS3Only},
      {{"--out", "S3://bucket/p"}, true, kOnlyWithEnvFile},
      // On the server without --env-file: "." or an S3 target only, with no remote flag.
      {{}, true, kServerRoad},
      {{"--out", "."}, true, kServerRoad},
      {{"--out", "s3://bucket/nightly", "--keep-local"}, true, kServerRoad},
      {{"--out", "/backups"}, true, kOnlyWithEnvFile},
      {{"--out", "./"}, true, kOnlyWithEnvFile},
      {{"--out", "s3://bucket/p", "--app-url", "https://mail.example.com"}, true, kOnlyWithEnvFile},
      {{"--drop-env", "X"}, true, kOnlyWithEnvFile},
      {{"--force"}, true, kOnlyWithEnvFile},
      {{"--app-version", "1.4.0"}, true, kOnlyWithEnvFile},
      // --env-file, or off a server.
      {{"--keep-down", "--env-file", "prod.env"}, true, kKeepDown},
      {{"--keep-down"}, false, kKeepDown},
      {{}, false, kNeedEnvFile},
      {{"--out", "s3://bucket/p"}, false, kNeedEnvFile},
      {{"--env-file", "prod.env", "--app-version", "1.4"},
       false,
       "--app-version \"1.4\" is not a release version such as 1.4.0"},
      {{"--env-file", "prod.env", "--app-version", "vv1.4.0"},
       true,
       "--app-version \"vv1.4.0\" is not a release version such as 1.4.0"},
      // A leading "v" is dropped, so the next check is reached.
      {{"--env-file", "prod.env", "--app-version", "v1.4.0"},
       false,
       "pass at least one --recipient FILE: a public key from zarnu keygen or openssl"},
      {{"--env-file", "prod.env", "--recipient", "missing.pub"},
       false,
       "open missing.pub: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"db", "export"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace names the road as well, since the same arguments can give different messages on
    // and off the server.
    SCOPED_TRACE(base::Join(args, " ") + (c.onServer ? " (on the server)" : ""));
    ZarnuRun run = zarnu(args, c.onServer);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    // Comparing the whole message, not a part of it, catches a refusal that comes from a
    // neighbouring check.
    EXPECT_EQ(testutil::BlockMessage(run.err), sentenceStart(c.message) + ".");
  }
  expectNothingLeft({"prod.env"});
}

// The order under test is targets first, then the --write-env file, then the key or passphrase.
// Loading fills the target databases, so whatever can be refused has to be refused before it
// starts.
TEST_F(DBBinary, LoadRefusals) {
  testutil::WriteTestFile(dir_ / "taken.env", "KEEP=1\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string targets =
      "pass --database-url and --mastra-url: two empty databases to load into";
  // One database URL is not enough: the second and third cases each give a different one and get
  // the same message as the case with none.
  const std::vector<Case> cases = {
      {{"--passphrase"}, targets},
      {{"--database-url", "http://a.test", "--passphrase"}, targets},
      {{"--mastra-url", "http://m.test", "--identity", "k.key"}, targets},
      // Before the passphrase is asked for (it would need a terminal here).
      {{"--database-url", "http://a.test", "--mastra-url", "http://m.test", "--passphrase",
        "--write-env", "taken.env"},
       "taken.env already exists"},
      // A folder that cannot take the file fails before the load, which leaves the targets
      // full.
      {{"--database-url", "http://a.test", "--mastra-url", "http://m.test", "--passphrase",
        "--write-env", "missing/new.env"},
       "open missing/new.env: No such file or directory"},
      {{"--database-url", "http://a.test", "--mastra-url", "http://m.test"},
       "pass --identity KEY or --passphrase"},
  };
  for (const auto& c : cases) {
    // No archive.tar is created in the test's folder, so these messages also show that the
    // refusals come before the archive is opened.
    std::vector<std::string> args = {"db", "load", "archive.tar"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun run = zarnu(args, false);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(testutil::BlockMessage(run.err), sentenceStart(c.message) + ".");
  }
  // The existing file must keep its content, not merely still be there.
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "taken.env"), "KEEP=1\n");
  // Neither missing/ nor a new environment file may have been created along the way.
  expectNothingLeft({"taken.env"});
}

// Calls printExport in this process with results made by hand, so it needs neither root nor an
// install.
TEST(PrintExport, ShownPathAlsoAtAndClosingLine) {
  // The local location is built from the current folder so that it is the absolute form of the
  // relative path used below. With any other prefix the two would count as different places.
  const std::string cwd = fs::current_path().native();
  export_::Location local{"local", cwd + "/exports/zarnu-export-1.tar", std::nullopt, std::nullopt};
  export_::Location s3{"s3", "s3://bucket/nightly/zarnu-export-1.tar", std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    export_::RunResult result;
    std::string want;
  };
  // Fills in what the cases share and leaves Recorded, Console, RecordErr and Warnings at their
  // defaults for single cases to set. The size of 1536 bytes is 1.5 times 1024, hence "1.5 KB" in
  // the expected heading.
  auto made = [](std::vector<export_::Location> locations, fs::path path) {
    export_::RunResult r;
    r.Locations = std::move(locations);
    r.Path = std::move(path);
    r.Size = 1536;
    r.Fingerprints = {"aa", "bb"};
    r.AppVersion = "1.4.0";
    return r;
  };
  const std::string head = " (1.5 KB) from Zarnu 1.4.0\n";
  const std::string encrypted = "Encrypted to aa, bb\n";
  // This closing line is expected when the result is neither recorded nor listed by the console
  // and carries no recording error.
  const std::string noRecords =
      "This release has no export records, so the dashboard does not list it.\n";
  // The heading shows the local path if there is one, otherwise the upload's address. Other places
  // follow as "Also at", but the absolute form of the path already shown is left out, so {s3,
  // local} with a relative path yields one such line.
  std::vector<Case> cases = {
      {"a relative path is not repeated in its absolute form",
       made({local}, "exports/zarnu-export-1.tar"),
       "✓ Exported exports/zarnu-export-1.tar" + head + encrypted + noRecords},
      {"an upload alone shows its address", made({s3}, ""),
       "✓ Exported s3://bucket/nightly/zarnu-export-1.tar" + head + encrypted + noRecords},
      {"an upload with the local file kept", made({s3, local}, "exports/zarnu-export-1.tar"),
       "✓ Exported exports/zarnu-export-1.tar" + head +
           "Also at s3://bucket/nightly/zarnu-export-1.tar\n" + encrypted + noRecords},
  };
  // From here on the path equals the local location, so no "Also at" line is due and the cases
  // differ in their closing lines alone.
  Case recorded{"recorded", made({local}, local.Location), ""};
  recorded.result.Recorded = true;
  recorded.want = "✓ Exported " + local.Location + head + encrypted +
                  "Recorded on Dashboard → System → Exports.\n";
  cases.push_back(recorded);
  Case console{"the console lists it", made({local}, local.Location), ""};
  console.result.Console = true;
  console.want = "✓ Exported " + local.Location + head + encrypted +
                 "Zarnu Cloud lists this export in its console, not on the instance's "
                 "dashboard.\n";
  cases.push_back(console);
  // A failed recording does not undo the export: the heading still reports it as made, and the
  // reason follows as a warning in place of the usual closing line.
  Case failed{"recording failed", made({local}, local.Location), ""};
  failed.result.RecordErr = Errorf("no such table: export_record");
  failed.want = "✓ Exported " + local.Location + head + encrypted +
                "! The export is not listed on the dashboard: recording it failed: no such "
                "table: export_record\n";
  cases.push_back(failed);
  // Warnings come after the recipients and before the closing line, and do not replace it.
  Case live{"a table changed while it was copied", made({local}, local.Location), ""};
  live.result.Recorded = true;
  live.result.Warnings = {"The app database changed while it was copied: …"};
  live.want = "✓ Exported " + local.Location + head + encrypted +
              "! The app database changed while it was copied: …\n"
              "Recorded on Dashboard → System → Exports.\n";
  cases.push_back(live);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // The streams are shared by the whole process, so the earlier ones are kept and put back after
    // the call. Descriptors of -1 keep the printer from using the test's own terminal.
    ui::Streams before = ui::SetStreams({.out = &out, .in_fd = -1, .out_fd = -1});
    printExport(c.result);
    ui::SetStreams(before);
    // Colour codes are stripped so that the expected text can stay plain.
    EXPECT_EQ(testutil::StripEscapes(out.str()), c.want);
  }
}

}  // namespace
}  // namespace zarnu::cmd
