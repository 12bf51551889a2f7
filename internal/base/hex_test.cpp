/*
 * Table-driven checks of the hexadecimal writers and the SHA-256 text against known results. Each
 * row is traced, so a failure names the case it came from.
 */
#include "internal/base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zarnu::base {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string bytes, want;
  };
  // The zero byte is built with an explicit length, because a plain literal would end at it and
  // give an empty string.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {std::string("\0", 1), "00"},
                                         {"\x0a\xff", "0aff"},
                                         {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
                                         {"zarnu", "7a61726e75"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Hex(c.bytes), c.want);
    std::vector<unsigned char> raw(c.bytes.begin(), c.bytes.end());
    // The same bytes go through the span overload, which must agree with the string_view one.
    EXPECT_EQ(Hex(raw), c.want);
  }
  const std::array<uint8_t, 3> digest{0xde, 0xad, 0x01};
  EXPECT_EQ(Hex(digest), "dead01");
}

TEST(AppendHex, WritesAFixedNumberOfDigits) {
  struct Case {
    uint32_t value;
    int digits;
    HexCase letters;
    std::string want;
  };
  // The rows cover padding (0xe9 in four digits), cutting (0xabc in two digits keeps only the low
  // eight bits, BC) and the full 32 bits, where the largest shift is 28.
  for (const Case& c : std::vector<Case>{{0, 2, HexCase::Lower, "00"},
                                         {0x7f, 2, HexCase::Lower, "7f"},
                                         {0xe9, 4, HexCase::Lower, "00e9"},
                                         {0x2f, 2, HexCase::Upper, "2F"},
                                         {0xabc, 2, HexCase::Upper, "BC"},
                                         {0xe0001, 8, HexCase::Lower, "000e0001"},
                                         {0xffffffff, 8, HexCase::Upper, "FFFFFFFF"}}) {
    SCOPED_TRACE(c.want);
    // Starting from "x" shows that the digits are appended and earlier text is kept.
    std::string out = "x";
    AppendHex(out, c.value, c.digits, c.letters);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(SHA256Hex, MatchesTheStandardVectors) {
  struct Case {
    std::string data, want;
  };
  // The inputs are no data, a short text, and 1000 bytes, which span several of SHA-256's 64-byte
  // blocks.
  for (const Case& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {std::string(1000, 'a'),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"}}) {
    // The size identifies the row; the data itself can be 1000 characters long.
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(SHA256Hex(c.data), c.want);
  }
}

}  // namespace
}  // namespace zarnu::base
