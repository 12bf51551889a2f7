// keygen, export decrypt, export inspect and export recipients, run in process through the
// command tree, with archives made by the archive writer.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "cmd/zarnu/export_testing.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::Pty;
using testutil::StripEscapes;

class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform();
    const char* term = std::getenv("TERM");
    if (term) savedTerm_ = term;
    ::setenv("TERM", "xterm", 1);
    ASSERT_EQ(::pipe(pipe_), 0);
    noTerminal();
    machine(false);
    install_ = dir_ / "install";
    fs::create_directories(install_);
  }
  void TearDown() override {
    platform() = saved_;
    currentMode = CurrentMode{};
    ui::SetStreams(ui::Streams{});
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    if (savedTerm_) {
      ::setenv("TERM", savedTerm_->c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }

  // A Linux machine run as root, the server of the install in install_ or of none.
  void machine(bool server) {
    platform().os = "linux";
    platform().arch = "amd64";
    platform().euid = [] { return uid_t{0}; };
    platform().detect = [this, server] {
      return server ? mode::Detected{1, install_.native()} : mode::Detected{};
    };
  }
  void noTerminal() { ui::SetStreams(ui::Streams{&out_, pipe_[0], pipe_[1], pipe_[1]}); }
  void terminal(const Pty& pty) {
    ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
  }

  // Runs zarnu with args; shown() gives what it printed, without escape sequences.
  Result<void> run(const std::vector<std::string>& args) {
    out_.str("");
    cli::Command root = newRootCommand();
    std::vector<std::string> argv = {"zarnu"};
    argv.insert(argv.end(), args.begin(), args.end());
    return execute(root, argv, &out_, &out_);
  }
  std::string shown() const { return StripEscapes(out_.str()); }
  std::string path(const std::string& name) const { return (dir_ / name).native(); }

  testutil::TempDir dir_;
  fs::path install_;
  Platform saved_;
  std::ostringstream out_;
  int pipe_[2] = {-1, -1};
  std::optional<std::string> savedTerm_;
};

TEST_F(KeyCommands, FlagsOfTheKeyCommands) {
  struct Flag {
    std::string name, def, help;
  };
  struct Case {
    std::vector<std::string> path;
    std::vector<Flag> flags;  // in order of registration
  };
  const Flag identity{"identity", "", "the private key file (.key) the export was encrypted to"};
  const Flag passphrase{"passphrase", "", "ask for the passphrase the export was encrypted to"};
  std::vector<Case> cases = {
      {{"export", "decrypt"}, {identity, passphrase, {"out", ".", "the folder to write into"}}},
      {{"keygen"},
       {{"out", "zarnu-export", "the file name without its extension: NAME.key and NAME.pub"},
        {"from-passphrase", "", "derive the key from a passphrase and write only NAME.pub"}}},
      {{"export", "inspect"}, {}},
      {{"export", "recipients", "add"}, {}},
      {{"export", "recipients", "list"}, {}},
      {{"export", "recipients", "remove"}, {}},
  };
  cli::Command root = newRootCommand();
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.path, " "));
    cli::Command* cmd = &root;
    for (const auto& word : c.path) cmd = cmd->Child(word);
    ASSERT_NE(cmd, nullptr);
    const auto& all = cmd->Flags().All();
    ASSERT_EQ(all.size(), c.flags.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]->name(), c.flags[i].name);
      EXPECT_EQ(all[i]->DefaultText(), c.flags[i].def);
      EXPECT_EQ(all[i]->help(), c.flags[i].help);
      EXPECT_EQ(all[i]->shorthand(), 0) << "no one-letter forms";
    }
  }
}

// ---- keygen

TEST_F(KeyCommands, KeygenWritesAKeyPairOnce) {
  std::string name = path("team");
  ASSERT_TRUE(run({"keygen", "--out", name}).ok());
  auto pub = keys::ParsePublic(testutil::ReadTestFile(name + ".pub"));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_FALSE(pub->KDF);
  auto key = keys::ParsePrivate(testutil::ReadTestFile(name + ".key"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->Public(), pub->Key);
  std::string fp = keys::Fingerprint(pub->Key);
  EXPECT_EQ(shown(), "✓ Wrote " + name + ".key and " + name + ".pub (fingerprint " + fp +
                         ")\n"
                         "Give " +
                         name + ".pub to whatever makes exports. Keep " + name +
                         ".key off the server.\n"
                         "! Losing " +
                         name + ".key makes every export encrypted only to it unreadable.\n");
  EXPECT_EQ(testutil::FileMode(name + ".key"), 0600u);
  EXPECT_EQ(testutil::FileMode(name + ".pub"), 0644u);
  EXPECT_NE(testutil::ReadTestFile(name + ".key").find("-----BEGIN PRIVATE KEY-----"),
            std::string::npos);

  // Again: refused before anything is written.
  std::string keyText = testutil::ReadTestFile(name + ".key");
  std::string pubText = testutil::ReadTestFile(name + ".pub");
  auto again = run({"keygen", "--out", name});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), name + ".pub already exists; pick another name with --out");
  EXPECT_EQ(testutil::ReadTestFile(name + ".key"), keyText);
  EXPECT_EQ(testutil::ReadTestFile(name + ".pub"), pubText);

  // Only NAME.key there: it is named, and no NAME.pub appears.
  fs::remove(name + ".pub");
  auto keyOnly = run({"keygen", "--out", name});
  ASSERT_FALSE(keyOnly.ok());
  EXPECT_EQ(keyOnly.error().message(), name + ".key already exists; pick another name with --out");
  EXPECT_EQ(testutil::ReadTestFile(name + ".key"), keyText);
  EXPECT_FALSE(fs::exists(name + ".pub"));
}

