// keygen, export decrypt, export inspect and export recipients, run as the built binary on a
// machine of the test's own, with archives made by the archive writer.
#include <gtest/gtest.h>

#include "cmd/zarnu/export_testing.h"
#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::Pty;
using testutil::StripEscapes;
using testutil::ZarnuRun;

// Drives the built binary through whole key and archive journeys and checks exit status, both
// output streams, file modes and file contents. KeyBinary gives each test a temporary folder that
// is also the working folder of its runs, so a key made by one run can seal an archive that a
// later run inspects or decrypts. RecipientsBinary builds on it with a seeded install, and reads
// the state file back from disk after a run to see what the binary really saved.
class KeyBinary : public ::testing::Test {
 protected:
  ZarnuRun zarnu(std::vector<std::string> args) {
    return testutil::RunZarnu({.args = std::move(args), .cwd = dir_.path()});
  }
  // A run that asks its questions on pty, answered with typed.
  ZarnuRun asking(std::vector<std::string> args, Pty& pty, std::vector<std::string> typed) {
    // The run has to be started and Answers set up before get is called: get waits for the process
    // to end, and the process waits for its prompts to be answered. The timeout bounds that wait
    // if a prompt never comes.
    auto running = testutil::StartZarnu({.args = std::move(args),
                                         .terminal = &pty,
                                         .cwd = dir_.path(),
                                         .timeout = std::chrono::seconds(60)});
    testexport::Answers answers(pty, std::move(typed));
    return running.get();
  }
  std::string path(const std::string& name) const { return (dir_ / name).native(); }

  testutil::TempDir dir_;
};

TEST_F(KeyBinary, KeygenInspectAndDecrypt) {
  if (!testutil::NeedRoot()) return;
  std::string k = path("k");
  ZarnuRun made = zarnu({"keygen", "--out", k});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.err, "");
  auto pub = keys::ParsePublic(testutil::ReadTestFile(k + ".pub"));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  std::string fp = keys::Fingerprint(pub->Key);
  // The fingerprint is 32 lowercase hex digits, which is 16 bytes; the recipients commands print
  // it in this same form.
  ASSERT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(StripEscapes(made.out),
            "✓ Wrote " + k + ".key and " + k + ".pub (fingerprint " + fp + ")\n" + "Give " + k +
                ".pub to whatever makes exports. Keep " + k + ".key off the server.\n" +
                "! Losing " + k + ".key makes every export encrypted only to it unreadable.\n");
  // The private key is readable by its owner alone, while the public half is meant to be handed
  // out and is readable by everyone.
  EXPECT_EQ(testutil::FileMode(k + ".key"), 0600u);
  EXPECT_EQ(testutil::FileMode(k + ".pub"), 0644u);

  // Both texts are kept so that the second keygen can be shown to leave the pair alone.
  // Overwriting the private key would make archives sealed to the old one unreadable.
  std::string keyText = testutil::ReadTestFile(k + ".key");
  std::string pubText = testutil::ReadTestFile(k + ".pub");
  ZarnuRun again = zarnu({"keygen", "--out", k});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            testutil::ErrorBlock(k + ".pub already exists; pick another name with --out"));
  EXPECT_EQ(testutil::ReadTestFile(k + ".key"), keyText);
  EXPECT_EQ(testutil::ReadTestFile(k + ".pub"), pubText);

  auto sources = testexport::Bundle(dir_ / "src");
  fs::path archive = testexport::Make(dir_ / "exports", {*pub}, sources);
  ZarnuRun inspected = zarnu({"export", "inspect", archive.native()});
  EXPECT_EQ(inspected.exitStatus, 0) << inspected.err;
  std::string listing = StripEscapes(inspected.out);
  // The listing opens with the archive's bare file name, although the command was given its full
  // path.
  EXPECT_EQ(listing.substr(0, listing.find('\n')), archive.filename().native());
  EXPECT_NE(listing.find("\n  Maintenance since 2026-03-15T14:20:00Z\n"), std::string::npos);
  EXPECT_NE(listing.find("\n  Recipient         " + fp + "\n"), std::string::npos);
  EXPECT_NE(listing.find("\n✓ All 3 files match their checksums\n"), std::string::npos) << listing;

  // A relative --out, under the run's working folder.
  ZarnuRun decrypted =
      zarnu({"export", "decrypt", archive.native(), "--identity", k + ".key", "--out", "d"});
  ASSERT_EQ(decrypted.exitStatus, 0) << decrypted.err;
  // The paths are printed the way --out gave them, d/app.sqlite and not the absolute path, even
  // though the files land under the test's folder.
  EXPECT_EQ(StripEscapes(decrypted.out),
            "✓ Wrote d/app.sqlite\n"
            "✓ Wrote d/mastra.sqlite\n"
            "✓ Wrote d/boot.env\n"
            "! These files are not encrypted; boot.env holds the instance's secrets.\n");
  // The folder holds decrypted data, so only its owner may enter it.
  EXPECT_EQ(testutil::FileMode(dir_ / "d"), 0700u);
  for (const auto& s : sources) {
    SCOPED_TRACE(s.Name);
    // PlainName turns a source's name into the name decrypt writes, which lets the loop compare
    // each output byte for byte with the file it was packed from.
    fs::path plain = dir_ / "d" / archive::PlainName(s.Name);
    EXPECT_EQ(testutil::ReadTestFile(plain), testutil::ReadTestFile(s.Path));
  }
  EXPECT_EQ(testexport::IntegrityCheck(dir_ / "d" / "app.sqlite"), "ok");
  EXPECT_EQ(testexport::IntegrityCheck(dir_ / "d" / "mastra.sqlite"), "ok");

  // A folder that holds an app.sqlite already: refused, and it stays as it was.
  testutil::WriteTestFile(dir_ / "busy" / "app.sqlite", "mine\n");
  ZarnuRun over =
      zarnu({"export", "decrypt", archive.native(), "--identity", k + ".key", "--out", "busy"});
  EXPECT_EQ(over.exitStatus, 1);
  EXPECT_EQ(over.err, testutil::ErrorBlock("busy/app.sqlite already exists"));
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "busy" / "app.sqlite"), "mine\n");
  // One entry means that app.sqlite is still alone: the refusal left no mastra.sqlite, boot.env or
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "busy"), fs::directory_iterator()), 1);
}

