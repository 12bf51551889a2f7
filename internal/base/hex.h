// Hexadecimal text: of bytes (digests, identifiers, blobs), of a number written to a fixed
// width (the digits of an escape such as \u00e9 or %2F), and of a SHA-256 digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarnu::base {

// The letters a hexadecimal digit above 9 is written with.
enum class HexCase { Lower, Upper };

// Two lower-case digits per byte, in order: "\x0a\xff" gives "0aff"; no bytes give "".
std::string Hex(std::string_view bytes);
std::string Hex(std::span<const unsigned char> bytes);

// Appends the low digits*4 bits of value as exactly digits hexadecimal digits, the most
// significant first and zeros in front: (0xe9, 4) appends "00e9", (0x2f, 2, Upper) "2F".
void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters = HexCase::Lower);

// The SHA-256 digest of data in 64 lower-case hexadecimal digits. OpenSSL's digest fails only
// when it cannot allocate memory, which throws std::bad_alloc as any other allocation does.
std::string SHA256Hex(std::string_view data);

}  // namespace zarnu::base
