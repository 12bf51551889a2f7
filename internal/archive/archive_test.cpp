// The archive writer and reader on files of the test's own: round trips for keys and
// passphrases, archives written and read by the format's independent implementation in Python
// (testdata/: its known-answer archive, and read_archive.py run with python3), every changed or
// missing byte refused, and the writer's and extractor's refusals, which leave nothing behind.
#include "internal/archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/archive/chunks.h"
#include "internal/archive/crypto.h"
#include "internal/archive/files.h"
#include "internal/archive/json.h"
#include "internal/archive/tar.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace zarnu::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The one message for two kinds of damage: a changed wrapped key, and a changed header value
// outside the recipient list. The hash of the header without its recipients is the associated data
// of the wrapped key, so both make the same unwrapping step fail.
const std::string kUnwrap =
    "the export key could not be unwrapped: the header was changed or the archive is damaged";

// Chunks are counted from 0 in the message: the tests expect 0 when the first two chunks are
// swapped and 1 when the file is cut inside the second.
std::string authMessage(const std::string& name, int chunk) {
  // The entry's name, then the chunk reader's own message, which names it again.
  return fmt::format(
      "{}: {}: chunk {} failed authentication; the file or its header was changed, or the "
      "chunks were reordered",
      name, name, chunk);
}

// The generator has a fixed seed, so the same n and seed give the same bytes on every run. Each
// draw keeps its low 8 bits, and such bytes do not compress, which lets the tests predict how many
// chunks an entry takes.
std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
TimePoint at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Takes names of files and folders alike, hidden ones too, so a leftover work folder or ".partial"
// file shows up in a comparison. Sorted because a directory iterator gives its entries in no
// particular order.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string fileSHA(const fs::path& p) {
  detail::SHA256 h;
  h.Update(testutil::ReadTestFile(p));
  return base::Hex(h.Sum());
}

// The entries of a tar file, in order.
struct Entry {
  // Tests index these as entries[0] for metadata.json and entries[1] onwards for the stored files,
  // so entries[i + 1] belongs to metadata["files"][i] in an archive as Write lays it out.
  std::string name, data;
};
// Uses EXPECT and leaves its loops by hand, because the ASSERT macros need a function that returns
// void. An empty optional from Next ends the archive, a Read of 0 bytes ends the entry.
std::vector<Entry> readTar(const fs::path& path) {
  std::vector<Entry> out;
  auto tar = detail::TarReader::Open(path);
  EXPECT_TRUE(tar);
  for (;;) {
    auto e = (*tar)->Next();
    EXPECT_TRUE(e) << e.error().message();
    if (!e || !*e) break;
    Entry entry{(*e)->Name, ""};
    uint8_t buf[65536];
    for (;;) {
      auto n = (*tar)->Read(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      entry.data.append(reinterpret_cast<char*>(buf), *n);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Goes straight to the tar layer and so past the checks that Write makes on names and metadata,
// which is how the tests build archives that Write refuses to make. An ASSERT that fails here ends
// only this helper, not the test that called it.
void writeTar(const fs::path& path, const std::vector<Entry>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  detail::FdWriter out(fd, path);
  auto tar = detail::TarWriter::Open(out, path);
  ASSERT_TRUE(tar);
  for (const auto& e : entries) {
    ASSERT_TRUE((*tar)->Add(e.name, int64_t(e.data.size()), 0));
    ASSERT_TRUE((*tar)->Write(reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size()));
  }
  ASSERT_TRUE((*tar)->Close());
  ::close(fd);
}

// An output folder, plain sources and recipients for one test.
class ArchiveTest : public testing::Test {
 protected:
  // The database has 150000 = 2 × 65536 + 18928 bytes. Random data stays about that long under
  // gzip, so it is stored as two full chunks and a short one, while boot.env fits into a single
  // chunk.
  void SetUp() override {
    out = dir / "out";
    plain = dir / "plain";
    fs::create_directories(out);
    fs::create_directories(plain);
    // An incompressible database of three chunks and a small env file.
    testutil::WriteTestFile(plain / "app.sqlite", randomBytes(150000));
    testutil::WriteTestFile(plain / "boot.env", "BETTER_AUTH_SECRET=s3cret\n");
    // The entry names carry the ".gz.enc" that extraction takes off again, and their order is the
    // order in the header and in the tar file. Tests that compute byte offsets depend on it.
    sources = {{"app.sqlite.gz.enc", plain / "app.sqlite"},
               {"boot.env.gz.enc", plain / "boot.env"}};
    alice = *keys::Generate();
    bob = *keys::Generate();
  }

  // Without key-derivation parameters the recipient counts as a key pair: it opens with a private
  // key, not with a passphrase.
  keys::Public pub(const keys::PrivateKey& k) { return keys::Public{k.Public(), std::nullopt}; }

  // A passphrase recipient with cheap derivation parameters.
  keys::Public passphraseRecipient(const std::string& passphrase) {
    // One pass over 64 KiB, so that tests with many passphrase recipients stay quick. The salt is
    // the same for every recipient made here, which makes the key pair depend on the passphrase
    // alone.
    keys::KDF kdf{"argon2id", 1, 64, 1, "0123456789abcdef"};
    auto k = keys::Derive(keys::Passphrase(passphrase), kdf);
    EXPECT_TRUE(k);
    return keys::Public{k->Public(), kdf};
  }

  // Each call writes to the same file name, since the name comes from created. A test that wants a
  // second archive has to remove the first, or Write fails with "already exists". A failed write
  // is reported and gives an empty path.
  fs::path write(const std::vector<keys::Public>& recipients) {
    auto w = Write(Context::Background(), out, created, "1.4.2", "0042_mail", "sqld", std::nullopt,
                   recipients, sources);
    EXPECT_TRUE(w) << w.error().message();
    return w ? w->Path : fs::path();
  }

  // Extract needs a folder that exists, so the folder is made first; dir/x is used when the test
  // gives none. An empty list of names extracts all files of the header.
  Result<std::map<std::string, fs::path>> extract(const fs::path& archive,
                                                  const keys::PrivateKey& key, fs::path into = {},
                                                  std::vector<std::string> names = {}) {
    if (into.empty()) into = dir / "x";
    fs::create_directories(into);
    return Extract(archive, key, keys::Passphrase(), into, names);
  }

  testutil::TempDir dir;
  fs::path out, plain;
  std::vector<Source> sources;
  // The fraction is deliberate input for the tests of whole seconds: .75 must be dropped, not
  // rounded up, in the file name, the header and the tar headers.
  TimePoint created = at("2026-03-15T14:25:01.75Z");
  std::optional<keys::PrivateKey> alice, bob;
};

// Follows one archive through Write, ReadMetadata, Inspect and Extract, so that what each of them
// says can be compared with the same input.
TEST_F(ArchiveTest, RoundTripsForOneRecipient) {
  auto w = Write(Context::Background(), out, created, "1.4.2", "0042_mail", "sqld",
                 at("2026-03-15T16:20:00.5+02:00"), {pub(*alice)}, sources);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Path, out / "zarnu-export-20260315T142501Z.tar");
  EXPECT_EQ(w->Size, int64_t(fs::file_size(w->Path)));
  // The hash that Write returns must be that of the finished file, read again here from the disk.
  EXPECT_EQ(w->SHA256, base::SHA256Hex(testutil::ReadTestFile(w->Path)));
  // Only the archive is left.
  EXPECT_EQ(listDir(out), std::vector<std::string>{"zarnu-export-20260315T142501Z.tar"});

  auto md = ReadMetadata(w->Path);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->Format, "zarnu-export/v1");
  EXPECT_EQ(md->Header.CreatedAt, "2026-03-15T14:25:01Z");
  // 16:20:00.5 at +02:00 is 14:20:00.5 in UTC, and the half second is dropped.
  EXPECT_EQ(md->Header.MaintenanceSince, "2026-03-15T14:20:00Z");
  EXPECT_EQ(md->Header.AppVersion, "1.4.2");
  EXPECT_EQ(md->Header.Migration, "0042_mail");
  EXPECT_EQ(md->Header.Source, "sqld");
  EXPECT_EQ(md->Header.Files, (std::vector<std::string>{"app.sqlite.gz.enc", "boot.env.gz.enc"}));
  EXPECT_EQ(md->Fingerprints(), std::vector<std::string>{keys::Fingerprint(alice->Public())});
  ASSERT_EQ(md->Header.Recipients.size(), 1u);
  EXPECT_EQ(md->Header.Recipients[0].Ephemeral.size(), 65u);
  // 48 bytes are the 32-byte data key and the 16-byte GCM tag.
  EXPECT_EQ(md->Header.Recipients[0].WrappedKey.size(), 48u);
  EXPECT_FALSE(md->Header.Recipients[0].KDF);
  // 150000 bytes do not compress: three chunks, the last one short.
  ASSERT_EQ(md->Files.size(), 2u);
  // A full chunk is stored as 65536 + 16 = 65552 bytes, its tag included. A size above 131104 and
  // below 196656 bytes therefore means two full chunks and a short third.
  EXPECT_GT(md->Files[0].Size, 2 * 65552);
  EXPECT_LT(md->Files[0].Size, 3 * 65552);

  auto inspected = Inspect(w->Path);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->Problems, std::vector<std::string>{});

  auto files = extract(w->Path, *alice);
  ASSERT_TRUE(files) << files.error().message();
  // The result is keyed by the entry's stored name, while the path has lost the ".gz.enc".
  EXPECT_EQ(*files, (std::map<std::string, fs::path>{{"app.sqlite.gz.enc", dir / "x/app.sqlite"},
                                                     {"boot.env.gz.enc", dir / "x/boot.env"}}));
  EXPECT_EQ(testutil::ReadTestFile(dir / "x/app.sqlite"),
            testutil::ReadTestFile(plain / "app.sqlite"));
  EXPECT_EQ(testutil::ReadTestFile(dir / "x/boot.env"), "BETTER_AUTH_SECRET=s3cret\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "x/boot.env").c_str(), &st), 0);
  // boot.env holds a secret in plain text once extracted, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(dir / "x"), (std::vector<std::string>{"app.sqlite", "boot.env"}));
}

// Key pairs and passphrases are mixed in the header, so each of the four has to find its own
// record among the others, wherever it stands. All four must then give the same database.
TEST_F(ArchiveTest, RoundTripsForSeveralRecipientsAndPassphrases) {
  auto archive = write({pub(*alice), passphraseRecipient("first words"), pub(*bob),
                        passphraseRecipient("second words")});
  auto md = ReadMetadata(archive);
  ASSERT_TRUE(md);
  ASSERT_EQ(md->Header.Recipients.size(), 4u);
  EXPECT_FALSE(md->Header.Recipients[0].KDF);
  EXPECT_TRUE(md->Header.Recipients[1].KDF);
  EXPECT_EQ(md->Header.Recipients[2].Fingerprint, keys::Fingerprint(bob->Public()));
  // The passphrase recipients were given the same salt, so their keys differ only by passphrase.
  EXPECT_NE(md->Header.Recipients[1].Fingerprint, md->Header.Recipients[3].Fingerprint);

  int n = 0;
  // Returns nothing so that ASSERT_TRUE may be used inside; a failure ends this check and the
  // loops go on with the next key.
  auto check = [&](const Result<std::map<std::string, fs::path>>& r) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fileSHA(r->at("app.sqlite.gz.enc")), fileSHA(plain / "app.sqlite"));
  };
  for (const auto& key : {*alice, *bob}) {
    SCOPED_TRACE(n);
    fs::create_directories(dir / fmt::format("k{}", n));
    check(Extract(archive, key, keys::Passphrase(), dir / fmt::format("k{}", n), {}));
    ++n;
  }
  // Extract takes the passphrase only when there is no key, hence the std::nullopt.
  for (const std::string p : {"first words", "second words"}) {
    SCOPED_TRACE(p);
    fs::create_directories(dir / p);
    check(Extract(archive, std::nullopt, keys::Passphrase(p), dir / p, {}));
  }
}

