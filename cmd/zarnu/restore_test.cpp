// The restore's pieces that need no engine (shared/restore.h), in process on archives that
// export_testing.h makes: the release check, the domain of an export, boot.env applied to a new
// .env, the warnings afterwards, and opening an export with a key or a passphrase typed on a
// pseudo-terminal, which leaves no temporary folder behind on a failure.
#include "cmd/zarnu/shared/restore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/zarnu/export_testing.h"
#include "internal/keys/keys.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;

// Only the version in the header is set and the rest of the export stays at its defaults, so an
// outcome of checkRelease below comes from the two versions of the row.
fromExport exportOf(std::string version) {
  fromExport ex;
  ex.meta.Header.AppVersion = std::move(version);
  return ex;
}

TEST(CheckRelease, AllowsTheExportsReleaseOrANewerOne) {
  // Versions compare by number and not as text: for an export of 1.4.0, release 1.10.0 passes
  // although "1.10.0" sorts before "1.4.0" as a string. A pre-release stands just below its
  // release, so 1.5.0-rc.1 refuses 1.4.0 and accepts 1.5.0. The leading zero in 1.02.0 is not
  // valid semantic versioning, and the row passes even against 0.0.1, so that version is not
  // treated as 1.2.0.
  struct Case {
    const char* name;
    std::string exported, release;
    bool passes;
  } cases[] = {
      {"equal", "1.4.0", "1.4.0", true},
      {"older release", "1.5.0", "1.4.0", false},
      {"newer release", "1.4.0", "1.10.0", true},
      {"pre-release export refuses the release before it", "1.5.0-rc.1", "1.4.0", false},
      {"release of a pre-release export", "1.5.0-rc.1", "1.5.0", true},
      {"pre-release release below its export", "1.5.0", "1.5.0-rc.1", false},
      {"export version with a leading zero", "1.02.0", "0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exportOf(c.exported).checkRelease(c.release);
    // Stops here on a mismatch, because the next step reads an error that a passing result does
    // not hold.
    ASSERT_EQ(r.ok(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(r.error().message(),
                "This export needs Zarnu " + c.exported + " or later; run sudo zarnu self-update");
    }
  }
}

TEST(ExportDomain, GivesTheHostNameOfAPublicAddressOnly) {
  // Scheme, port and path are dropped from a public name. Localhost and literal IPv4 or IPv6
  // addresses give an empty string, and so does a bare host name, since without a scheme it is no
  // URL.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://mail.example.com:8443/login", "mail.example.com"},
      {"https://mail.example.com", "mail.example.com"},
      {"http://localhost:3000", ""},
      {"http://192.0.2.7:3000", ""},
      {"http://[2001:db8::1]:3000", ""},
      {"mail.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(exportDomain(c.url), c.want);
  }
}

// A parse failure marks the test as failed and hands back an export with an empty boot. It uses
// EXPECT because the ASSERT macros return without a value and do not compile in a function that
// returns one.
fromExport withBoot(const std::string& text) {
  fromExport ex;
  auto env = export_::ParseEnv(text);
  EXPECT_TRUE(env) << env.error().message();
  if (env) ex.boot = *env;
  return ex;
}

// Sends the text through a file on disk and envfile::Read, so comments, line order and repeated
// keys reach the test as they would from a real .env. If the read fails, the test is marked as
// failed and goes on with an empty file.
envfile::File fileOf(const std::string& text) {
  testutil::TempDir dir;
  testutil::WriteTestFile(dir / ".env", text);
  auto f = envfile::Read(dir / ".env");
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : envfile::File();
}

TEST(ApplyTo, GivesEveryBootKeyItsValueAndKeepsTheRest) {
  // A key already present changes in place on its first line and loses its later ones: A, old, B,
  // older becomes A, new, B. A key the .env lacks goes to the end, and lines whose key boot.env
  // does not name, comments among them, stay as they are.
  struct Case {
    const char* name;
    std::string boot, env, want;
  } cases[] = {
      {"a key on two lines keeps its first line", "ENCRYPTION_KEY=new\n",
       "A=1\nENCRYPTION_KEY=old\nB=2\nENCRYPTION_KEY=older\n", "A=1\nENCRYPTION_KEY=new\nB=2\n"},
      {"a new key is appended", "OWNER_EMAIL=a@example.com\n", "# made by setup\nA=1\n",
       "# made by setup\nA=1\nOWNER_EMAIL=a@example.com\n"},
      {"install keys stay", "X=1\n", "DATABASE_URL=http://app.sqld:8080\n",
       "DATABASE_URL=http://app.sqld:8080\nX=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = fileOf(c.env);
    auto r = withBoot(c.boot).applyTo(env);
    ASSERT_TRUE(r) << r.error().message();
    // Comparing the whole text makes line order and comments count, not just the values.
    EXPECT_EQ(env.String(), c.want);
  }
}

TEST(ApplyTo, RefusesAValueThatADotEnvCannotHold) {
  fromExport ex;
  ex.boot.Set("GOOD", "1");
  // Set directly and not through ParseEnv, so that a line break gets into the value.
  ex.boot.Set("MULTI", "line one\nline two");
  envfile::File env;
  auto r = ex.applyTo(env);
  ASSERT_FALSE(r);
  // Only the part up to the colon is pinned; the reason after it may be worded freely.
  EXPECT_TRUE(r.error().message().starts_with(
      "the export's boot.env sets MULTI to a value that a .env cannot hold: "))
      << r.error().message();
  // The error may name the key but must not show the value, since boot.env also carries secrets
  // such as ENCRYPTION_KEY.
  EXPECT_EQ(r.error().message().find("line two"), std::string::npos);
}

class Notices : public ::testing::Test {
 protected:
  // Output goes to out_, and the three descriptors of -1 leave the forms without a terminal.
  // SetStreams returns the streams it replaces, which TearDown puts back.
  void SetUp() override { saved_ = ui::SetStreams(ui::Streams{&out_, -1, -1, -1}); }
  // The global streams point at out_, a member of this fixture, so they must be restored before it
  // is destroyed.
  void TearDown() override { ui::SetStreams(saved_); }
  std::ostringstream out_;
  ui::Streams saved_;
};

TEST_F(Notices, WarnInOrder) {
  const std::string moved =
      "BETTER_AUTH_URL changes from https://old.example.com to https://new.example.com, so "
      "register the Google, Microsoft and Zoho redirect URIs again for the new address, and "
      "every MCP client must sign in again.";
  const std::string passkeys =
      "Passkeys belong to the address users open, so a new address stops every user's passkeys "
      "working: users sign in with their authenticator app or a backup code, add new passkeys, "
      "then remove the old ones.";
  const std::string console =
      "The export sends mail through the Zarnu Cloud console, which works only on Cloud. Set "
      "outgoing mail: sudo zarnu config set ZARNU_MAIL_DRIVER=\u2026";
  const std::string resend =
      "The export holds a Resend gateway's database. Setup does not restore it; zarnu export "
      "decrypt writes it as gateway-resend.sqlite.";
  struct Case {
    const char* name;
    std::string boot, env;
    // mark sets the export's own console flag, while gateway adds a Resend database to its file
    // list. The second row leaves mark false and gets the console warning from
    // ZARNU_MAIL_DRIVER=console in boot.env instead, so either source is enough.
    bool mark, gateway;
    std::vector<std::string> want;
  } cases[] = {
      {"all",
       "BETTER_AUTH_URL=https://old.example.com\n",
       "BETTER_AUTH_URL=https://new.example.com\n",
       true,
       true,
       {moved, passkeys, console, resend}},
      {"same address, console driver in boot.env",
       "BETTER_AUTH_URL=https://old.example.com\nZARNU_MAIL_DRIVER=console\n",
       "BETTER_AUTH_URL=https://old.example.com\n",
       false,
       false,
       {console}},
      {"no address in the export",
       "ZARNU_MAIL_DRIVER=smtp\n",
       "BETTER_AUTH_URL=https://new.example.com\n",
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, text from the row before could satisfy a search in this one, and the last row
    // could not expect silence.
    out_.str("");
    auto ex = withBoot(c.boot);
    ex.console = c.mark;
    if (c.gateway) ex.meta.Files.push_back(archive::File{.Name = "gateway-resend.sqlite.gz.enc"});
    ex.notices(fileOf(c.env));
    std::string shown = out_.str();
    // Each search starts where the last match ended, so a notice that is printed too early is not
    // found and the row fails.
    size_t at = 0;
    for (const auto& line : c.want) {
      auto found = shown.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << shown;
      at = found + line.size();
    }
    // With nothing wanted the loop above checks nothing, so silence is asserted here. With no old
    // address in boot.env there is no change of address to report.
    if (c.want.empty()) {
      EXPECT_EQ(shown, "");
    }
  }
}

class OpenExport : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ui::SetStreams(ui::Streams{&out_, -1, -1, -1}); }
  void TearDown() override { ui::SetStreams(saved_); }
  // A folder that does not exist gives an empty list, because the error code turns the iterator
  // into an end iterator. Hidden entries are listed too, which matters as the work folders start
  // with a dot.
  std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
  }
  testutil::TempDir dir_;
  std::ostringstream out_;
  ui::Streams saved_;
};

TEST_F(OpenExport, OpensWithAKeyAndCloseRemovesTheFiles) {
  auto key = keys::Generate();
  ASSERT_TRUE(key.ok());
  testutil::WriteTestFile(dir_ / "me.key", *keys::MarshalPrivate(*key));
  // Encrypted to the public half of the key whose private half was just written to me.key.
  auto archive = testexport::Make(dir_ / "exports", {keys::Public{key->Public(), {}}},
                                  testexport::Bundle(dir_ / "src"));
  identityFlags id{.file = (dir_ / "me.key").native()};
  fs::path folder = dir_ / "parent" / "of";
  auto ex = openExport(Context::Background(), archive, id, folder);
  ASSERT_TRUE(ex) << ex.error().message();
  // Neither parent nor parent/of exists before the call, so openExport has to create both levels,
  // each with mode 0755.
  EXPECT_EQ(testutil::FileMode(folder), 0755u);
  EXPECT_EQ(testutil::FileMode(dir_ / "parent"), 0755u);
  EXPECT_EQ(ex->tmp.Path().parent_path(), folder);
  EXPECT_TRUE(ex->tmp.Path().filename().native().starts_with(".zarnu-export-tmp-"));
  EXPECT_EQ(ex->files.size(), 3u);
  EXPECT_EQ(ex->boot.Get("ENCRYPTION_KEY"), "c2VjcmV0");
  EXPECT_FALSE(ex->console);
  ex->close();
  EXPECT_TRUE(leftovers(folder).empty());
  // A second close, and a close of an export that was never opened, must both be harmless.
  ex->close();
  fromExport never;
  never.close();
}

TEST_F(OpenExport, AFileThatIsNoExportFailsBeforeAnyQuestion) {
  testutil::WriteTestFile(dir_ / "notes.tar", "not an archive");
  // Asking for a passphrase needs a terminal, and the fixture gives none. An error without the
  // word "terminal" therefore shows that the file was rejected before the question, and no work
  // folder was made by then.
  identityFlags id{.passphrase = true};
  auto ex = openExport(Context::Background(), dir_ / "notes.tar", id, dir_ / "tmp");
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().message().find("terminal"), std::string::npos) << ex.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));
}

