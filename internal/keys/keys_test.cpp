#include "internal/keys/keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/testutil/testutil.h"

namespace zarnu::keys {
namespace {

std::string fixture(const std::string& name) {
  return testutil::ReadTestFile(std::filesystem::path("testdata") / name);
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A .pub text with the given PEM headers over the body of the openssl-made P-256 key.
std::string pubWithHeaders(const std::vector<std::string>& headers) {
  std::string text = fixture("p256.pub.pem");
  std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  std::string lines;
  for (const auto& h : headers) lines += h + "\n";
  return begin + lines + "\n" + text.substr(begin.size());
}

KDF cheapKDF(std::string salt = "0123456789abcdef") { return KDF{"argon2id", 1, 64, 1, salt}; }

TEST(Derive, MatchesValuesComputedIndependently) {
  auto vectors = nlohmann::json::parse(fixture("vectors.json"));
  for (const auto& v : vectors["derive"]) {
    SCOPED_TRACE(v["fingerprint"].get<std::string>());
    auto salt = base::DecodeBase64(v["kdf"]["salt"].get<std::string>());
    ASSERT_TRUE(salt);
    KDF kdf{"argon2id", v["kdf"]["t"], v["kdf"]["m"], v["kdf"]["p"], *salt};
    auto key = Derive(Passphrase(unhex(v["passphrase_hex"].get<std::string>())), kdf);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(base::Hex(key->Scalar()), v["scalar_hex"]);
    EXPECT_EQ(base::Hex(key->Public().Bytes()), v["point_hex"]);
    EXPECT_EQ(Fingerprint(key->Public()), v["fingerprint"]);
  }
}

TEST(Derive, IsDeterministicAndDependsOnTheSalt) {
  auto a = Derive(Passphrase("hunter2"), cheapKDF());
  auto b = Derive(Passphrase("hunter2"), cheapKDF());
  auto c = Derive(Passphrase("hunter2"), cheapKDF("fedcba9876543210"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Scalar(), b->Scalar());
  EXPECT_NE(Fingerprint(a->Public()), Fingerprint(c->Public()));
}

TEST(Derive, RefusesBadOrCostlyParametersBeforeWork) {
  struct Case {
    std::string name;
    KDF kdf;
    std::string message;
  };
  const std::string ceiling =
      "the key derivation asks for more than this CLI allows (at most t=16, m=1048576)";
  for (const Case& c : std::vector<Case>{
           {"other name", {"scrypt", 1, 64, 1, "salt"}, "unknown key derivation \"scrypt\""},
           {"no time",
            {"argon2id", 0, 64, 1, "salt"},
            "the key derivation parameters are incomplete"},
           {"no memory",
            {"argon2id", 1, 0, 1, "salt"},
            "the key derivation parameters are incomplete"},
           {"no lanes",
            {"argon2id", 1, 64, 0, "salt"},
            "the key derivation parameters are incomplete"},
           {"no salt", {"argon2id", 1, 64, 1, ""}, "the key derivation parameters are incomplete"},
           // Would take hours or all the memory if run.
           {"too many passes", {"argon2id", 4000000000u, 64, 1, "saltsalt"}, ceiling},
           {"too much memory", {"argon2id", 1, 4000000000u, 1, "saltsalt"}, ceiling},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Derive(Passphrase("x"), c.kdf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The ceilings themselves are allowed (checked cheaply on the time bound).
  EXPECT_TRUE(Derive(Passphrase("x"), KDF{"argon2id", kMaxKDFTime, 64, 1, "saltsalt"}));
}

TEST(MarshalPublic, WritesTheSameTextAsAnIndependentWriter) {
  // passphrase.pub.pem was written by make_vectors.py for the first derive vector.
  auto pub = ParsePublic(fixture("passphrase.pub.pem"));
  ASSERT_TRUE(pub) << pub.error().message();
  ASSERT_TRUE(pub->KDF);
  EXPECT_EQ(*pub->KDF, (KDF{"argon2id", 3, 65536, 4, "zarnu-test-salt1"}));
  EXPECT_EQ(Fingerprint(pub->Key), "5c5ebfb2a89f6a1ce27845e3e09f9fc7");
  auto text = MarshalPublic(pub->Key, pub->KDF);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fixture("passphrase.pub.pem"));
}

TEST(MarshalPublic, RoundTripsKeyPairsAndPassphraseKeys) {
  auto key = Generate();
  ASSERT_TRUE(key);
  auto kdf = NewKDF();
  ASSERT_TRUE(kdf);
  EXPECT_EQ(kdf->Name, "argon2id");
  EXPECT_EQ(kdf->T, 3u);
  EXPECT_EQ(kdf->M, 65536u);
  EXPECT_EQ(kdf->P, 4);
  EXPECT_EQ(base::EncodeBase64(kdf->Salt).size(), 24u);

  auto plain = MarshalPublic(key->Public(), std::nullopt);
  auto withKDF = MarshalPublic(key->Public(), *kdf);
  ASSERT_TRUE(plain && withKDF);
  EXPECT_TRUE(plain->starts_with("-----BEGIN PUBLIC KEY-----\nMFkw")) << *plain;
  EXPECT_TRUE(
      withKDF->starts_with("-----BEGIN PUBLIC KEY-----\nZarnu-KDF: argon2id\n"
                           "Zarnu-KDF-Params: t=3,m=65536,p=4\nZarnu-KDF-Salt: " +
                           base::EncodeBase64(kdf->Salt) + "\n\nMFkw"))
      << *withKDF;

  auto a = ParsePublic(*plain);
  auto b = ParsePublic(*withKDF);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Key, key->Public());
  EXPECT_FALSE(a->KDF);
  EXPECT_EQ(b->Key, key->Public());
  EXPECT_EQ(b->KDF, kdf.value());
}

TEST(MarshalPrivate, WritesPKCS8AsTheOpensslCommandDoes) {
  auto vectors = nlohmann::json::parse(fixture("vectors.json"));
  auto key = ParsePrivate(fixture("p256_sec1.key.pem"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(base::Hex(key->Scalar()), vectors["openssl_p256"]["scalar_hex"]);
  auto text = MarshalPrivate(*key);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fixture("p256_pkcs8.key.pem"));
  auto again = ParsePrivate(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Scalar(), key->Scalar());
  EXPECT_EQ(Fingerprint(again->Public()), vectors["openssl_p256"]["fingerprint"]);

  auto pub = ParsePublic(fixture("p256.pub.pem"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Key, key->Public());
}

TEST(ParseKeys, RefuseOtherCurvesAndKinds) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::string p384 = "the key is on P-384; export keys use P-256 (prime256v1)";
  const std::string x25519 = "the key is not on P-256 (prime256v1)";
  for (const Case& c : std::vector<Case>{
           {"p384.pub.pem", p384},
           {"p384.key.pem", p384},
           {"p384_sec1.key.pem", p384},
           {"x25519.pub.pem", x25519},
           {"x25519.key.pem", x25519},
           {"ed25519.pub.pem",
            "the key is an Ed25519 key; export keys are P-256 (prime256v1) EC keys"},
           {"ed25519.key.pem",
            "the key is an Ed25519 key; export keys are P-256 (prime256v1) EC keys"},
           {"rsa.pub.pem", "the key is an RSA key; export keys are P-256 (prime256v1) EC keys"},
           {"rsa.key.pem", "the key is an RSA key; export keys are P-256 (prime256v1) EC keys"},
       }) {
    SCOPED_TRACE(c.file);
    std::string message;
    if (c.file.find(".pub.") != std::string::npos) {
      auto r = ParsePublic(fixture(c.file));
      ASSERT_FALSE(r);
      message = r.error().message();
    } else {
      auto r = ParsePrivate(fixture(c.file));
      ASSERT_FALSE(r);
      message = r.error().message();
    }
    EXPECT_EQ(message, c.message);
  }
}

TEST(ParseKeys, WalkTheBlocksInOrder) {
  // A .pub file skips blocks before its PUBLIC KEY block and text around them.
  auto pub = ParsePublic("comment\n" + fixture("p256_pkcs8.key.pem") + "\n" +
                         fixture("p256.pub.pem") + "trailing");
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_FALSE(pub->KDF);

  // A .key file refuses a foreign block even when a private key follows.
  auto key = ParsePrivate(fixture("p256.pub.pem") + fixture("p256_pkcs8.key.pem"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "the file holds a PUBLIC KEY block; export identities are P-256 private keys");

  auto none = ParsePublic(fixture("p256_pkcs8.key.pem"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no PUBLIC KEY block found; pass a .pub file");
  auto nokey = ParsePrivate(
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
      "-----END EC PARAMETERS-----\n");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().message(),
            "no PRIVATE KEY or EC PRIVATE KEY block found; pass a .key file");

  auto bad = ParsePublic("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading the public key: "))
      << bad.error().message();
  auto badKey = ParsePrivate("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(badKey.error().message().starts_with("reading the private key: "))
      << badKey.error().message();
}

TEST(ParsePublic, ReadsTheKeyDerivationHeaders) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string message;  // empty: accepted
    KDF kdf = {};
  };
  const std::string salt = "Zarnu-KDF-Salt: c2FsdHNhbHQ=";
  const KDF standard{"argon2id", 3, 65536, 4, "saltsalt"};
  for (const Case& c : std::vector<Case>{
           {"standard",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=65536,p=4", salt},
            "",
            standard},
           {"blanks and an unknown part",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3 , m=65536,\tp=4 ,x=9", salt},
            "",
            standard},
           {"a later part wins",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=1,m=65536,p=4,t=3", salt},
            "",
            standard},
           {"incomplete",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=65536", salt},
            "Zarnu-KDF-Params \"t=3,m=65536\" is incomplete"},
           {"p too large",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=65536,p=256", salt},
            "Zarnu-KDF-Params p=256 is too large"},
           {"bad number in an ignored part",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=65536,p=4,x=y", salt},
            "Zarnu-KDF-Params \"t=3,m=65536,p=4,x=y\": parsing \"y\": invalid syntax"},
           {"blank around =",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t = 3,m=65536,p=4", salt},
            "Zarnu-KDF-Params \"t = 3,m=65536,p=4\": parsing \" 3\": invalid syntax"},
           {"over 32 bits",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=4294967296,p=4", salt},
            "Zarnu-KDF-Params \"t=3,m=4294967296,p=4\": parsing \"4294967296\": value out of "
            "range"},
           {"empty params",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: ", salt},
            "Zarnu-KDF-Params \"\" is not t=\u2026,m=\u2026,p=\u2026"},
           {"missing params",
            {"Zarnu-KDF: argon2id", salt},
            "Zarnu-KDF-Params \"\" is not t=\u2026,m=\u2026,p=\u2026"},
           {"other derivation first",
            {"Zarnu-KDF: scrypt", "Zarnu-KDF-Params: nonsense", salt},
            "unknown key derivation \"scrypt\""},
           {"empty derivation",
            {"Zarnu-KDF:", "Zarnu-KDF-Params: t=3,m=65536,p=4", salt},
            "unknown key derivation \"\""},
           {"empty salt",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=65536,p=4", "Zarnu-KDF-Salt: "},
            "Zarnu-KDF-Salt is not base64"},
           {"bad salt",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=65536,p=4", "Zarnu-KDF-Salt: %%%%"},
            "Zarnu-KDF-Salt is not base64"},
           {"too many passes",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=17,m=65536,p=4", salt},
            "Zarnu-KDF-Params \"t=17,m=65536,p=4\" asks for more than this CLI allows (at most "
            "t=16, m=1048576)"},
           {"too much memory",
            {"Zarnu-KDF: argon2id", "Zarnu-KDF-Params: t=3,m=1048577,p=4", salt},
            "Zarnu-KDF-Params \"t=3,m=1048577,p=4\" asks for more than this CLI allows (at most "
            "t=16, m=1048576)"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = ParsePublic(pubWithHeaders(c.headers));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->KDF);
      EXPECT_EQ(*r->KDF, c.kdf);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Without a Zarnu-KDF header the key is a key pair, whatever else the block says.
  auto pair = ParsePublic(pubWithHeaders({"Zarnu-KDF-Params: t=3,m=65536,p=4", salt}));
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->KDF);
}

TEST(Keys, PointsMustBeUncompressedAndOnTheCurve) {
  auto key = Generate();
  ASSERT_TRUE(key);
  std::string point = key->Public().Bytes();
  EXPECT_TRUE(PublicKey::FromBytes(point));
  std::string off = point;
  off[64] ^= 1;
  EXPECT_FALSE(PublicKey::FromBytes(off));
  EXPECT_FALSE(PublicKey::FromBytes(point.substr(0, 33)));
  EXPECT_FALSE(PrivateKey::FromScalar(std::string(32, '\0')));
  EXPECT_FALSE(PrivateKey::FromScalar(std::string(32, '\xff')));

  // Both sides of an exchange agree.
  auto other = Generate();
  ASSERT_TRUE(other);
  auto ab = key->ECDH(other->Public());
  auto ba = other->ECDH(key->Public());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(Keys, SecretsPrintRedacted) {
  auto key = Generate();
  ASSERT_TRUE(key);
  EXPECT_EQ(fmt::format("{}", *key), "[private key]");
  EXPECT_EQ(fmt::format("{}", Passphrase("hunter2")), "[passphrase]");
  std::ostringstream os;
  os << *key << Passphrase("hunter2");
  EXPECT_EQ(os.str(), "[private key][passphrase]");
}

}  // namespace
}  // namespace zarnu::keys
