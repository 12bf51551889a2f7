/*
 * Checks the generated values by length, alphabet and decoded size, the encoders against fixed
 * results, and the sqld token by taking it apart and verifying its signature with the key returned
 * beside it. Randomness is tested only in that repeated draws must differ.
 */
#include "internal/secrets/secrets.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/testutil/token_fixture.h"

namespace zarnu::secrets {
namespace {

using testutil::DecodeBase64URL;

bool onlyOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Secrets, TokenIsFortyURLSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Secret t = Token();
    ASSERT_EQ(t.size(), 40u);
    EXPECT_TRUE(onlyOf(t.Reveal(), kURLAlphabet));
    EXPECT_EQ(DecodeBase64URL(t.Reveal()).size(), 30u);
    seen.insert(t.Reveal());
  }
  // Fifty draws of 240 bits practically never repeat, so a smaller set means that the source gave
  // the same bytes twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Secrets, EncryptionKeyIsPaddedStandardBase64OfThirtyTwoBytes) {
  for (int i = 0; i < 50; ++i) {
    std::string k = EncryptionKey().Reveal();
    ASSERT_EQ(k.size(), 44u);
    EXPECT_EQ(k.back(), '=');
    // 32 bytes are ten groups of three and two bytes over: 40 + 3 characters and a single "=".
    // Index 42 is the last that carries data.
    EXPECT_NE(k[42], '=');
    EXPECT_TRUE(onlyOf(k.substr(0, 43),
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
  }
}

TEST(Secrets, HexGivesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(Hex(0).Reveal(), "");
  std::string h = Hex(32).Reveal();
  EXPECT_EQ(h.size(), 64u);
  EXPECT_TRUE(onlyOf(h, "0123456789abcdef"));
  EXPECT_NE(Hex(32), Hex(32));
}

TEST(Secrets, Base64MatchesKnownValues) {
  EXPECT_EQ(Base64Std(""), "");
  EXPECT_EQ(Base64Std("f"), "Zg==");
  EXPECT_EQ(Base64Std("fo"), "Zm8=");
  EXPECT_EQ(Base64Std("foo"), "Zm9v");
  // The bytes fb ff split into the 6-bit values 62, 63 and 60. The first two are where the
  // alphabets differ: "+/" here, "-_" in the URL-safe form.
  EXPECT_EQ(Base64Std("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URL(R"({"alg":"EdDSA","typ":"JWT"})"), "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9");
}

TEST(Secrets, SecretRedactsItselfWhenFormatted) {
  Secret s("hunter2");
  EXPECT_EQ(fmt::format("token {}", s), "token [redacted]");
  EXPECT_EQ(s.Reveal(), "hunter2");
}

TEST(Secrets, SqldTokenVerifiesAgainstItsKey) {
  auto auth = NewSqldAuth();
  ASSERT_TRUE(auth.ok()) << auth.error().message();
  ASSERT_EQ(auth->key.size(), 43u);
  EXPECT_TRUE(onlyOf(auth->key, kURLAlphabet));

  const std::string& token = auth->token.Reveal();
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  ASSERT_NE(dot1, std::string::npos);
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(DecodeBase64URL(token.substr(0, dot1)), R"({"alg":"EdDSA","typ":"JWT"})");
  EXPECT_EQ(DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1)), R"({"a":"rw"})");
  std::string sig = DecodeBase64URL(token.substr(dot2 + 1));
  ASSERT_EQ(sig.size(), 64u);

  std::string pub = DecodeBase64URL(auth->key);
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_TRUE(testutil::VerifiesToken(auth->key, token));
  std::string tampered = token;
  // Turns the second character of the claims from "y" into "x": the signed text changes while the
  // dots stay in place.
  tampered[dot1 + 2] ^= 1;
  EXPECT_FALSE(testutil::VerifiesToken(auth->key, tampered));

  auto other = NewSqldAuth();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->key, auth->key);
}

}  // namespace
}  // namespace zarnu::secrets
