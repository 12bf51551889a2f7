/*
 * Runs tables of inputs through Valid and MailAddress and compares each outcome with the expected
 * flag. For a refused host name the exact message is compared too, so rewording it in Valid breaks
 * the test.
 */
#include "internal/hostname/hostname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnu::hostname {
namespace {

TEST(Hostname, Valid) {
  // Both sides of the label limit: 1 + 61 + 1 = 63 characters pass, 64 fail.
  std::string label63(63, 'a'), label64(64, 'a');
  struct Case {
    std::string host;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", true},
      {"mail.example.com", true},
      {"Mail.Example-Site.COM", true},
      {"a.b", true},
      {"x1.y-2.z3", true},
      {label63 + ".com", true},
      {label64 + ".com", false},
      {"localhost", false},
      {"-mail.example.com", false},
      {"mail-.example.com", false},
      {"mail..example.com", false},
      {"mail.example.com.", false},
      {"https://mail.example.com", false},
      {"mail.example.com:443", false},
      {"mail.example.com/x", false},
      {"mail example.com", false},
      {"mail.example.com\n", false},
      {"mail_x.example.com", false},
  };
  for (const auto& c : cases) {
    // Names the input in a failure report, since the cases share the same expectation lines.
    SCOPED_TRACE(c.host);
    auto r = Valid(c.host);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(),
                "enter a host name such as mail.example.com, without https:// in front");
    }
  }
}

TEST(Hostname, MailAddress) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"ann@acme.test", true},
      {"First.Last+tag@Mail.Acme.TEST", true},
      {"o'neil_#1@acme.test", true},
      {"", false},
      {"acme.test", false},
      {"@acme.test", false},
      {"ann@", false},
      {"ann@localhost", false},
      {"a@b@acme.test", false},
      {".ann@acme.test", false},
      {"ann.@acme.test", false},
      {"an..n@acme.test", false},
      {"Ann <ann@acme.test>", false},
      {"\"ann\"@acme.test", false},
      {"ann @acme.test", false},
      {"ann@acme.test\nX=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MailAddress(c.text), c.ok);
  }
}

}  // namespace
}  // namespace zarnu::hostname