// The other tests derive with cheap parameters; this one uses those that NewKDF chooses, as a real
// export would. It also names one entry, the second of the archive, and expects the first not to
// be written.
TEST_F(ArchiveTest, DefaultKeyDerivationRoundTrips) {
  auto kdf = keys::NewKDF();
  ASSERT_TRUE(kdf);
  auto k = keys::Derive(keys::Passphrase("correct horse battery staple"), *kdf);
  ASSERT_TRUE(k);
  auto archive = write({keys::Public{k->Public(), *kdf}});
  fs::create_directories(dir / "x");
  auto r = Extract(archive, std::nullopt, keys::Passphrase("correct horse battery staple"),
                   dir / "x", {"boot.env.gz.enc"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(listDir(dir / "x"), std::vector<std::string>{"boot.env"});
}

// Three ways to hold nothing that opens the archive, each with its own message: a key that is no
// recipient, a passphrase when there are only key pairs, and a passphrase that matches no record.
TEST_F(ArchiveTest, NamesTheWrongKeyOrPassphrase) {
  auto pairs = write({pub(*alice), pub(*bob)});
  auto carol = keys::Generate();
  ASSERT_TRUE(carol);
  auto r = extract(pairs, *carol);
  ASSERT_FALSE(r);
  // The recipients' fingerprints are listed in header order, so that the user can tell which key
  // is wanted.
  EXPECT_EQ(r.error().message(),
            fmt::format("the key {} is not a recipient of this export; its recipients are {}, {}",
                        keys::Fingerprint(carol->Public()), keys::Fingerprint(alice->Public()),
                        keys::Fingerprint(bob->Public())));
  fs::create_directories(dir / "p");
  auto noPassphrase = Extract(pairs, std::nullopt, keys::Passphrase("x"), dir / "p", {});
  ASSERT_FALSE(noPassphrase);
  EXPECT_EQ(noPassphrase.error().message(),
            "this export has no passphrase recipient; pass --identity with a private key file");

  // Both archives would have the same name, and Write does not replace a file.
  fs::remove(pairs);
  auto withPassphrase = write({pub(*alice), passphraseRecipient("right")});
  auto wrong = Extract(withPassphrase, std::nullopt, keys::Passphrase("wrong"), dir / "p", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "the passphrase does not open this export");
  EXPECT_EQ(listDir(dir / "p"), std::vector<std::string>{});
}

// Write and Extract could agree on the same mistake and still pass a round trip. An archive made
// by other code, with its expected sums kept beside it, shows that the reader follows the format
// itself. The paths are relative, so the test has to run in the folder that holds testdata.
TEST_F(ArchiveTest, ReadsAnArchiveWrittenIndependently) {
  // Written by testdata/make_vectors.py for a key pair and the passphrase "python passphrase".
  auto expected = nlohmann::json::parse(testutil::ReadTestFile("testdata/python_export.json"));
  const fs::path archive = "testdata/python_export.tar";
  auto inspected = Inspect(archive);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->Problems, std::vector<std::string>{});
  EXPECT_EQ(inspected->Metadata.Fingerprints(),
            expected["fingerprints"].get<std::vector<std::string>>());
  EXPECT_EQ(inspected->Metadata.Header.Source, "turso");
  EXPECT_EQ(inspected->Metadata.Header.MaintenanceSince, "2026-03-15T14:20:00Z");

  auto key = keys::ParsePrivate(testutil::ReadTestFile("testdata/recipient.key.pem"));
  ASSERT_TRUE(key);
  // Round 0 opens the archive with the private key, round 1 with the passphrase. Both must give
  // the same files, each round in a folder of its own, as Extract does not replace any.
  for (int byPassphrase = 0; byPassphrase < 2; ++byPassphrase) {
    SCOPED_TRACE(byPassphrase);
    fs::path into = dir / fmt::format("o{}", byPassphrase);
    fs::create_directories(into);
    auto files = byPassphrase
                     ? Extract(archive, std::nullopt, keys::Passphrase("python passphrase"), into)
                     : Extract(archive, *key, keys::Passphrase(), into);
    ASSERT_TRUE(files) << files.error().message();
    for (const auto& [name, want] : expected["files"].items()) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fileSHA(files->at(name)), want["sha256"]);
      EXPECT_EQ(fs::file_size(files->at(name)), want["size"].get<size_t>());
    }
  }
}

