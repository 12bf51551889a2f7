// Helpers shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/state/state.h"
#include "internal/testutil/testutil.h"

namespace zarnu::caddy {

// The time an RFC 3339 text names, failing the test when it does not read.
inline TimePoint at(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(TimePoint());
}

// A file of testdata/.
inline std::string golden(const std::string& name) {
  return testutil::ReadTestFile(std::filesystem::path("testdata") / name);
}

// A state with a domain (empty for no caddy record), a Resend host (empty for no gateway) and
// an object store (absent, or direct or not).
inline state::State stateWith(const std::string& domain, const std::string& resendHost = "",
                              std::optional<bool> direct = std::nullopt) {
  state::State st = state::New();
  if (!domain.empty()) st.Components.Caddy = state::Caddy{domain};
  if (!resendHost.empty()) {
    st.Components.GatewayResend = state::GatewayResend{"example.com", resendHost, "stack", "dir"};
  }
  if (direct) st.Components.Objstore = state::Objstore{"", *direct};
  return st;
}

}  // namespace zarnu::caddy
