// Random values for the install's environment files and the gateways: tokens, encryption keys,
// hexadecimal strings, and the Ed25519 key pair with its token that guards an sqld database.
// Every value comes from the system's cryptographically secure random source.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <utility>

#include "internal/base/result.h"

namespace zarnu::secrets {

// A secret text that redacts itself when formatted: fmt prints "[redacted]" for it, so a
// token that ends up in an error, a log line or a test failure shows nothing. Reveal() gives
// the text where it must go (an env file, a request header, the one line that shows a minted
// token).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  const std::string& Reveal() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  friend bool operator==(const Secret& a, const Secret& b) = default;

 private:
  std::string text_;
};

// 30 random bytes in the URL-safe base64 alphabet without padding: 40 characters.
Secret Token();

// 32 random bytes in the standard base64 alphabet with padding: 44 characters ending in "=".
Secret EncryptionKey();

// n random bytes as 2n lower-case hexadecimal digits; n = 0 gives the empty text.
Secret Hex(size_t n);

// A fresh sqld key pair: key is the 32-byte Ed25519 public key in URL-safe base64 without
// padding (43 characters), token a JSON Web Token signed with the private key, whose header is
// {"alg":"EdDSA","typ":"JWT"} and whose claims are {"a":"rw"} (read and write access, no
// expiry). The private key is dropped.
struct SqldAuth {
  std::string key;
  Secret token;
};
// Fails only when the key cannot be made ("generating the sqld key: …").
Result<SqldAuth> NewSqldAuth();

// Base64 encodings, exposed for the tests and for callers that check tokens.
std::string Base64URL(std::string_view data);  // URL-safe, no padding
std::string Base64Std(std::string_view data);  // standard, padded

}  // namespace zarnu::secrets

template <>
struct fmt::formatter<zarnu::secrets::Secret> : fmt::formatter<std::string_view> {
  auto format(const zarnu::secrets::Secret&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