// The counterpart of the test before: here Write makes the archive and a Python script opens it,
// once by key and once by passphrase.
TEST_F(ArchiveTest, IsReadByAnIndependentReader) {
  auto python = base::LookPath("python3");
  // Importing the package is tried as well, since an interpreter without it could not run the
  // reader.
  auto probe = python ? base::Run(base::Context::Background(),
                                  {{"python3", "-c", "import cryptography"}, {}, "", ""})
                      : Result<std::string>(Error("no python3"));
  if (!probe) {
    // A developer's machine may lack the package and skip the test, but in CI a skip would go
    // unnoticed, so there it is a failure.
    if (testutil::InCI()) FAIL() << "python3 with the cryptography package is needed";
    GTEST_SKIP() << "python3 with the cryptography package is not installed";
  }
  // A salt without NUL bytes, for Debian's argon2 command when cryptography has no Argon2id.
  auto archive = write({pub(*alice), passphraseRecipient("interop words")});
  ASSERT_TRUE(base::CreateExclusive(dir / "alice.key", *keys::MarshalPrivate(*alice), 0600));
  // Each pair is an option of the script and its value, appended to the command line after the
  // archive's path.
  for (const auto& how : std::vector<std::vector<std::string>>{
           {"--key", (dir / "alice.key").string()}, {"--passphrase", "interop words"}}) {
    SCOPED_TRACE(how[0]);
    std::vector<std::string> argv = {"python3", "testdata/read_archive.py", archive.string()};
    argv.insert(argv.end(), how.begin(), how.end());
    auto out = base::Run(base::Context::Background(), {argv, {}, "", ""});
    ASSERT_TRUE(out) << out.error().message() << "\n"
                     << (out.error().Find<base::ExitError>()
                             ? out.error().Find<base::ExitError>()->output
                             : "");
    auto got = nlohmann::json::parse(*out);
    EXPECT_EQ(got["files"]["app.sqlite.gz.enc"]["sha256"], fileSHA(plain / "app.sqlite"));
    EXPECT_EQ(got["files"]["boot.env.gz.enc"]["sha256"], fileSHA(plain / "boot.env"));
    // Plain ustar headers: mode 0600, owner and group 0 without names, the creation time.
    ASSERT_EQ(got["tar"].size(), 3u);
    EXPECT_EQ(got["tar"][0]["name"], "metadata.json");
    for (const auto& h : got["tar"]) {
      EXPECT_EQ(h["mode"], 0600);
      EXPECT_EQ(h["uid"], 0);
      EXPECT_EQ(h["gid"], 0);
      EXPECT_EQ(h["uname"], "");
      EXPECT_EQ(h["gname"], "");
      // 1773584701 is 2026-03-15T14:25:01Z, the fixture's created without its fraction.
      EXPECT_EQ(h["mtime"], 1773584701);
      EXPECT_EQ(h["type"], "0");
      EXPECT_EQ(h["magic"], "7573746172003030");  // "ustar\0" "00"
      EXPECT_EQ(h["pax"], false);
    }
  }
}

