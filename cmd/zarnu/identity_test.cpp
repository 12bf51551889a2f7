// The identity flags, the passphrase prompt and the readers of export recipients
// (shared/identity.h), in process on key files of the test's own and a pseudo-terminal: the
// refusals before any file is read or question asked, OpenSSL's P-256 keys, and the stored
// recipients.
#include "cmd/zarnu/shared/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "cmd/zarnu/export_testing.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::Pty;
using testutil::StripEscapes;

// Tests how identities and recipients are read, using key files in a temporary folder. The fixture
// points the UI at a pipe, which is not a terminal, so a prompt fails unless a test installs a Pty
// of its own. Keys written by OpenSSL and by the keys library are compared through their
// fingerprints, and refusals through their exact messages.
const std::string kWrongCurve = "the key is on P-384; export keys use P-256 (prime256v1)";

// Key files made by OpenSSL, the tool operators make their own keys with.
class KeyFiles : public ::testing::Test {
 protected:
  // Gives the prompts a known TERM and the UI a pipe for its input, so that results do not depend
  // on the terminal the tests were started from.
  void SetUp() override {
    const char* term = std::getenv("TERM");
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (term) savedTerm_ = term;
    ::setenv("TERM", "xterm", 1);
    ASSERT_EQ(::pipe(pipe_), 0);
    // No terminal unless a test hands one out.
    ui::SetStreams(ui::Streams{&out_, pipe_[0], pipe_[1], pipe_[1]});
  }
  // The streams are reset first, since they still refer to the pipe that is closed next and to
  // out_, which dies with the fixture.
  void TearDown() override {
    ui::SetStreams(ui::Streams{});
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    // An unset TERM is put back as unset, which differs from setting it to an empty string.
    if (savedTerm_) {
      ::setenv("TERM", savedTerm_->c_str(), 1);
    } else {
      ::unsetenv("TERM");
    }
  }

  // Runs openssl with args in the test's folder.
  void openssl(const std::vector<std::string>& args) {
    // Runs in the temporary folder, so plain names such as sec1.key are created and found there.
    // The ASSERT leaves just this helper when openssl fails; the calling test goes on and fails
    // where it needs the file.
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::Run(Context::Background(), base::Command{argv, {}, dir_.path().native(), ""});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::string path(const std::string& name) { return (dir_ / name).native(); }

  // sec1.key (with its EC PARAMETERS block), sec1-bare.key, pkcs8.key, p384.key and the public
  // key of each as NAME.pub.
  void makeKeys() {
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-out", "sec1.key"});
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "sec1-bare.key"});
    // genpkey writes the key as PKCS#8, while ecparam -genkey writes the older SEC 1 form, so the
    // reader meets both encodings.
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             "pkcs8.key"});
    // A sound key on another curve, so a refusal is about the curve and not about the file's
    // format.
    openssl({"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", "p384.key"});
    for (const char* name : {"sec1", "sec1-bare", "pkcs8", "p384"}) {
      openssl({"pkey", "-in", std::string(name) + ".key", "-pubout", "-out",
               std::string(name) + ".pub"});
    }
  }

  testutil::TempDir dir_;
  std::ostringstream out_;
  int pipe_[2] = {-1, -1};
  // Holds no value when TERM was not set before the test.
  std::optional<std::string> savedTerm_;
};

