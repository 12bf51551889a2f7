// What the stack's tests share: the test engine with the images the test catalog names, an
// install folder, states and a stack over both.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::stack {

// The test images beside the fixture's standard ones.
inline constexpr const char* kAppImage = "zarnu-test/app:1";  // httpd on 3000, /api/readyz
inline constexpr const char* kPreflightImage = "zarnu-test/preflight:1";  // exits $PREFLIGHT_EXIT
inline constexpr const char* kWorkerImage = "zarnu-test/worker:1";        // loops, ends on SIGTERM

// Sets a variable of the process environment for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A state with the test images as the app's release and no component on.
state::State testState();

// A test with the engine, a client of it made by Connect from the environment, the test images,
// an install folder and a stack over them that reads the test catalog and records its lines.
class StackTest : public testutil::DockerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the Debian docker client against the engine; a failure fails the test.
  std::string docker(const std::vector<std::string>& args);
  // Writes a file of the install folder.
  void write(const std::string& name, const std::string& data);

  // Creates the container of spec through the engine, and starts it unless told not to.
  void create(const Spec& spec, bool start = true);
  // Creates (and starts) every desired container for the state.
  void createAll(const state::State& st);

  Context ctx = Context::Background();
  std::shared_ptr<Engine> engine_;
  testutil::TempDir dir_;
  std::shared_ptr<Stack> stack_;
  std::vector<std::string> lines_;  // the stack's progress lines
  base::FakeClock clock_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace zarnu::stack