// Reads a string, for the chunk opener.
class stringReader : public detail::Reader {
 public:
  // Keeps a reference, not a copy: the string must outlive the reader and must not change while it
  // is read.
  explicit stringReader(const std::string& s) : s_(s) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    // At the end of the string nothing is left to take, and the 0 returned is how a Reader says
    // that the data is over.
    size_t take = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// Extract alone would accept any stream that the project's own inflater can read. So the test also
// unwraps the data key by hand, opens the chunks, and gives the gzip data inside to the gzip
// program.
TEST_F(ArchiveTest, EntriesDeflatedInParallelAreOneGzipMemberEach) {
  // Random and compressible data over many blocks, whatever the cores of this machine.
  std::string data = randomBytes(3 << 20, 5);
  while (data.size() < (5 << 20)) data += "INSERT INTO message VALUES(1,'inbox','draft');\n";
  // Replaces the database that SetUp wrote under the same path, so sources needs no change. It
  // holds 3 MiB of random bytes, then repeated lines up to at least 5 MiB.
  testutil::WriteTestFile(plain / "app.sqlite", data);
  // Has to be set before Write runs, which reads it to choose its number of compression threads.
  testutil::ScopedEnv threads("ZARNU_DEFLATE_THREADS", "4");
  auto archive = write({pub(*alice)});
  auto files = extract(archive, *alice);
  ASSERT_TRUE(files) << files.error().message();
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
  // failure.
  EXPECT_TRUE(testutil::ReadTestFile(dir / "x/app.sqlite") == data);

  // The stored gzip streams, opened with the data key unwrapped here as a reader would.
  auto md = ReadMetadata(archive);
  ASSERT_TRUE(md);
  // Two hashes are needed: the one without recipients opens the wrapped key, the full one opens
  // the chunks. They come from the header's own bytes as read, and the views made of them below
  // need hashes to stay alive.
  auto hashes = detail::headerHashes(md->RawHeader);
  ASSERT_TRUE(hashes);
  const Recipient& rec = md->Header.Recipients[0];
  auto ephemeral = keys::PublicKey::FromBytes(rec.Ephemeral);
  ASSERT_TRUE(ephemeral);
  // The recipient's private key and the ephemeral public key give the secret that the writer got
  // from the ephemeral private key and the recipient's public key.
  auto shared = alice->ECDH(*ephemeral);
  ASSERT_TRUE(shared);
  auto wrap = detail::wrapAEAD(*shared, rec.Ephemeral, alice->Public().Bytes());
  ASSERT_TRUE(wrap);
  std::string dataKey(32, '\0');
  std::string_view noRcpt(reinterpret_cast<const char*>(hashes->NoRecipients.data()), 32);
  // The call decrypts the 48 wrapped bytes into the 32 reserved in dataKey. It fails if a header
  // value outside the recipient list differs from what the writer hashed.
  ASSERT_TRUE(wrap->Open(detail::Nonce{}, noRcpt,
                         reinterpret_cast<const uint8_t*>(rec.WrappedKey.data()),
                         rec.WrappedKey.size(), reinterpret_cast<uint8_t*>(dataKey.data())));
  std::string_view full(reinterpret_cast<const char*>(hashes->Full.data()), 32);
  for (const Entry& e : readTar(archive)) {
    // metadata.json is stored in plain, so there are no chunks in it to open.
    if (e.name == kMetadataName) continue;
    SCOPED_TRACE(e.name);
    // The entry's name goes into the cipher along with the data key, so bytes sealed for one entry
    // do not open under another's name.
    auto gcm = detail::fileAEAD(dataKey, e.name);
    ASSERT_TRUE(gcm);
    stringReader stored(e.data);
    detail::opener chunks(*gcm, std::string(full), stored, e.name);
    std::string gz;
    uint8_t buf[65536];
    for (;;) {
      // The opener gives the plain bytes of the chunks one after the other, which together are the
      // entry's gzip stream; 0 marks its end.
      auto n = chunks.Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      gz.append(reinterpret_cast<char*>(buf), *n);
    }
    // The ".gz" matters: gzip refuses to decompress a file whose suffix it does not know.
    fs::path file = dir / (PlainName(e.name) + ".gz");
    testutil::WriteTestFile(file, gz);
    auto tested = base::Run(base::Context::Background(), {{"gzip", "-t", file.string()}});
    EXPECT_TRUE(tested) << tested.error().message();
    auto back = base::Run(base::Context::Background(), {{"gzip", "-dc", file.string()}});
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == testutil::ReadTestFile(plain / PlainName(e.name)));
  }
}

// Flips one byte of a file in place, runs f, and puts the byte back.
template <class F>
void withFlippedByte(const fs::path& p, off_t offset, F f) {
  // Changing the file in place lets one archive serve for thousands of offsets without a copy for
  // each. It holds only if the byte is put back, so f should report with EXPECT and return
  // normally.
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c;
  ASSERT_EQ(::pread(fd, &c, 1, offset), 1);
  // Flipping the lowest bit gives a different value for every byte, so no call tests an unchanged
  // file.
  char flipped = char(c ^ 1);
  ASSERT_EQ(::pwrite(fd, &flipped, 1, offset), 1);
  f();
  ASSERT_EQ(::pwrite(fd, &c, 1, offset), 1);
  ::close(fd);
}

// Opens with alice's key rather than the passphrase, so no attempt pays for a key derivation. The
// small entry comes first here, unlike in the fixture, and is therefore already decrypted when a
// chunk of the database fails; the folder must be empty even then.
TEST_F(ArchiveTest, EveryChangedByteFailsAndLeavesNothing) {
  // One small entry, so that every byte of it can be tried, and a three-chunk one.
  sources = {{"boot.env.gz.enc", plain / "boot.env"}, {"app.sqlite.gz.enc", plain / "app.sqlite"}};
  auto archive = write({pub(*alice), passphraseRecipient("words")});
  auto md = ReadMetadata(archive);
  ASSERT_TRUE(md);
  auto entries = readTar(archive);
  ASSERT_EQ(entries.size(), 3u);
  // With pax_restricted and short names every header is one block; data follows in order.
  off_t metadataAt = 512;
  // Tar pads data to whole blocks of 512 bytes. With 700 bytes of metadata, (700 + 511) / 512 *
  // 512 = 1024, so the next entry's data starts at 512 + 1024 + 512 = 2048, the last 512 being its
  // own header.
  off_t bootAt = metadataAt + off_t((entries[0].data.size() + 511) / 512 * 512) + 512;
  off_t appAt = bootAt + off_t((entries[1].data.size() + 511) / 512 * 512) + 512;

  fs::path into = dir / "x";
  fs::create_directories(into);
  auto expectFailure = [&](off_t offset) {
    withFlippedByte(archive, offset, [&] {
      auto r = Extract(archive, *alice, keys::Passphrase(), into, {});
      EXPECT_FALSE(r) << "a change at byte " << offset << " went unnoticed";
      EXPECT_EQ(listDir(into), std::vector<std::string>{}) << "byte " << offset;
    });
  };
  // Every byte of metadata.json: the header (its layout is not hashed, but a single changed
  // byte never yields other valid white space), the wrapped keys, the file list.
  for (off_t i = 0; i < off_t(entries[0].data.size()); ++i) expectFailure(metadataAt + i);
  // Every byte of the small entry.
  for (off_t i = 0; i < off_t(entries[1].data.size()); ++i) expectFailure(bootAt + i);
  // The three-chunk entry: the first and last bytes of every chunk and tag, and a sample.
  for (off_t chunk = 0; chunk < off_t(entries[2].data.size()); chunk += 65552) {
    // The last chunk is shorter than 65552 bytes, so its end is the end of the entry.
    off_t end = std::min<off_t>(chunk + 65552, off_t(entries[2].data.size()));
    // Before end lie the 16 bytes of the tag: end - 17 is the last encrypted byte, end - 16 the
    // first of the tag and end - 1 its last.
    for (off_t i : {chunk, chunk + 1, end - 17, end - 16, end - 1}) expectFailure(appAt + i);
    // Between those, one byte in 4099 is tried, which makes 16 positions in a full chunk.
    for (off_t i = chunk + 2; i < end - 17; i += 4099) expectFailure(appAt + i);
  }
}