TEST_F(KeyFiles, ReadRefusesTwoOrNoFlagsBeforeReadingOrAsking) {
  struct Case {
    std::string name, file;
    bool passphrase;
    std::string want;
  };
  // The first row names a file that does not exist: if the flags were checked after the read, the
  // error would be about opening the file.
  std::vector<Case> cases = {
      {"both", path("missing.key"), true, "pass --identity or --passphrase, not both"},
      {"neither", "", false, "pass --identity KEY or --passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A terminal is at hand: a question asked would wait for an answer that never comes.
    Pty pty;
    ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
    identityFlags flags{c.file, c.passphrase};
    auto r = flags.read(Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // Close returns what was written to the terminal. An empty text shows that the refusal came
    // before any prompt.
    EXPECT_EQ(StripEscapes(pty.Close()), "") << "nothing may be asked";
  }
}

// Goes through the accepted encodings first and then through files that must be refused, each with
// the path in front of the reason or in the open error.
TEST_F(KeyFiles, ReadTakesOpenSSLKeysOnP256Only) {
  makeKeys();
  for (const char* name : {"sec1", "sec1-bare", "pkcs8"}) {
    SCOPED_TRACE(name);
    identityFlags flags{path(std::string(name) + ".key"), false};
    auto id = flags.read(Context::Background());
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Exactly one of the two ways to open an export is filled in: with a key file the key is set
    // and the passphrase stays empty.
    ASSERT_TRUE(id->key);
    EXPECT_TRUE(id->passphrase.empty());
    // The public key OpenSSL derives from the same file is the same recipient.
    auto pub = readRecipients({path(std::string(name) + ".pub")});
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    // Compares the public half worked out from the private key with the one OpenSSL wrote, which
    // would expose a key that parses but is read wrongly.
    EXPECT_EQ(keys::Fingerprint(id->key->Public()), keys::Fingerprint(pub->at(0).Key));
  }

  testutil::WriteTestFile(dir_ / "notes.txt", "not a key\n");
  struct Case {
    std::string name, file, want;
  };
  // Where the reason comes from the parser, the expected text is taken from the parser too. The
  // test then fixes the path prefix without depending on the parser's wording.
  std::vector<Case> cases = {
      {"P-384", path("p384.key"), path("p384.key") + ": " + kWrongCurve},
      {"a public key", path("pkcs8.pub"),
       path("pkcs8.pub") + ": " +
           keys::ParsePrivate(testutil::ReadTestFile(path("pkcs8.pub"))).error().message()},
      {"not a key file", path("notes.txt"),
       path("notes.txt") + ": " + keys::ParsePrivate("not a key\n").error().message()},
      {"missing", path("missing.key"),
       "open " + path("missing.key") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identityFlags flags{c.file, false};
    auto r = flags.read(Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The message alone is not enough: callers must still be able to recognize the error as
  // ErrNotExist after it has passed through read().
  identityFlags missing{path("missing.key"), false};
  EXPECT_TRUE(missing.read(Context::Background()).error().Is(base::ErrNotExist));
}

TEST_F(KeyFiles, PassphraseComesOnlyFromATerminal) {
  // The streams are still the pipe from SetUp, so there is no terminal to ask on. The same refusal
  // must come back through the flags.
  auto none = askPassphrase(Context::Background(), Confirm::No);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the passphrase prompt needs a terminal");
  identityFlags flags{"", true};
  auto viaFlags = flags.read(Context::Background());
  ASSERT_FALSE(viaFlags.ok());
  EXPECT_EQ(viaFlags.error().message(), "the passphrase prompt needs a terminal");

  struct Case {
    std::string name, first, again;  // the keys typed at each question
    Confirm confirm;
    std::string want, error;
  };
  // \r is the Enter key. The blank row types two lines for one question: the blank answer is
  // turned down and the question takes the next line. In the third row the two answers differ in
  // their spaces, so they match only if trimmed before the comparison.
  std::vector<Case> cases = {
      {"once, trimmed", "  correct horse  \r", "", Confirm::No, "correct horse", ""},
      {"blank refused", "   \rcorrect horse\r", "", Confirm::No, "correct horse", ""},
      {"twice, equal once trimmed", " correct horse\r", "correct horse \r", Confirm::Yes,
       "correct horse", ""},
      {"twice, different", "correct horse\r", "correct house\r", Confirm::Yes, "",
       "the two passphrases differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
    // Starts as an error, so the checks below cannot pass unless askPassphrase has assigned its
    // result.
    Result<keys::Passphrase> r = Errorf("not asked");
    {
      std::vector<std::string> typed = {c.first};
      if (!c.again.empty()) typed.push_back(c.again);
      // Lives in an inner block, so it is destroyed before the terminal is closed below.
      testexport::Answers answers(pty, typed);
      r = askPassphrase(Context::Background(), c.confirm);
    }
    std::string shown = StripEscapes(pty.Close());
    EXPECT_NE(shown.find("Passphrase"), std::string::npos);
    // Each typed passphrase contains "correct", so finding that word on the terminal would mean
    // the input was echoed.
    EXPECT_EQ(shown.find("correct"), std::string::npos) << "the answer must be hidden";
    // The second question must appear exactly when confirmation was asked for, so both directions
    // are checked in one comparison.
    EXPECT_EQ(shown.find("The passphrase again") != std::string::npos, c.confirm == Confirm::Yes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Reveal(), c.want);
  }
}

// Two readers take the same paths: readRecipients returns parsed keys, and readRecipientPEMs
// returns the files' text. Both keep the order given and the duplicates.
TEST_F(KeyFiles, RecipientReaders) {
  makeKeys();
  auto made = keys::Generate();
  ASSERT_TRUE(made.ok());
  auto kdf = keys::NewKDF();
  ASSERT_TRUE(kdf.ok());
  // The same key is written twice, without and with KDF parameters, so the two files differ only
  // in what marks a passphrase recipient.
  std::string zarnuPub = *keys::MarshalPublic(made->Public(), std::nullopt);
  std::string passPub = *keys::MarshalPublic(made->Public(), *kdf);
  // The same key as sec1.pub with other line ends and a comment: kept as it is.
  std::string crlf = "# Alice's laptop\r\n";
  for (char ch : testutil::ReadTestFile(path("sec1.pub"))) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  testutil::WriteTestFile(dir_ / "zarnu.pub", zarnuPub);
  testutil::WriteTestFile(dir_ / "pass.pub", passPub);
  testutil::WriteTestFile(dir_ / "crlf.pub", crlf);

  // pkcs8.pub stands first and last, so a reader that dropped duplicates would return four entries
  // and not five.
  std::vector<std::string> paths = {path("pkcs8.pub"), path("zarnu.pub"), path("pass.pub"),
                                    path("crlf.pub"), path("pkcs8.pub")};
  auto keys = readRecipients(paths);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 5u) << "duplicates stay";
  EXPECT_EQ(keys::Fingerprint(keys->at(1).Key), keys::Fingerprint(made->Public()));
  EXPECT_FALSE(keys->at(1).KDF);
  ASSERT_TRUE(keys->at(2).KDF);
  // The KDF parameters must survive the trip through the file unchanged, not merely be present.
  EXPECT_EQ(*keys->at(2).KDF, *kdf);
  EXPECT_EQ(keys::Fingerprint(keys->at(3).Key),
            keys::Fingerprint(readRecipients({path("sec1.pub")})->at(0).Key));
  EXPECT_EQ(keys::Fingerprint(keys->at(0).Key), keys::Fingerprint(keys->at(4).Key));

  auto pems = readRecipientPEMs(paths);
  ASSERT_TRUE(pems.ok()) << pems.error().message();
  // Compared as whole texts: the comment and the \r\n line ends of crlf.pub must not be rewritten
  // into a standard form.
  EXPECT_EQ(*pems,
            (std::vector<std::string>{testutil::ReadTestFile(path("pkcs8.pub")), zarnuPub, passPub,
                                      crlf, testutil::ReadTestFile(path("pkcs8.pub"))}));
  // An empty list is fine for this reader, whereas readRecipients below treats it as an error and
  // tells the user which flag to pass.
  auto none = readRecipientPEMs({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An empty path counts as valid, so this check alone does not make a recipient mandatory.
  EXPECT_TRUE(validRecipientFile("").ok());
  EXPECT_TRUE(validRecipientFile(path("crlf.pub")).ok());

  auto noPath = readRecipients({});
  ASSERT_FALSE(noPath.ok());
  EXPECT_EQ(noPath.error().message(),
            "pass at least one --recipient FILE: a public key from zarnu keygen or openssl");

  struct Case {
    std::string name, file, want;
  };
  std::vector<Case> cases = {
      {"P-384", path("p384.pub"), path("p384.pub") + ": " + kWrongCurve},
      {"a private key", path("pkcs8.key"),
       path("pkcs8.key") + ": " +
           keys::ParsePublic(testutil::ReadTestFile(path("pkcs8.key"))).error().message()},
      {"missing", path("missing.pub"),
       "open " + path("missing.pub") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad file comes after a good one: the first failure ends the read.
    auto r = readRecipients({path("zarnu.pub"), c.file});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // The reader that returns text must refuse the same files with the same messages, so it has to
    // parse each key although it hands back the original text.
    auto p = readRecipientPEMs({path("zarnu.pub"), c.file});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
    auto v = validRecipientFile(c.file);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.want);
  }
}

// Covers recipients kept in the state and the short descriptions made from an archive's header.
TEST_F(KeyFiles, StoredAndDescribedRecipients) {
  auto a = keys::Generate();
  auto b = keys::Generate();
  auto kdf = keys::NewKDF();
  ASSERT_TRUE(a.ok() && b.ok() && kdf.ok());
  state::State st = state::New();
  st.ExportRecipients = {*keys::MarshalPublic(a->Public(), std::nullopt),
                         *keys::MarshalPublic(b->Public(), *kdf)};
  auto stored = storedRecipients(st);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(stored->at(0).Key, a->Public());
  EXPECT_FALSE(stored->at(0).KDF);
  EXPECT_EQ(stored->at(1).Key, b->Public());
  EXPECT_TRUE(stored->at(1).KDF);
  // A new state has no recipients, and that gives an empty list and not an error.
  EXPECT_TRUE(storedRecipients(state::New())->empty());

  // Placed between two good entries, so a reader that skipped what it cannot parse would return
  // two keys here. The whole read must fail.
  st.ExportRecipients.insert(st.ExportRecipients.begin() + 1, "garbage\n");
  auto bad = storedRecipients(st);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "zarnu.json holds an export recipient that does not parse: " +
                                       keys::ParsePublic("garbage\n").error().message());

  // The two entries differ in whether KDF parameters are present, and that alone adds "
  // (passphrase)" to the description.
  std::vector<archive::Recipient> header = {
      {"00112233445566778899aabbccddeeff", "", "", std::nullopt},
      {"ffeeddccbbaa99887766554433221100", "", "", *kdf},
  };
  EXPECT_EQ(describeRecipients(header),
            (std::vector<std::string>{"00112233445566778899aabbccddeeff",
                                      "ffeeddccbbaa99887766554433221100 (passphrase)"}));
  EXPECT_TRUE(describeRecipients({}).empty());
}

}  // namespace
}  // namespace zarnu::cmd
