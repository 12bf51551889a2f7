// The fixture of the component tests: an Install opened on a folder of the test's own, with no
// engine, and the components by name.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/state/state.h"
#include "internal/testutil/testutil.h"

namespace zarnu::components::testing {

class ComponentTest : public ::testing::Test {
 protected:
  // Writes .env and opens the install with st as its state.
  std::unique_ptr<Install> open(const std::string& env, state::State st = state::New()) {
    testutil::WriteTestFile(dir_ / ".env", env);
    auto in = NewInstall(dir_.path(), std::move(st));
    EXPECT_TRUE(in) << in.error().message();
    return in ? std::move(*in) : nullptr;
  }
  const Component& get(std::string_view name) {
    auto c = Get(name);
    EXPECT_TRUE(c) << c.error().message();
    return **c;
  }

  Context ctx = Context::Background();
  testutil::TempDir dir_;
};

}  // namespace zarnu::components::testing
