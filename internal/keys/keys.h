// Export keys: the P-256 keys that export archives are encrypted to, the key files NAME.key and
// NAME.pub, keys derived from a passphrase, and fingerprints. The package keeps no state and
// touches no files; it only transforms bytes.
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::keys {

// Bounds on the key derivation. Parameters read from a key file or an archive header that ask
// for more passes or memory than this are refused before any work, so a crafted file cannot
// exhaust the machine. keygen writes t=3 and m=65536 (64 MiB); the ceilings leave room for
// stronger settings: at most 16 passes and 1 GiB.
inline constexpr uint32_t kMaxKDFTime = 16;
inline constexpr uint32_t kMaxKDFMemory = 1024 * 1024;  // KiB

// The parameters that turn a passphrase into a key.
struct KDF {
  std::string Name;  // the derivation; only "argon2id" is known
  uint32_t T = 0;    // Argon2id passes
  uint32_t M = 0;    // Argon2id memory in KiB
  uint8_t P = 0;     // Argon2id lanes
  std::string Salt;  // bytes

  friend bool operator==(const KDF&, const KDF&) = default;
};

// A point on P-256: a public key for ECDH.
class PublicKey {
 public:
  // The key of a 65-byte uncompressed point (0x04, X, Y); anything else, or a point that is not
  // on the curve, fails.
  static Result<PublicKey> FromBytes(std::string_view point);

  // The 65-byte uncompressed encoding.
  std::string Bytes() const { return std::string(point_.begin(), point_.end()); }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  PublicKey() = default;
  std::array<uint8_t, 65> point_{};
};

// A P-256 private key for ECDH (a 32-byte scalar) with its public key. It is a secret: it prints
// as "[private key]" and its bytes are wiped when it goes.
class PrivateKey {
 public:
  // The key of a 32-byte big-endian scalar; zero or a value not below the group order fails.
  static Result<PrivateKey> FromScalar(std::string_view scalar);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const PublicKey& Public() const { return public_; }
  // The 32-byte scalar.
  std::string Scalar() const { return std::string(scalar_.begin(), scalar_.end()); }
  // The 32-byte ECDH shared secret (the X coordinate of the product) with peer.
  Result<std::array<uint8_t, 32>> ECDH(const PublicKey& peer) const;

 private:
  explicit PrivateKey(PublicKey pub) : public_(pub) {}
  std::array<uint8_t, 32> scalar_{};
  PublicKey public_;
};

// A passphrase. It prints as "[passphrase]"; only Reveal() gives its text.
class Passphrase {
 public:
  Passphrase() = default;
  explicit Passphrase(std::string text) : text_(std::move(text)) {}
  Passphrase(const Passphrase&) = default;
  Passphrase& operator=(const Passphrase&) = default;
  ~Passphrase();

  bool empty() const { return text_.empty(); }
  std::string_view Reveal() const { return text_; }

 private:
  std::string text_;
};

// An export recipient: a public key, and for a passphrase-derived key the derivation's
// parameters. It is stored and exchanged as the PEM text of a .pub file.
struct Public {
  PublicKey Key;
  std::optional<keys::KDF> KDF;  // present only for a passphrase-derived key
};

// A new private key from the secure random source.
Result<PrivateKey> Generate();

// Derivation parameters with the defaults (argon2id, t=3, m=65536, p=4) and a fresh 16-byte salt.
Result<KDF> NewKDF();

// The private key that passphrase gives under kdf: Argon2id (version 1.3) of the passphrase's
// bytes as typed, then the first of HKDF-SHA256 candidates "zarnu-export/v1/p256/0" to "…/63"
// that is a valid scalar. Fails with "unknown key derivation %q", "the key derivation parameters
// are incomplete", "the key derivation asks for more than this CLI allows (…)" (see the
// ceilings above) or "no valid key came from this passphrase". Deterministic.
Result<PrivateKey> Derive(const Passphrase& passphrase, KDF kdf);

// 32 lower-case hexadecimal digits: the first 16 bytes of the SHA-256 of the 65-byte point.
std::string Fingerprint(const PublicKey& key);

// The text of a .key file: one "PRIVATE KEY" block (PKCS #8).
Result<std::string> MarshalPrivate(const PrivateKey& key);

// The text of a .pub file: one "PUBLIC KEY" block (SubjectPublicKeyInfo), with the headers
// Zarnu-KDF, Zarnu-KDF-Params and Zarnu-KDF-Salt when kdf is given.
Result<std::string> MarshalPublic(const PublicKey& key, const std::optional<KDF>& kdf);

// Reads a .pub file: the first "PUBLIC KEY" block, which must hold a P-256 key; with a
// "Zarnu-KDF" header it is a passphrase key and its parameters are checked.
Result<Public> ParsePublic(std::string_view data);

// Reads a .key file: a "PRIVATE KEY" (PKCS #8) or "EC PRIVATE KEY" (SEC 1) block on P-256,
// optionally after an "EC PARAMETERS" block.
Result<PrivateKey> ParsePrivate(std::string_view data);

// Secrets print redacted.
inline std::ostream& operator<<(std::ostream& os, const PrivateKey&) {
  return os << "[private key]";
}
inline std::ostream& operator<<(std::ostream& os, const Passphrase&) {
  return os << "[passphrase]";
}

}  // namespace zarnu::keys

template <>
struct fmt::formatter<zarnu::keys::PrivateKey> : fmt::formatter<std::string_view> {
  auto format(const zarnu::keys::PrivateKey&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[private key]", ctx);
  }
};

template <>
struct fmt::formatter<zarnu::keys::Passphrase> : fmt::formatter<std::string_view> {
  auto format(const zarnu::keys::Passphrase&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[passphrase]", ctx);
  }
};