TEST_F(ArchiveTest, ChangedKeysAndHeadersFailWithTheirMessages) {
  auto archive = write({pub(*alice), passphraseRecipient("words")});
  auto entries = readTar(archive);
  auto metadata = ordered_json::parse(entries[0].data);
  fs::path into = dir / "x";
  fs::create_directories(into);
  fs::path changed = dir / "changed.tar";
  // Writes the archive again with other metadata and the stored entries as they were, then
  // extracts it with alice's key. Even unchanged metadata is laid out anew by this, which the
  // canonical hash does not notice.
  auto tryWith = [&](const ordered_json& m) {
    auto copy = entries;
    copy[0].data = m.dump(2);
    fs::remove(changed);
    writeTar(changed, copy);
    return Extract(changed, *alice, keys::Passphrase(), into, {});
  };

  // Every bit of the wrapped key and of the ephemeral point.
  for (const char* field : {"wrappedKey", "ephemeral"}) {
    std::string bytes =
        *base::DecodeBase64(metadata["header"]["recipients"][0][field].get<std::string>());
    // Tries 48 × 8 = 384 changes of the wrapped key and 65 × 8 = 520 of the ephemeral point, each
    // in an archive of its own.
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(fmt::format("{} byte {} bit {}", field, i, bit));
        auto m = metadata;
        std::string b = bytes;
        b[i] ^= char(1 << bit);
        m["header"]["recipients"][0][field] = base::EncodeBase64(b);
        auto r = tryWith(m);
        ASSERT_FALSE(r);
        // The text is checked for the wrapped key only. A changed point may be refused earlier,
        // when it is read as a point, with the message tested further down.
        if (std::string_view(field) == "wrappedKey") {
          EXPECT_EQ(r.error().message(), kUnwrap);
        }
        EXPECT_EQ(listDir(into), std::vector<std::string>{});
      }
    }
  }
  auto fp = metadata["header"]["recipients"][0]["fingerprint"].get<std::string>();
  auto damagedPoint = metadata;
  // 65 bytes of 0x04 have the right length and the right first byte for an uncompressed point, so
  // the refusal comes from the check that the point lies on the curve.
  damagedPoint["header"]["recipients"][0]["ephemeral"] =
      base::EncodeBase64(std::string(65, '\x04'));
  EXPECT_EQ(tryWith(damagedPoint).error().message(),
            "recipient " + fp + " has a damaged ephemeral key: the point is not on P-256");

  // A changed header value breaks the wrapped keys.
  auto version = metadata;
  version["header"]["appVersion"] = "1.4.3";
  EXPECT_EQ(tryWith(version).error().message(), kUnwrap);
  // A recipient removed by hand: the key still unwraps, but every chunk was sealed with the
  // hash of the whole header.
  auto removed = metadata;
  // Index 1 is the passphrase recipient; alice's own record stays, so her key is still found.
  removed["header"]["recipients"].erase(1);
  EXPECT_EQ(tryWith(removed).error().message(), authMessage("app.sqlite.gz.enc", 0));
  // Re-indenting and escaping change nothing.
  auto relaid = metadata;
  auto raw = entries;
  raw[0].data = relaid.dump(8);
  fs::remove(changed);
  writeTar(changed, raw);
  // The counterpart of the failures above: a layout with eight spaces of indentation has the same
  // canonical hash, so the archive opens.
  EXPECT_TRUE(Extract(changed, *alice, keys::Passphrase(), into, {}));
}

// The data of the entries is changed while the header stays valid, so the key unwraps each time
// and the fault has to be found in the chunks or in the listed sums.
TEST_F(ArchiveTest, ReorderedOrRenamedEntriesFailAuthentication) {
  auto archive = write({pub(*alice)});
  auto entries = readTar(archive);
  fs::path into = dir / "x";
  fs::create_directories(into);
  fs::path changed = dir / "changed.tar";
  // Whatever the damage, no file may be left, so that is checked here for all cases at once.
  auto tryWith = [&](std::vector<Entry> e) {
    fs::remove(changed);
    writeTar(changed, e);
    auto r = Extract(changed, *alice, keys::Passphrase(), into, {});
    EXPECT_EQ(listDir(into), std::vector<std::string>{});
    return r;
  };
  // The first two chunks swapped.
  auto swapped = entries;
  std::string& app = swapped[1].data;
  // Both pieces are full chunks of 65552 stored bytes with intact tags; only their places differ.
  // Chunk 0 is refused, which shows that a chunk's position is part of what is authenticated.
  app = app.substr(65552, 65552) + app.substr(0, 65552) + app.substr(2 * 65552);
  EXPECT_EQ(tryWith(swapped).error().message(), authMessage("app.sqlite.gz.enc", 0));
  // One entry's bytes stored under the other's name (the listed sizes and sums follow them).
  auto renamed = entries;
  // The header's files are left as they were. The listed sizes and sums are swapped along with the
  // data, so that the comparison with metadata.json cannot be what refuses the archive.
  std::swap(renamed[1].data, renamed[2].data);
  auto metadata = ordered_json::parse(renamed[0].data);
  std::swap(metadata["files"][0]["size"], metadata["files"][1]["size"]);
  std::swap(metadata["files"][0]["sha256"], metadata["files"][1]["sha256"]);
  renamed[0].data = metadata.dump(2);
  EXPECT_EQ(tryWith(renamed).error().message(), authMessage("app.sqlite.gz.enc", 0));
  // Bytes appended after the last chunk, with metadata.json agreeing.
  auto appended = entries;
  // entries[2] is boot.env.gz.enc, which metadata["files"] lists at index 1, as metadata.json
  // itself is not listed there. The listed SHA-256 is left alone: the expected message shows that
  // the chunk's tag is checked first.
  appended[2].data += "x";
  metadata = ordered_json::parse(appended[0].data);
  metadata["files"][1]["size"] = appended[2].data.size();
  appended[0].data = metadata.dump(2);
  // A short entry: the extra byte joins its only chunk.
  EXPECT_EQ(tryWith(appended).error().message(), authMessage("boot.env.gz.enc", 0));
  // The stored bytes match no longer what metadata.json says.
  auto listed = entries;
  metadata = ordered_json::parse(listed[0].data);
  // Here every chunk is genuine and decrypts, and only the listed sum is wrong. The entry is
  // refused all the same, and app.sqlite, written before it, must be gone too.
  metadata["files"][1]["sha256"] = std::string(64, '0');
  listed[0].data = metadata.dump(2);
  EXPECT_EQ(tryWith(listed).error().message(),
            "boot.env.gz.enc does not match the size and SHA-256 in metadata.json");
}

TEST_F(ArchiveTest, ArchiveCutShort) {
  auto archive = write({pub(*alice)});
  auto entries = readTar(archive);
  // In this archive the database is the first stored entry, so its data begins after the metadata
  // header, the padded metadata and its own header block.
  off_t appAt = 512 + off_t((entries[0].data.size() + 511) / 512 * 512) + 512;
  fs::path into = dir / "x";
  fs::create_directories(into);
  struct Case {
    std::string name;
    off_t cut;
    std::string extract;
  };
  // The first cut leaves 1000 bytes of chunk 1, too few for its tag to match. The second leaves
  // two whole chunks that authenticate, so only the missing mark of a last chunk tells that data
  // is lost.
  for (const Case& c : std::vector<Case>{
           {"inside the second chunk", appAt + 65552 + 1000, authMessage("app.sqlite.gz.enc", 1)},
           {"between two chunks", appAt + 2 * 65552,
            "app.sqlite.gz.enc: app.sqlite.gz.enc is truncated: it ends before its last chunk"},
       }) {
    SCOPED_TRACE(c.name);
    fs::path cut = dir / "cut.tar";
    fs::copy_file(archive, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, uintmax_t(c.cut));
    auto inspected = Inspect(cut);
    ASSERT_TRUE(inspected);
    // Inspect works without a key and does not look into the chunks, so both cuts look alike to
    // it: the entry's data ends too early, and the entry after it cannot be reached.
    EXPECT_EQ(inspected->Problems,
              (std::vector<std::string>{"app.sqlite.gz.enc could not be read: unexpected EOF",
                                        "the archive is damaged after 1 entries: unexpected EOF",
                                        "boot.env.gz.enc is missing"}));
    auto r = Extract(cut, *alice, keys::Passphrase(), into, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.extract);
    EXPECT_EQ(listDir(into), std::vector<std::string>{});
  }
}