TEST_F(KeyCommands, KeygenWritesIntoTheWorkingFolderByDefault) {
  fs::path was = fs::current_path();
  fs::current_path(dir_.path());
  auto r = run({"keygen"});
  fs::current_path(was);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "zarnu-export.key"));
  EXPECT_TRUE(fs::exists(dir_ / "zarnu-export.pub"));
}

TEST_F(KeyCommands, PassphraseTypedWithBlanksAtKeygenOpensTypedWithout) {
  std::string name = path("family");
  {
    Pty pty;
    terminal(pty);
    Result<void> r = Ok();
    {
      testexport::Answers answers(pty, {"  correct horse battery  \r", " correct horse battery\r"});
      r = run({"keygen", "--from-passphrase", "--out", name});
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string asked = StripEscapes(pty.Close());
    EXPECT_NE(asked.find("The passphrase again"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(name + ".key"));
  EXPECT_EQ(testutil::FileMode(name + ".pub"), 0644u);
  std::string pubText = testutil::ReadTestFile(name + ".pub");
  EXPECT_NE(pubText.find("Zarnu-KDF: argon2id\n"), std::string::npos) << pubText;
  auto pub = keys::ParsePublic(pubText);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  ASSERT_TRUE(pub->KDF);
  std::string fp = keys::Fingerprint(pub->Key);
  EXPECT_EQ(shown(),
            "  deriving the key from the passphrase\n"
            "✓ Wrote " +
                name + ".pub (fingerprint " + fp +
                ")\n"
                "Open its exports with --passphrase. Anyone with an archive can guess "
                "passphrases offline, so use a long one.\n"
                "! Forgetting the passphrase makes every export encrypted only to this key "
                "unreadable.\n");

  fs::path archive = testexport::Make(dir_ / "exports", {*pub}, testexport::Bundle(dir_ / "src"));
  Pty pty;
  terminal(pty);
  pty.Type("correct horse battery\r");
  auto r = run({"export", "decrypt", archive.native(), "--passphrase", "--out", path("plain")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "plain" / "boot.env"),
            testutil::ReadTestFile(dir_ / "src" / "boot.env"));
}

TEST_F(KeyCommands, KeygenFromPassphraseWritesNothingWithoutAGoodAnswer) {
  std::string name = path("family");
  auto none = run({"keygen", "--from-passphrase", "--out", name});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the passphrase prompt needs a terminal");

  Pty pty;
  terminal(pty);
  Result<void> differ = Ok();
  {
    testexport::Answers answers(pty, {"correct horse battery\r", "correct horse batter\r"});
    differ = run({"keygen", "--from-passphrase", "--out", name});
  }
  ASSERT_FALSE(differ.ok());
  EXPECT_EQ(differ.error().message(), "the two passphrases differ");
  EXPECT_FALSE(fs::exists(name + ".pub"));
  EXPECT_FALSE(fs::exists(name + ".key"));
}

// ---- export inspect

TEST_F(KeyCommands, InspectShowsTheHeaderAndChecksEveryFile) {
  fs::path forced = testexport::MakeGolden(dir_ / "forced", std::nullopt);
  ASSERT_TRUE(run({"export", "inspect", forced.native()}).ok());
  EXPECT_EQ(shown(), testutil::ReadTestFile("testdata/inspect_forced.txt"));

  fs::path held = testexport::MakeGolden(dir_ / "held", "2026-03-15T14:20:00Z");
  ASSERT_TRUE(run({"export", "inspect", held.native()}).ok());
  EXPECT_NE(shown().find("\n  Maintenance since 2026-03-15T14:20:00Z\n"), std::string::npos)
      << shown();
  EXPECT_NE(shown().find("\n✓ All 3 files match their checksums\n"), std::string::npos);
}

TEST_F(KeyCommands, InspectListsDamageAndFails) {
  fs::path archive = testexport::MakeGolden(dir_ / "forced", std::nullopt);
  testexport::ChangeByte(archive, "mastra.sqlite.gz.enc");
  auto r = run({"export", "inspect", archive.native()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), archive.native() + " is damaged");
  std::string golden = testutil::ReadTestFile("testdata/inspect_forced.txt");
  std::string listing = golden.substr(0, golden.find("✓ All"));
  EXPECT_EQ(shown(),
            listing + "! mastra.sqlite.gz.enc does not match its SHA-256 in metadata.json\n");

  auto missing = run({"export", "inspect", path("missing.tar")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + path("missing.tar") + ": No such file or directory");
  EXPECT_EQ(shown(), "");
}

// ---- export decrypt

TEST_F(KeyCommands, DecryptWritesThePlainFilesAndListsThem) {
  auto key = keys::Generate();
  ASSERT_TRUE(key.ok());
  testutil::WriteTestFile(dir_ / "me.key", *keys::MarshalPrivate(*key));
  auto sources = testexport::Bundle(dir_ / "src", testexport::WithGateway::Yes);
  fs::path archive = testexport::Make(dir_ / "exports", {keys::Public{key->Public(), {}}}, sources);

  // A fresh folder with its parents, named untidily.
  std::string out = path("plain/./nested//");
  ASSERT_TRUE(
      run({"export", "decrypt", archive.native(), "--identity", path("me.key"), "--out", out})
          .ok());
  fs::path clean = dir_ / "plain" / "nested";
  EXPECT_EQ(shown(), "✓ Wrote " + (clean / "app.sqlite").native() +
                         "\n"
                         "✓ Wrote " +
                         (clean / "mastra.sqlite").native() +
                         "\n"
                         "✓ Wrote " +
                         (clean / "boot.env").native() +
                         "\n"
                         "✓ Wrote " +
                         (clean / "gateway-resend.sqlite").native() +
                         "\n"
                         "! These files are not encrypted; boot.env holds the instance's "
                         "secrets.\n");
  EXPECT_EQ(testutil::FileMode(clean), 0700u);
  EXPECT_EQ(testutil::FileMode(dir_ / "plain"), 0700u);
  for (const auto& s : sources) {
    SCOPED_TRACE(s.Name);
    fs::path plain = clean / archive::PlainName(s.Name);
    EXPECT_EQ(testutil::ReadTestFile(plain), testutil::ReadTestFile(s.Path));
    if (plain.extension() == ".sqlite") {
      EXPECT_EQ(testexport::IntegrityCheck(plain), "ok");
    }
  }
  EXPECT_TRUE(fs::exists(clean / "notes.txt")) << "written though not listed";

  // Into a folder that holds app.sqlite already: refused, and that file stays.
  fs::path busy = dir_ / "busy";
  testutil::WriteTestFile(busy / "app.sqlite", "mine\n");
  ::chmod(busy.c_str(), 0755);
  auto again = run({"export", "decrypt", archive.native(), "--identity", path("me.key"), "--out",
                    busy.native()});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), (busy / "app.sqlite").native() + " already exists");
  EXPECT_EQ(testutil::ReadTestFile(busy / "app.sqlite"), "mine\n");
  EXPECT_EQ(testutil::FileMode(busy), 0755u) << "an existing folder keeps its mode";
  EXPECT_EQ(std::distance(fs::directory_iterator(busy), fs::directory_iterator()), 1);
}

TEST_F(KeyCommands, DecryptChecksTheIdentityBeforeTouchingAnything) {
  fs::path archive = testexport::MakeGolden(dir_ / "forced", std::nullopt);
  testutil::WriteTestFile(dir_ / "p384.key",
                          testutil::ReadTestFile("../../internal/keys/testdata/p384.key.pem"));
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string want;
  };
  std::vector<Case> cases = {
      {"both",
       {"--identity", path("missing.key"), "--passphrase"},
       "pass --identity or --passphrase, not both"},
      {"neither", {}, "pass --identity KEY or --passphrase"},
      {"no terminal", {"--passphrase"}, "the passphrase prompt needs a terminal"},
      {"P-384",
       {"--identity", path("p384.key")},
       path("p384.key") + ": the key is on P-384; export keys use P-256 (prime256v1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"export", "decrypt", archive.native(), "--out", path("out")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

// ---- export recipients

class Recipients : public KeyCommands {
 protected:
  void SetUp() override {
    KeyCommands::SetUp();
    machine(true);
    state::State st = state::New();
    ASSERT_TRUE(state::Create(Context::Background(), install_, st).ok());
    for (const char* name : {"a", "b"}) {
      auto key = keys::Generate();
      ASSERT_TRUE(key.ok());
      pubs_.push_back(*keys::MarshalPublic(key->Public(), std::nullopt));
      fps_.push_back(keys::Fingerprint(key->Public()));
      testutil::WriteTestFile(dir_ / (std::string(name) + ".pub"), pubs_.back());
    }
    auto kdf = keys::NewKDF();
    auto derived = keys::Derive(keys::Passphrase("a long passphrase"), *kdf);
    ASSERT_TRUE(derived.ok());
    pubs_.push_back(*keys::MarshalPublic(derived->Public(), *kdf));
    fps_.push_back(keys::Fingerprint(derived->Public()));
    testutil::WriteTestFile(dir_ / "p.pub", pubs_.back());
  }
  std::string stateFile() { return testutil::ReadTestFile(state::Path(install_)); }
  std::vector<std::string> stored() { return state::Load(install_)->ExportRecipients; }

  std::vector<std::string> pubs_, fps_;  // a.pub, b.pub, p.pub
};

TEST_F(Recipients, AddListRemove) {
  ASSERT_TRUE(run({"export", "recipients", "list"}).ok());
  EXPECT_EQ(shown(),
            "No export recipients. Add one with sudo zarnu export recipients add "
            "zarnu-export.pub.\n");

  for (const char* name : {"a", "p", "b"}) {
    ASSERT_TRUE(run({"export", "recipients", "add", path(std::string(name) + ".pub")}).ok());
  }
  EXPECT_EQ(shown(), "✓ Exports are encrypted to " + fps_[1] + "\n");
  EXPECT_EQ(stored(), (std::vector<std::string>{pubs_[0], pubs_[2], pubs_[1]}));

  // The same key again, in a file with CRLF line ends and a comment.
  std::string crlf = "# a's laptop\r\n";
  for (char ch : pubs_[0]) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  testutil::WriteTestFile(dir_ / "a-crlf.pub", crlf);
  std::string before = stateFile();
  for (const char* name : {"a.pub", "a-crlf.pub"}) {
    SCOPED_TRACE(name);
    auto dup = run({"export", "recipients", "add", path(name)});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(), fps_[0] + " is already a recipient");
    EXPECT_EQ(stateFile(), before);
  }

  ASSERT_TRUE(run({"export", "recipients", "list"}).ok());
  EXPECT_EQ(shown(), fps_[0] + "\n" + fps_[2] + " (passphrase)\n" + fps_[1] + "\n");

  ASSERT_TRUE(run({"export", "recipients", "remove", "  " + base::ToUpper(fps_[0]) + " \t"}).ok());
  EXPECT_EQ(shown(), "✓ New exports are no longer encrypted to " + fps_[0] +
                         "; existing archives still open with it\n");
  EXPECT_EQ(stored(), (std::vector<std::string>{pubs_[2], pubs_[1]}));

  before = stateFile();
  auto gone = run({"export", "recipients", "remove", fps_[0]});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            fps_[0] + " is not a recipient; see sudo zarnu export recipients list");
  EXPECT_EQ(stateFile(), before);

  struct Bad {
    std::string name, file, want;
  };
  std::vector<Bad> bad = {
      {"missing", path("missing.pub"),
       "open " + path("missing.pub") + ": No such file or directory"},
      {"not a key", path("a.key"),
       path("a.key") + ": " + keys::ParsePublic("junk\n").error().message()},
  };
  testutil::WriteTestFile(dir_ / "a.key", "junk\n");
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = run({"export", "recipients", "add", c.file});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(stateFile(), before);
  }
}

TEST_F(Recipients, AnUnparsableStoredTextStopsListAndAddButNotRemove) {
  // Two copies of a, around a text that does not parse.
  ASSERT_TRUE(state::Update(Context::Background(), install_, [&](state::State& st) -> Result<void> {
                st.ExportRecipients = {pubs_[0], "not a key\n", pubs_[1], pubs_[0]};
                return Ok();
              }).ok());
  std::string before = stateFile();
  std::string cause = keys::ParsePublic("not a key\n").error().message();
  for (auto args : std::vector<std::vector<std::string>>{{"list"}, {"add", path("p.pub")}}) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), {"export", "recipients"});
    auto r = run(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "zarnu.json holds an export recipient that does not parse: " + cause);
    EXPECT_EQ(stateFile(), before);
  }
  ASSERT_TRUE(run({"export", "recipients", "remove", fps_[0]}).ok());
  EXPECT_EQ(stored(), (std::vector<std::string>{"not a key\n", pubs_[1]}));
}

TEST_F(Recipients, RunOnlyOnTheServer) {
  machine(false);
  for (const char* sub : {"add", "list", "remove"}) {
    SCOPED_TRACE(sub);
    std::vector<std::string> args = {"export", "recipients", sub};
    if (std::string(sub) != "list") args.push_back(path("a.pub"));
    auto r = run(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("zarnu export recipients ") + sub +
                                       " runs on the Linux server that hosts Zarnu");
  }
}

}  // namespace
}  // namespace zarnu::cmd
