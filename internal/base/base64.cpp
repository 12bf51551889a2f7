/*
 * Converts bytes to base64 text and back. The encoding functions all go through one routine that
 * takes the alphabet and the padding as arguments, sizes the output once and fills it in place.
 * Decoding goes the other way through a reverse table built at compile time, four characters at a
 * time, and gives up at the first character or group that breaks the canonical form.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace zarnu::base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: a character's position is its 6-bit value. Other bytes get -1, since 0
// already means 'A'.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return t;
}

constexpr auto kDecode = decodeTable();

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Padding { No, Yes };

// Appends data in the alphabet, written through a pointer: large blobs go through here.
void encode(std::string& out, std::string_view data, std::string_view alphabet, Padding padding) {
  // A rest of 1 byte needs 2 characters and a rest of 2 needs 3, so 5 bytes take 8 characters
  // padded and 7 unpadded. data must not view out itself, because the resize may move that buffer.
  const size_t full = data.size() / 3, rest = data.size() % 3;
  const size_t at = out.size();
  out.resize(at + full * 4 + (rest == 0 ? 0 : padding == Padding::Yes ? 4 : rest + 1));
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t k = 0; k < full; ++k, in += 3, o += 4) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47: "Zm9v".
    uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | uint32_t(in[2]);
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return;
  // Missing bytes count as zero, which leaves the unused bits zero as DecodeBase64 demands.
  uint32_t v = uint32_t(in[0]) << 16 | (rest == 2 ? uint32_t(in[1]) << 8 : 0);
  *o++ = alphabet[v >> 18 & 63];
  *o++ = alphabet[v >> 12 & 63];
  if (rest == 2) *o++ = alphabet[v >> 6 & 63];
  if (padding == Padding::Yes) *o++ = '=';
  if (padding == Padding::Yes && rest == 1) *o++ = '=';
}

Error illegalAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  encode(out, data, kAlphabet, Padding::Yes);
  return out;
}

void AppendBase64(std::string& out, std::string_view data) {
  encode(out, data, kAlphabet, Padding::Yes);
}

std::string EncodeBase64URL(std::string_view data) {
  std::string out;
  encode(out, data, kURLAlphabet, Padding::No);
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // The length is checked before any character, so 9 characters fail at byte 8 even when an
  // earlier one is illegal.
  if (text.size() % 4 != 0) return illegalAt(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Elsewhere "=" falls through to the table, which holds -1 for it: "Z===" fails at byte 1.
      if (c == '=' && last && j >= 2) {
        // "x=" must be followed by "=" or end the group; "==" only at the end.
        if (j == 2 && text[i + 3] != '=') return illegalAt(i + 2);
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return illegalAt(i + j);
      v[j] = kDecode[static_cast<uint8_t>(c)];
      if (v[j] < 0) return illegalAt(i + j);
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += char(n >> 16 & 0xff);
    if (pad == 2) {
      // With two pads the low 4 bits of the second character carry no data. In "Zh==" 'h' is 33,
      // so n keeps 0x1000 and the text is refused.
      if ((n & 0xffff) != 0) return illegalAt(i + 1);
      break;
    }
    out += char(n >> 8 & 0xff);
    if (pad == 1) {
      if ((n & 0xff) != 0) return illegalAt(i + 2);
      break;
    }
    out += char(n & 0xff);
  }
  return out;
}

}  // namespace zarnu::base