// Gives each stored entry a different fault and expects one text for each, in the order of the tar
// file rather than that of metadata.json.
TEST_F(ArchiveTest, InspectComparesEntriesWithMetadata) {
  auto archive = write({pub(*alice)});
  auto entries = readTar(archive);
  auto metadata = ordered_json::parse(entries[0].data);
  // The sum of this entry stays right and only its size is wrong; for the next one it is the other
  // way round.
  metadata["files"][0]["size"] = 5;
  metadata["files"][1]["sha256"] = std::string(64, 'a');
  // Listed in metadata.json but not in the header: never reported missing.
  metadata["files"].push_back({{"name", "extra.gz.enc"}, {"size", 1}, {"sha256", ""}});
  entries[0].data = metadata.dump(2);
  entries.push_back({"stray.gz.enc", "x"});
  // From here entries[1] is boot.env.gz.enc and entries[2] the database, which the expected size
  // and the erase below rely on.
  std::swap(entries[1], entries[2]);  // order does not matter to Inspect
  fs::path changed = dir / "changed.tar";
  writeTar(changed, entries);
  auto inspected = Inspect(changed);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(
      inspected->Problems,
      (std::vector<std::string>{"boot.env.gz.enc does not match its SHA-256 in metadata.json",
                                fmt::format("app.sqlite.gz.enc is {} bytes, metadata.json says 5",
                                            entries[2].data.size()),
                                "stray.gz.enc is not listed in metadata.json"}));

  entries.erase(entries.begin() + 2);
  fs::remove(changed);
  writeTar(changed, entries);
  inspected = Inspect(changed);
  ASSERT_TRUE(inspected);
  // Missing files can only be known once the whole archive has been walked, so they come last
  // among the problems.
  EXPECT_EQ(inspected->Problems.back(), "app.sqlite.gz.enc is missing");
}

