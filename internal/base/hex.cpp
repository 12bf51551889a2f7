/*
 * Turns bytes and numbers into hexadecimal digits by table lookup, four bits at a time; SHA256Hex
 * passes its digest through the same Hex.
 */
#include "internal/base/hex.h"

#include <openssl/evp.h>

#include <new>

namespace zarnu::base {

namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

std::string Hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kLower[b >> 4];
    out += kLower[b & 0xf];
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters) {
  const char* table = letters == HexCase::Upper ? kUpper : kLower;
  // For 0x2f with two digits, a shift by 4 gives 2 and a shift by 0 gives f. digits must not
  // exceed 8: a ninth would shift a 32-bit value by 32, which is undefined.
  for (int i = digits - 1; i >= 0; --i) out += table[(value >> (4 * i)) & 0xf];
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return Hex(std::span(digest, size));
}

}  // namespace zarnu::base