TEST_F(KeyBinary, InspectTextAndDamage) {
  if (!testutil::NeedRoot()) return;
  std::string golden = testutil::ReadTestFile("testdata/inspect_forced.txt");
  fs::path archive = testexport::MakeGolden(dir_ / "forced", std::nullopt);
  ZarnuRun sound = zarnu({"export", "inspect", archive.native()});
  EXPECT_EQ(sound.exitStatus, 0) << sound.err;
  EXPECT_EQ(StripEscapes(sound.out), golden);
  EXPECT_EQ(sound.err, "");

  // Inspect is given no identity, so it can't notice the change by decrypting. The altered byte
  // shows up only because the encrypted file's SHA-256 no longer equals the one in metadata.json.
  testexport::ChangeByte(archive, "app.sqlite.gz.enc");
  ZarnuRun damaged = zarnu({"export", "inspect", archive.native()});
  EXPECT_EQ(damaged.exitStatus, 1);
  // The listing is still printed in full up to the line with the check mark, which the warning
  // replaces. The details stay on standard output, and the verdict that the archive is damaged
  // goes to standard error.
  EXPECT_EQ(StripEscapes(damaged.out),
            golden.substr(0, golden.find("✓ All")) +
                "! app.sqlite.gz.enc does not match its SHA-256 in metadata.json\n");
  EXPECT_EQ(damaged.err, testutil::ErrorBlock(archive.native() + " is damaged"));
}

