/*
 * Checks the encoders and the decoder against fixed pairs of bytes and text. The tables cover the
 * empty input and each remainder modulo 3, and the refused texts pin the reported byte position as
 * well as the failure.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace zarnu::base {
namespace {

TEST(Base64, RoundTripsEveryLengthOfPadding) {
  struct Case {
    std::string plain, text;
  };
  // The last case needs an explicit length because its first byte is NUL. Its bytes 00 ff fe split
  // into 0, 15, 63, 62, so it also reaches both of the last two characters of the alphabet.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {std::string("\0\xff\xfe", 3), "AP/+"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.plain), c.text);
    auto back = DecodeBase64(c.text);
    // Stops here on a failed decode, so that the value is not read from an error.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, URLSafeTextHasNoPadding) {
  struct Case {
    std::string plain, text;
  };
  // The bytes fb ff split into 62, 63 and 60, giving "-_8": both characters that differ from the
  // standard alphabet, in a group cut short.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"\xfb\xff", "-_8"},
                                         {std::string("\0\xff\xfe", 3), "AP_-"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64URL(c.plain), c.text);
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalText) {
  struct Case {
    std::string text, message;
  };
  // The first two texts fail on length, at the start of the incomplete group. In "Zg==Zg==" the
  // first "=" is illegal because its group is not the last one.
  for (const Case& c : std::vector<Case>{
           {"Zg", "illegal base64 data at input byte 0"},
           {"Zm9", "illegal base64 data at input byte 0"},
           {"Zg=a", "illegal base64 data at input byte 2"},
           {"Z===", "illegal base64 data at input byte 1"},
           {"Zh==", "illegal base64 data at input byte 1"},  // unused bits set
           {"Zm9=", "illegal base64 data at input byte 2"},  // unused bits set
           {"Zm9v\nYg==", "illegal base64 data at input byte 8"},
           {"Zg==Zg==", "illegal base64 data at input byte 2"},
           {"Zm-v", "illegal base64 data at input byte 2"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = DecodeBase64(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zarnu::base