TEST_F(ArchiveTest, RefusesWhatIsNotAnExport) {
  fs::path p = dir / "bad.tar";
  struct Case {
    std::string name;
    std::vector<Entry> entries;  // empty: the file holds "hello"
    std::string message;
  };
  std::string path = p.string();
  // Real metadata from Write, from which the cases are made with one thing wrong in each. For the
  // size cases it is only padded.
  std::string good = readTar(write({pub(*alice)}))[0].data;
  auto md = ordered_json::parse(good);
  auto newer = md;
  newer["format"] = "zarnu-export/v2";
  auto badHeader = md;
  badHeader["header"] = "text";
  // For the size case, spaces are appended up to one byte over the limit. They are valid white
  // space after JSON, so the length is the only thing wrong with it.
  for (const Case& c : std::vector<Case>{
           {"not a tar", {}, path + " is not a Zarnu export: it does not start with metadata.json"},
           {"other first entry",
            {{"app.sqlite.gz.enc", "x"}, {"metadata.json", good}},
            path + " is not a Zarnu export: it does not start with metadata.json"},
           {"newer format",
            {{"metadata.json", newer.dump()}},
            path + " is a \"zarnu-export/v2\" archive; this CLI reads zarnu-export/v1, so a newer "
                   "CLI may be needed (run zarnu self-update)"},
           {"bad JSON",
            {{"metadata.json", "{"}},
            path + ": reading metadata.json: unexpected end of JSON input"},
           {"bad header",
            {{"metadata.json", badHeader.dump()}},
            path + ": reading the header: cannot read a string as the header at the top"},
           {"too large",
            {{"metadata.json", good + std::string(kMaxMetadataSize + 1 - good.size(), ' ')}},
            path + ": metadata.json is too large"},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.entries.empty()) {
      testutil::WriteTestFile(p, "hello");
    } else {
      writeTar(p, c.entries);
    }
    auto r = ReadMetadata(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Exactly the limit is read.
  fs::remove(p);
  // The same padding, one byte shorter, must be read: the limit itself is allowed.
  writeTar(p, {{"metadata.json", good + std::string(kMaxMetadataSize - good.size(), ' ')}});
  EXPECT_TRUE(ReadMetadata(p));
  auto missing = ReadMetadata(dir / "none.tar");
  ASSERT_FALSE(missing);
  // The system's reason stays in the error, so that callers can tell a missing file from one that
  // is no export.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST_F(ArchiveTest, ExtractNeverReplacesAFile) {
  auto archive = write({pub(*alice)});
  fs::path into = dir / "x";
  fs::create_directories(into);
  testutil::WriteTestFile(into / "app.sqlite", "mine");
  // Refused before the key is looked at: carol is no recipient.
  auto r = Extract(archive, *keys::Generate(), keys::Passphrase(), into, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (into / "app.sqlite").string() + " already exists");
  EXPECT_EQ(testutil::ReadTestFile(into / "app.sqlite"), "mine");

  // A stale unfinished file is not taken over, and what was written before is deleted.
  fs::remove(into / "app.sqlite");
  // The database comes first and is written in full. Then boot.env's unfinished file cannot be
  // created, and the whole call fails.
  testutil::WriteTestFile(into / "boot.env.partial", "stale");
  r = Extract(archive, *alice, keys::Passphrase(), into, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (into / "boot.env.partial").string() + ": File exists");
  // Extract deletes what it wrote itself, app.sqlite, but leaves the ".partial" that was there
  // before it.
  EXPECT_EQ(listDir(into), std::vector<std::string>{"boot.env.partial"});
  EXPECT_EQ(testutil::ReadTestFile(into / "boot.env.partial"), "stale");
}

// One of the two names is in the archive and the other is not. The call fails as a whole, and the
// entry that does exist must not be left in the folder.
TEST_F(ArchiveTest, ExtractOfAMissingEntryDeletesWhatItWrote) {
  auto archive = write({pub(*alice)});
  fs::path into = dir / "x";
  fs::create_directories(into);
  auto r = Extract(archive, *alice, keys::Passphrase(), into,
                   {"app.sqlite.gz.enc", "mastra.sqlite.gz.enc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), archive.string() + " has no mastra.sqlite.gz.enc");
  EXPECT_EQ(listDir(into), std::vector<std::string>{});
}

TEST_F(ArchiveTest, ExtractRefusesNamesThatLeaveTheFolder) {
  auto archive = write({pub(*alice)});
  auto entries = readTar(archive);
  fs::path into = dir / "x";
  fs::create_directories(into);
  fs::path crafted = dir / "crafted.tar";
  // A header that names a file outside the folder: refused before anything else.
  for (std::string name :
       std::vector<std::string>{"../../etc/cron.d/x.gz.enc", "sub/x.gz.enc", "..\\x.gz.enc", "..",
                                "..gz.enc", ".gz.enc", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto md = ordered_json::parse(entries[0].data);
    // This also changes the header's hash, yet the message is about the name and not about
    // unwrapping: names are checked before any key is used.
    md["header"]["files"][0] = name;
    auto copy = entries;
    copy[0].data = md.dump(2);
    fs::remove(crafted);
    writeTar(crafted, copy);
    auto r = Extract(crafted, *alice, keys::Passphrase(), into, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), crafted.string() + ": the entry name " + base::Quote(name) +
                                       " is not a plain file name");
    // Names given by the caller are held to the same rule.
    auto given = Extract(archive, *alice, keys::Passphrase(), into, {name});
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().message(), archive.string() + ": the entry name " + base::Quote(name) +
                                           " is not a plain file name");
  }
  // An entry of the tar file, after an entry already written: that one is deleted again.
  auto copy = entries;
  // Puts the entry after the database and before boot.env, in the tar file only; metadata.json
  // does not mention it.
  copy.insert(copy.begin() + 2, Entry{"../evil.gz.enc", "x"});
  fs::remove(crafted);
  writeTar(crafted, copy);
  auto r = Extract(crafted, *alice, keys::Passphrase(), into, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            crafted.string() + ": the entry name \"../evil.gz.enc\" is not a plain file name");
  EXPECT_EQ(listDir(into), std::vector<std::string>{});
  // Joined to dir/x without a check, "../evil" would have ended up here.
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

TEST_F(ArchiveTest, ExtractBoundsTheKeyDerivationOfAHeader) {
  auto archive = write({passphraseRecipient("words")});
  auto entries = readTar(archive);
  auto md = ordered_json::parse(entries[0].data);
  // 4 TB of memory and 4 billion passes: refused before Argon2id runs.
  md["header"]["recipients"][0]["kdf"]["m"] = 4000000000u;
  // These values are also far beyond the limit for all recipients together, 2 × 16 × 1048576 =
  // 33554432. The message expected is that for a single derivation, so that limit is applied
  // first.
  md["header"]["recipients"][0]["kdf"]["t"] = 4000000000u;
  entries[0].data = md.dump(2);
  fs::path crafted = dir / "crafted.tar";
  writeTar(crafted, entries);
  fs::create_directories(dir / "x");
  auto r = Extract(crafted, std::nullopt, keys::Passphrase("words"), dir / "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the key derivation asks for more than this CLI allows (at most t=16, m=1048576)");
}

TEST_F(ArchiveTest, ExtractBoundsTheKeyDerivationOfAllRecipients) {
  auto archive = write({passphraseRecipient("words")});
  auto entries = readTar(archive);
  auto md = ordered_json::parse(entries[0].data);
  // A record that the passphrase really opens. The cases repeat it, so a refusal cannot be put
  // down to a wrong passphrase.
  const auto one = md["header"]["recipients"][0];
  auto atCeiling = one;
  atCeiling["kdf"]["t"] = keys::kMaxKDFTime;
  atCeiling["kdf"]["m"] = keys::kMaxKDFMemory;
  struct Case {
    const char* name;
    std::vector<ordered_json> recipients;
  };
  // The first two cases break only the limit on the count: 2300 × 64 KiB is 147200, far below
  // 33554432. The third breaks only the limit on the work: three records are allowed, but 3 × 16 ×
  // 1048576 = 50331648 is not.
  const Case cases[] = {
      {"a header as large as metadata.json allows", std::vector<ordered_json>(2300, one)},
      {"one record more than the writer makes", std::vector<ordered_json>(9, one)},
      {"three derivations at the ceiling", std::vector<ordered_json>(3, atCeiling)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crafted = md;
    crafted["header"]["recipients"] = c.recipients;
    auto copy = entries;
    // Written without indentation to keep the 2300 records small; metadata beyond kMaxMetadataSize
    // would fail with another message.
    copy[0].data = crafted.dump();
    fs::path path = dir / "crafted.tar";
    fs::remove(path);
    writeTar(path, copy);
    fs::path into = dir / "x";
    fs::create_directories(into);
    // The passphrase opens every record: a reader that derived before it checked the bound would
    // open the archive instead of refusing it.
    auto r = Extract(path, std::nullopt, keys::Passphrase("words"), into, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the passphrase recipients of this export ask for more key derivation than this "
              "CLI does (at most 8 recipients and 32 passes over 1 GiB in all)");
    EXPECT_EQ(listDir(into), std::vector<std::string>{});
  }
}

TEST_F(ArchiveTest, WriteKeepsToTheKeyDerivationBound) {
  keys::KDF ceiling{"argon2id", keys::kMaxKDFTime, keys::kMaxKDFMemory, 1, "0123456789abcdef"};
  // The key pair of any passphrase stands in: Write never derives.
  keys::Public heavy{alice->Public(), ceiling};
  struct Case {
    const char* name;
    std::vector<keys::Public> recipients;
  };
  // The first case has one passphrase recipient too many. In the second the count is fine and the
  // work is 50331648 of at most 33554432; bob has no parameters and adds nothing to either.
  const Case cases[] = {
      {"nine passphrase recipients", std::vector<keys::Public>(9, passphraseRecipient("words"))},
      {"three derivations at the ceiling", {pub(*bob), heavy, heavy, heavy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Write(Context::Background(), out, created, "1", "m", "sqld", std::nullopt,
                   c.recipients, sources);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(),
              "an export takes at most 8 passphrase recipients and 32 passes over 1 GiB of key "
              "derivation in all");
    EXPECT_EQ(listDir(out), std::vector<std::string>{});
  }

  // Up to the bound, any number of key pairs beside: the last passphrase opens it.
  std::vector<keys::Public> most(7, passphraseRecipient("words"));
  // Seven cheap recipients and this one make eight. The ten key pairs do not count, heavy makes
  // nine, and the erase takes one cheap one away: eight again, with 7 × 64 + 16777216 = 16777664
  // of work, within the limit.
  most.push_back(passphraseRecipient("last"));
  for (int i = 0; i < 10; ++i) most.push_back(pub(*keys::Generate()));
  most.push_back(heavy);
  most.erase(most.begin());
  auto archive = write(most);
  fs::path into = dir / "x";
  fs::create_directories(into);
  auto r = Extract(archive, std::nullopt, keys::Passphrase("last"), into, {});
  ASSERT_TRUE(r) << r.error().message();
}

// Takes the refusals in turn, from no recipients to a cancelled context, and looks into the output
// folder along the way: neither a work folder nor a ".partial" may stay.
TEST_F(ArchiveTest, WriteRefusesAndLeavesNothing) {
  auto w = Write(Context::Background(), out, created, "1", "m", "sqld", std::nullopt, {}, sources);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "an export needs at least one recipient");

  for (std::string name : std::vector<std::string>{"../x.gz.enc", "a/b", "a\\b", ".", "..", "",
                                                   "..gz.enc", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto r = Write(Context::Background(), out, created, "1", "m", "sqld", std::nullopt,
                   {pub(*alice)}, {{name, plain / "boot.env"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the entry name " + base::Quote(name) + " is not a plain file name");
  }

  auto missing = Write(Context::Background(), out, created, "1", "m", "sqld", std::nullopt,
                       {pub(*alice)}, {{"gone.gz.enc", plain / "gone"}});
  ASSERT_FALSE(missing);
  // The source is opened only while the archive is being made, so this failure also tests the
  // cleaning up.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  EXPECT_EQ(listDir(out), std::vector<std::string>{});

  auto first = write({pub(*alice)});
  auto again = Write(Context::Background(), out, created, "1", "m", "sqld", std::nullopt,
                     {pub(*alice)}, sources);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.string() + " already exists");
  EXPECT_EQ(listDir(out), std::vector<std::string>{first.filename().string()});

  // An interrupted export: its context is done before the first chunk.
  auto [stopped, stop] = Context::Background().WithCancel();
  stop();
  // One second later gives another file name. With the same time, the existing archive would be
  // reported instead of the cancellation.
  auto cut = Write(stopped, out, created + std::chrono::seconds(1), "1", "m", "sqld", std::nullopt,
                   {pub(*alice)}, sources);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrCanceled)) << cut.error().message();
  EXPECT_EQ(listDir(out), std::vector<std::string>{first.filename().string()});
}

TEST_F(ArchiveTest, WriteNeverFollowsOrTakesOverAnUnfinishedFile) {
  fs::path target = out / FileName(created);
  fs::path partial = target.string() + ".partial";
  // A link planted where the unfinished archive goes must not redirect the write.
  testutil::WriteTestFile(dir / "victim", "keep");
  // The unfinished file is created exclusively, and such a create fails on a symbolic link instead
  // of following it.
  fs::create_symlink(dir / "victim", partial);
  auto r = Write(Context::Background(), out, created, "1", "m", "sqld", std::nullopt, {pub(*alice)},
                 sources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + partial.string() + ": File exists");
  EXPECT_EQ(testutil::ReadTestFile(dir / "victim"), "keep");
  // The link was not made by this call, so the call does not remove it either.
  EXPECT_EQ(listDir(out), std::vector<std::string>{partial.filename().string()});
}

// A plain rename would silently replace the target. The call must fail with ErrExist and leave
// both files as they were, and still work when the target name is free.
TEST(RenameNoReplace, NeverReplacesTheTarget) {
  testutil::TempDir dir;
  testutil::WriteTestFile(dir / "a", "new");
  testutil::WriteTestFile(dir / "b", "old");
  auto r = detail::renameNoReplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrExist));
  EXPECT_EQ(testutil::ReadTestFile(dir / "a"), "new");
  EXPECT_EQ(testutil::ReadTestFile(dir / "b"), "old");
  ASSERT_TRUE(detail::renameNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(testutil::ReadTestFile(dir / "c"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Names, FileNameAndPlainName) {
  // 16:25:01.999 at +02:00 is 14:25:01.999 in UTC; the fraction is cut off, so the name says 01
  // and not 02.
  EXPECT_EQ(FileName(at("2026-03-15T16:25:01.999+02:00")), "zarnu-export-20260315T142501Z.tar");
  EXPECT_EQ(FileName(at("1999-12-31T23:59:59Z")), "zarnu-export-19991231T235959Z.tar");
  EXPECT_EQ(PlainName("app.sqlite.gz.enc"), "app.sqlite");
  EXPECT_EQ(PlainName("boot.env"), "boot.env");
  // The suffix is taken off once, not repeatedly.
  EXPECT_EQ(PlainName("x.gz.enc.gz.enc"), "x.gz.enc");
}

// Two live folders, leftovers of killed runs, an archive in progress and unrelated files stand
// side by side. One sweep must take the leftovers only, and a second one, after the locks are
// gone, the rest of what exports make.
TEST(TempDirs, AreMadeLockedAndSweptOnlyOnceNoProcessHoldsThem) {
  testutil::TempDir dir;
  EXPECT_TRUE(CleanStale(dir.path()));  // nothing to do
  EXPECT_TRUE(CleanStale(dir / "missing"));
  auto a = TempDir(dir.path());
  auto b = TempDir(dir.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Path(), b->Path());
  EXPECT_TRUE(a->Path().filename().string().starts_with(".zarnu-export-tmp-"));
  struct stat st;
  ASSERT_EQ(::stat(a->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  testutil::WriteTestFile(a->Path() / "sub/app.sqlite", "plain");

  // What killed runs left: a temporary folder and unfinished archives of any time; and an
  // unfinished archive that a running writer holds.
  testutil::WriteTestFile(dir / ".zarnu-export-tmp-17/app.sqlite", "plain");
  testutil::WriteTestFile(dir / "zarnu-export-20200101T000000Z.tar.partial", "x");
  testutil::WriteTestFile(dir / "zarnu-export-20260315T142501Z.tar.partial", "x");
  testutil::WriteTestFile(dir / "zarnu-export-20260315T142502Z.tar.partial", "x");
  // A flock belongs to the open file and not to the process, so this lock stops the sweep even
  // though both run in the same process.
  int writing = ::open((dir / "zarnu-export-20260315T142502Z.tar.partial").c_str(), O_RDONLY);
  ASSERT_GE(writing, 0);
  ASSERT_EQ(::flock(writing, LOCK_EX), 0);
  // Not what a run leaves.
  testutil::WriteTestFile(dir / "keep.tar", "x");
  // Neither name begins as the names of an export do, and ending in ".partial" is not enough to be
  // swept.
  testutil::WriteTestFile(dir / "keep.partial", "x");

  ASSERT_TRUE(CleanStale(dir.path()));
  std::vector<std::string> held = {a->Path().filename().string(), b->Path().filename().string(),
                                   "keep.partial", "keep.tar",
                                   "zarnu-export-20260315T142502Z.tar.partial"};
  // Sorted here because the folders' names hold random numbers, so their order is not known in
  // advance.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(listDir(dir.path()), held);
  EXPECT_EQ(testutil::ReadTestFile(a->Path() / "sub/app.sqlite"), "plain");

  // Gone with their holders, and then swept.
  const fs::path made = a->Path();
  { TempFolder going = std::move(*a); }
  EXPECT_FALSE(fs::exists(made));
  ::close(writing);
  // The explicit way to the same end, which returns the error of the removal and leaves the object
  // empty.
  ASSERT_TRUE(b->Remove());
  EXPECT_TRUE(b->Path().empty());
  // With the descriptor closed its lock is gone, so the unfinished archive spared by the first
  // sweep is now removed.
  ASSERT_TRUE(CleanStale(dir.path()));
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"keep.partial", "keep.tar"}));
}

}  // namespace
}  // namespace zarnu::archive