TEST_F(KeyBinary, PassphraseFromTheTerminal) {
  if (!testutil::NeedRoot()) return;
  std::string p = path("p");
  // A run through zarnu has no terminal attached, and the command must then fail instead of taking
  // a passphrase from somewhere else.
  ZarnuRun noTerminal = zarnu({"keygen", "--from-passphrase", "--out", p});
  EXPECT_EQ(noTerminal.exitStatus, 1);
  EXPECT_EQ(noTerminal.err, testutil::ErrorBlock("The passphrase prompt needs a terminal"));

  {
    Pty pty;
    // Each answer ends in a carriage return, which is what the Enter key sends on a terminal.
    ZarnuRun differ = asking({"keygen", "--from-passphrase", "--out", p}, pty,
                             {"correct horse battery\r", "correct horse batteries\r"});
    EXPECT_EQ(differ.exitStatus, 1);
    // The prompts share standard error with the error block, so the block is searched for here
    // instead of being compared with the whole text.
    EXPECT_NE(differ.err.find(testutil::ErrorBlock("The two passphrases differ")),
              std::string::npos)
        << differ.err;
    EXPECT_FALSE(fs::exists(p + ".pub"));
    EXPECT_FALSE(fs::exists(p + ".key"));
  }

  {
    Pty pty;
    // The two answers differ only in the blanks around them, three before and one after against
    // one before and two after. Both trim to the same passphrase, so they count as equal.
    ZarnuRun made = asking({"keygen", "--from-passphrase", "--out", p}, pty,
                           {"   correct horse battery \r", " correct horse battery  \r"});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    std::string asked = StripEscapes(made.err);
    EXPECT_NE(asked.find("Passphrase"), std::string::npos) << asked;
    EXPECT_NE(asked.find("The passphrase again"), std::string::npos) << asked;
    // Any echo of either answer would contain this word, with or without the surrounding blanks.
    EXPECT_EQ(asked.find("correct"), std::string::npos) << "the answers must be hidden";
    EXPECT_NE(StripEscapes(pty.Close()).find("✓ Wrote " + p + ".pub (fingerprint "),
              std::string::npos);
  }
  // With a passphrase there is no private key file to keep. The public file carries KDF data
  // instead, and the decrypt below needs nothing but the passphrase.
  EXPECT_FALSE(fs::exists(p + ".key"));
  auto pub = keys::ParsePublic(testutil::ReadTestFile(p + ".pub"));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  ASSERT_TRUE(pub->KDF);

  auto sources = testexport::Bundle(dir_ / "src");
  fs::path archive = testexport::Make(dir_ / "exports", {*pub}, sources);
  Pty pty;
  // Decrypt asks once, with no repeat. The answer has no outer blanks, unlike those given to
  // keygen, so it opens the archive only if keygen derived the key from the trimmed text.
  ZarnuRun opened = asking({"export", "decrypt", archive.native(), "--passphrase", "--out", "d"},
                           pty, {"correct horse battery\r"});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(testutil::ReadTestFile(dir_ / "d" / archive::PlainName(s.Name)),
              testutil::ReadTestFile(s.Path));
  }
}

// The recipients commands on an install that the marker names.
class RecipientsBinary : public KeyBinary {
 protected:
  void SetUp() override {
    // A plain return would end only SetUp; GTEST_SKIP also keeps the test body from running
    // against an install that was never created.
    if (!testutil::NeedRoot()) GTEST_SKIP();
    install_ = dir_ / "install";
    fs::create_directories(install_);
    state::State st = state::New();
    ASSERT_TRUE(state::Create(Context::Background(), install_, st).ok());
  }
  ZarnuRun onServer(std::vector<std::string> args) {
    // The tests pass just the subcommand and its arguments. The group's name goes in front here,
    // and installDir makes the run count as one on the server.
    args.insert(args.begin(), {"export", "recipients"});
    return testutil::RunZarnu({.args = std::move(args), .installDir = install_});
  }
  std::string stateFile() { return testutil::ReadTestFile(state::Path(install_)); }
  // The state is loaded afresh on each call, so it shows what the last run of the binary wrote to
  // disk.
  std::vector<std::string> stored() { return state::Load(install_)->ExportRecipients; }

  fs::path install_;
};