TEST_F(OpenExport, AWrongKeyLeavesNoTemporaryFolder) {
  auto key = keys::Generate(), other = keys::Generate();
  ASSERT_TRUE(key.ok() && other.ok());
  // The archive is made for key alone, so the private half of other cannot open it.
  testutil::WriteTestFile(dir_ / "other.key", *keys::MarshalPrivate(*other));
  auto archive = testexport::Make(dir_ / "exports", {keys::Public{key->Public(), {}}},
                                  testexport::Bundle(dir_ / "src"));
  // A stale work folder of a killed run goes as well.
  fs::create_directories(dir_ / "tmp" / ".zarnu-export-tmp-1");
  identityFlags id{.file = (dir_ / "other.key").native()};
  auto ex = openExport(Context::Background(), archive, id, dir_ / "tmp");
  ASSERT_FALSE(ex);
  EXPECT_TRUE(leftovers(dir_ / "tmp").empty());
}

TEST_F(OpenExport, APassphraseTypedOnTheTerminalOpensItAndAWrongOneLeavesNothing) {
  // The value is copied, since the setenv below may invalidate the pointer that getenv returned.
  // Afterwards term only tells whether the variable was set at all.
  const char* term = std::getenv("TERM");
  std::string savedTerm = term ? term : "";
  ::setenv("TERM", "xterm", 1);
  auto archive = testexport::Make(dir_ / "exports", {testexport::GoldenPassphraseRecipient()},
                                  testexport::Bundle(dir_ / "src"));
  struct Case {
    const char* name;
    // The carriage return is what the Enter key sends on a terminal; it ends the answer.
    std::string typed;
    bool opens;
  } cases[] = {
      {"right", std::string(testexport::kGoldenPassphrase) + "\r", true},
      {"wrong", "not the passphrase\r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Pty pty;
    ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
    // Declared outside the block so that it outlives the typing helper; the placeholder error is
    // overwritten by openExport.
    Result<fromExport> ex = Errorf("not run");
    {
      testexport::Answers answers(pty, {c.typed});
      ex = openExport(Context::Background(), archive, identityFlags{.passphrase = true},
                      dir_ / "tmp");
    }
    // Takes the streams off the pseudo-terminal before it goes out of scope, and ahead of the
    // ASSERT, which can leave the test early.
    ui::SetStreams(ui::Streams{&out_, -1, -1, -1});
    ASSERT_EQ(ex.ok(), c.opens) << (ex ? "" : ex.error().message());
    if (ex) {
      EXPECT_EQ(ex->boot.Get("DATABASE_URL"), "http://app.sqld:8080");
      ex->close();
    }
    EXPECT_TRUE(leftovers(dir_ / "tmp").empty());
  }
  // An unset TERM is not the same as an empty one, so it is removed again if it was missing at the
  // start.
  if (term) {
    ::setenv("TERM", savedTerm.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
}

}  // namespace
}  // namespace zarnu::cmd
