/*
 * Decodes URL-safe base64 and checks a token's Ed25519 signature with OpenSSL, the check passing
 * both the key and the signature through the decoder.
 */
#include "internal/testutil/token_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zarnu::testutil {

std::string DecodeBase64URL(std::string_view s) {
  std::string std(s);
  for (char& c : std) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std.size() % 4 != 0) std += '=';
  std::string out(std.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std.data()),
                          static_cast<int>(std.size()));
  if (n < 0) {
    ADD_FAILURE() << "the text is not URL-safe base64";
    return "";
  }
  // EVP_DecodeBlock counts padding as zero bytes, so one byte comes off for each '=' added: "YQ"
  // becomes "YQ==", decodes to 3 bytes and keeps 1.
  size_t pad = std.size() - s.size();
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool VerifiesToken(const std::string& key, const std::string& token) {
  auto dot = token.rfind('.');
  if (dot == std::string::npos) return false;
  std::string raw = DecodeBase64URL(key), sig = DecodeBase64URL(token.substr(dot + 1));
  if (raw.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest stays null. The signed bytes are the first dot
  // bytes of the token, without the last dot itself.
  bool ok = pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace zarnu::testutil