TEST_F(RecipientsBinary, AddListRemove) {
  auto key = keys::Generate();
  ASSERT_TRUE(key.ok());
  std::string text = *keys::MarshalPublic(key->Public(), std::nullopt);
  std::string fp = keys::Fingerprint(key->Public());
  testutil::WriteTestFile(dir_ / "a.pub", text);
  std::string crlf = "# the laptop's key\r\n";
  // This copy holds the same key in different bytes: a comment line comes first and every line
  // feed becomes a carriage return and line feed. Refusing it as a duplicate shows that keys are
  // compared after parsing, not as text.
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  testutil::WriteTestFile(dir_ / "a-crlf.pub", crlf);

  ZarnuRun added = onServer({"add", path("a.pub")});
  EXPECT_EQ(added.exitStatus, 0) << added.err;
  EXPECT_EQ(StripEscapes(added.out), "✓ Exports are encrypted to " + fp + "\n");
  EXPECT_EQ(stored(), std::vector<std::string>{text});

  std::string before = stateFile();
  ZarnuRun dup = onServer({"add", path("a-crlf.pub")});
  EXPECT_EQ(dup.exitStatus, 1);
  EXPECT_EQ(dup.err, testutil::ErrorBlock(fp + " is already a recipient"));
  EXPECT_EQ(stateFile(), before);

  ZarnuRun listed = onServer({"list"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.out, fp + "\n");

  // The fingerprint is typed in upper case with blanks around it and must still find the stored
  // key.
  ZarnuRun removed = onServer({"remove", " " + base::ToUpper(fp) + "  "});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(StripEscapes(removed.out), "✓ New exports are no longer encrypted to " + fp +
                                           "; existing archives still open with it\n");
  EXPECT_TRUE(stored().empty());
  // When the last recipient goes, the field leaves the file altogether instead of staying behind
  // as an empty list.
  EXPECT_EQ(stateFile().find("exportRecipients"), std::string::npos);

  ZarnuRun empty = onServer({"list"});
  EXPECT_EQ(empty.exitStatus, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "No export recipients. Add one with sudo zarnu export recipients add "
            "zarnu-export.pub.\n");
}

TEST_F(RecipientsBinary, AnUnparsableTextFailsListButNotRemove) {
  auto key = keys::Generate();
  ASSERT_TRUE(key.ok());
  std::string text = *keys::MarshalPublic(key->Public(), std::nullopt);
  ASSERT_TRUE(state::Update(Context::Background(), install_, [&](state::State& st) -> Result<void> {
                // The broken text comes first, so remove has to get past it to reach the key it
                // was asked for. That leaves a way to tidy a list that can no longer be printed.
                st.ExportRecipients = {"not a key\n", text};
                return Ok();
              }).ok());
  std::string before = stateFile();
  ZarnuRun listed = onServer({"list"});
  EXPECT_EQ(listed.exitStatus, 1);
  // The reason is taken from ParsePublic itself, so the test checks that the parser's error is
  // passed on without fixing its wording.
  EXPECT_EQ(listed.err,
            testutil::ErrorBlock("zarnu.json holds an export recipient that does not parse: " +
                                 keys::ParsePublic("not a key\n").error().message()));
  EXPECT_EQ(stateFile(), before);

  ZarnuRun removed = onServer({"remove", keys::Fingerprint(key->Public())});
  EXPECT_EQ(removed.exitStatus, 0) << removed.err;
  // Only the entry that was named is gone; the text that does not parse is neither dropped nor
  // rewritten.
  EXPECT_EQ(stored(), std::vector<std::string>{"not a key\n"});
}

TEST_F(RecipientsBinary, OnlyOnTheServer) {
  // This is no key, and 00 below is too short for a fingerprint. The refusal about the server must
  // therefore come before either argument is examined.
  testutil::WriteTestFile(dir_ / "a.pub", "x");
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"add", path("a.pub")}, {"list"}, {"remove", "00"}}) {
    SCOPED_TRACE(args[0]);
    // The name is copied before the insert, after which args[0] is export.
    std::string sub = args[0];
    args.insert(args.begin(), {"export", "recipients"});
    ZarnuRun r = testutil::RunZarnu({.args = args});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, testutil::ErrorBlock("Zarnu export recipients " + sub +
                                          " runs on the Linux server that hosts Zarnu"));
  }
}

}  // namespace
}  // namespace zarnu::cmd
