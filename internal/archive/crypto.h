// The primitives of the archive format on OpenSSL: HKDF-SHA256, AES-256-GCM, SHA-256 and the
// secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::archive::detail {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
using Nonce = std::array<uint8_t, kNonceSize>;

// n bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);

// 32 bytes of HKDF-SHA256 (RFC 5869); an empty salt is the RFC's default salt.
Result<std::string> HKDF32(std::string_view ikm, std::string_view salt, std::string_view info);

// AES-256-GCM under one key, with 12-byte nonces and 16-byte tags.
class GCM {
 public:
  static Result<GCM> New(std::string_view key);
  GCM(GCM&&) noexcept;
  GCM& operator=(GCM&&) noexcept;
  ~GCM();

  // Writes n bytes of ciphertext and the tag (n + 16 bytes) to out.
  Result<void> Seal(const Nonce& nonce, std::string_view aad, const uint8_t* plain, size_t n,
                    uint8_t* out);
  // Writes the n - 16 bytes of plaintext of a sealed message to out; false when it does not
  // authenticate (or is shorter than a tag).
  bool Open(const Nonce& nonce, std::string_view aad, const uint8_t* sealed, size_t n,
            uint8_t* out);

 private:
  struct Impl;
  explicit GCM(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A running SHA-256.
class SHA256 {
 public:
  SHA256();
  SHA256(SHA256&&) noexcept;
  ~SHA256();
  void Update(const uint8_t* p, size_t n);
  void Update(std::string_view s) { Update(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // The 32-byte digest; the object is done afterwards.
  std::array<uint8_t, 32> Sum();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::archive::detail
