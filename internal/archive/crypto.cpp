/*
 * Puts OpenSSL's random source, HKDF, AES-256-GCM and SHA-256 behind small types that own their
 * contexts. Random bytes, key derivation and sealing report failure as an Error with OpenSSL's
 * reason, while opening answers just true or false. A GCM gets its key once in New and keeps one
 * context per direction; Seal and Open then set a nonce and run a whole message through it.
 * Because that context is changed by each call, two threads must not seal, or open, with one GCM
 * at the same time.
 */
#include "internal/archive/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace zarnu::archive::detail {

namespace {

Error sslError(std::string_view what) {
  // Takes the oldest queued error and drops the rest, so that a later failure on this thread
  // doesn't report a stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Errorf("{}: {}", what, reason ? reason : "unknown OpenSSL error");
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    return sslError("reading the secure random source");
  }
  return out;
}

Result<std::string> HKDF32(std::string_view ikm, std::string_view salt, std::string_view info) {
  // Fetched on the first call and kept for the life of the process; each derivation makes its own
  // context from it.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return sslError("HKDF");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return sslError("HKDF");
  // Room for the digest, key, optional salt, info and the end marker, which must come last.
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                                  ikm.size());
  // Without a salt the parameter is left out and HKDF uses its default of zeros, as for the entry
  // keys.
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::string out(32, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) <=
      0) {
    return sslError("HKDF");
  }
  return out;
}

// Freeing a null context does nothing, so New can return early with one of the two missing.
struct GCM::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

GCM::GCM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the whole type to delete it.
GCM::GCM(GCM&&) noexcept = default;
GCM& GCM::operator=(GCM&&) noexcept = default;
GCM::~GCM() = default;

Result<GCM> GCM::New(std::string_view key) {
  if (key.size() != 32) return Error("an AES-256-GCM key has 32 bytes");
  auto impl = std::make_unique<Impl>();
  impl->enc = EVP_CIPHER_CTX_new();
  impl->dec = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The key schedule is made once; each message only sets its nonce.
  if (!impl->enc || !impl->dec ||
      EVP_EncryptInit_ex(impl->enc, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec, EVP_aes_256_gcm(), nullptr, k, nullptr) != 1) {
    return sslError("AES-256-GCM");
  }
  return GCM(std::move(impl));
}

Result<void> GCM::Seal(const Nonce& nonce, std::string_view aad, const uint8_t* plain, size_t n,
                       uint8_t* out) {
  EVP_CIPHER_CTX* c = impl_->enc;
  int len = 0;
  // The null cipher and key keep the key schedule from New. GCM needs this order: nonce,
  // associated data, plaintext, final step, and only then the tag. A null output marks the bytes
  // as associated data. The tag goes right behind the ciphertext, so out needs n + kTagSize bytes:
  // 65,552 for a full chunk.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                         int(aad.size())) != 1) ||
      (n > 0 && EVP_EncryptUpdate(c, out, &len, plain, int(n)) != 1) ||
      EVP_EncryptFinal_ex(c, out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + n) != 1) {
    return sslError("sealing with AES-256-GCM");
  }
  return Ok();
}

bool GCM::Open(const Nonce& nonce, std::string_view aad, const uint8_t* sealed, size_t n,
               uint8_t* out) {
  // Input shorter than a tag can't be a sealed message, and the subtraction below would wrap
  // around.
  if (n < kTagSize) return false;
  size_t body = n - kTagSize;
  EVP_CIPHER_CTX* c = impl_->dec;
  int len = 0;
  std::array<uint8_t, kTagSize> tag;
  // The call that sets the tag takes a pointer to mutable bytes, while sealed is const.
  std::copy(sealed + body, sealed + n, tag.begin());
  // Plaintext reaches out before the final step compares the tag, so its content counts only when
  // all the steps succeed.
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (aad.empty() ||
             EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                               int(aad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(c, out, &len, sealed, int(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, out + body, &len) == 1;
  // A failed tag is an ordinary answer here; the opener may even try a second nonce. Its traces
  // must not show up in a later sslError.
  ERR_clear_error();
  // Unauthenticated plaintext is never handed out.
  if (!ok && body > 0) OPENSSL_cleanse(out, body);
  return ok;
}

struct SHA256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256::~SHA256() = default;

void SHA256::Update(const uint8_t* p, size_t n) {
  // Empty input is skipped, so p may be null when n is zero.
  if (n > 0) EVP_DigestUpdate(impl_->ctx, p, n);
}

std::array<uint8_t, 32> SHA256::Sum() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // This finishes the context, so Sum is called once and no Update may follow.
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

}  // namespace zarnu::archive::detail
