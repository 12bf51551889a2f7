/*
 * Table-driven checks of the exact output of the two naming functions, ending with both chained.
 */
#include <gtest/gtest.h>

#include "internal/gateways/gateways.h"

namespace zarnu::gateways {
namespace {

// The input "acme.test. " fails if the dot is dropped before the white space is trimmed.
TEST(NormalizeDomain, TrimsLowerCasesAndDropsOneFinalDot) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Mail.Acme.TEST.", "mail.acme.test"},
      {"\tacme.test\n", "acme.test"},
      {"acme.test..", "acme.test."},
      {"acme.test. ", "acme.test"},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeDomain(c.in), c.want);
  }
}

// Hyphens in the input count as other characters, so "xn--" shrinks to "xn-"; the two UTF-8 bytes
// of "ü" form one run and give one hyphen.
TEST(Slug, MakesOneHyphenOfEveryRunOfOtherCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"mail.acme.test", "mail-acme-test"},
      {"--a..b--", "a-b"},
      {"Mail_Acme.Test", "mail-acme-test"},
      {"xn--bcher-kva.test", "xn-bcher-kva-test"},
      {"bücher.test", "b-cher-test"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Slug(c.in), c.want);
  }
  EXPECT_EQ(Slug(NormalizeDomain(" Mail.Acme.Test.")), "mail-acme-test");
}

}  // namespace
}  // namespace zarnu::gateways
