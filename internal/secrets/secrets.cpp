/*
 * Turns bytes from OpenSSL's random generator into tokens, keys and hexadecimal strings, and
 * builds a signed JSON Web Token together with the public key that checks it. The three short
 * generators draw from randomBytes and differ only in length and encoding. NewSqldAuth makes a key
 * pair, exports the public half and signs, in that order; smart pointers own its OpenSSL objects,
 * so an early return frees them.
 */
#include "internal/secrets/secrets.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/hex.h"

namespace zarnu::secrets {

namespace {

// The system's secure random source. It does not fail on a working Linux system; if it ever
// does, no value may be made from a predictable buffer, so the process stops.
std::string randomBytes(size_t n) {
  std::string buf(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    std::abort();
  }
  return buf;
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call would give the
// next one.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string Base64URL(std::string_view data) { return base::EncodeBase64URL(data); }
std::string Base64Std(std::string_view data) { return base::EncodeBase64(data); }

// Thirty bytes are 240 bits, exactly 40 characters of 6 bits, so nothing is left to pad.
Secret Token() { return Secret(Base64URL(randomBytes(30))); }

Secret EncryptionKey() { return Secret(Base64Std(randomBytes(32))); }

Secret Hex(size_t n) { return Secret(base::Hex(randomBytes(n))); }

Result<SqldAuth> NewSqldAuth() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1) {
    return Errorf("generating the sqld key: {}", opensslError());
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(kctx.get(), &raw) != 1) {
    return Errorf("generating the sqld key: {}", opensslError());
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  unsigned char pub[32];
  size_t publen = sizeof pub;
  // publen goes in as the room in pub and comes back as the length written.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &publen) != 1 || publen != sizeof pub) {
    return Errorf("generating the sqld key: {}", opensslError());
  }

  // The signature covers these exact characters, so the token must begin with the same string.
  std::string input =
      Base64URL(R"({"alg":"EdDSA","typ":"JWT"})") + "." + Base64URL(R"({"a":"rw"})");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t siglen = sizeof sig;
  // Ed25519 does its own hashing: the digest stays null and the message goes through the one-shot
  // call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &siglen, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1 ||
      siglen != sizeof sig) {
    return Errorf("signing the sqld token: {}", opensslError());
  }
  std::string token =
      input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(sig), siglen));
  return SqldAuth{Base64URL(std::string_view(reinterpret_cast<char*>(pub), publen)),
                  Secret(std::move(token))};
}

}  // namespace zarnu::secrets
