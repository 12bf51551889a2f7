// What the stack's tests share: the test engine with the images the test catalog names, an
// install folder, states and a stack over both.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::stack {

using testutil::ScopedEnv;

// The test images beside the fixture's standard ones.
inline constexpr const char* kAppImage = "zarnu-test/app:1";  // httpd on 3000, /api/readyz
inline constexpr const char* kPreflightImage = "zarnu-test/preflight:1";  // exits $PREFLIGHT_EXIT
inline constexpr const char* kWorkerImage = "zarnu-test/worker:1";        // loops, ends on SIGTERM

// A clock for waits on real containers: Now stands still but for Sleep, which moves it on by
// the asked time while sleeping an eighth of it for real (at most a quarter second), so that a
// 60-second wait gives a container some 8 seconds to become healthy.
class PacedClock : public base::Clock {
 public:
  TimePoint Now() override { return fake_.Now(); }
  Result<void> Sleep(const Context& ctx, Duration d) override;
  base::FakeClock& fake() { return fake_; }

 private:
  base::FakeClock fake_;
};

// The real engine behind a record of the calls made to it: "ContainerCreate zarnu-app",
// "ExecCreate zarnu-caddy caddy reload --config /etc/caddy/Caddyfile", "ImagePull ref".
class RecordingEngine : public Engine {
 public:
  explicit RecordingEngine(std::shared_ptr<Engine> real) : real_(std::move(real)) {}
  std::vector<std::string> calls;
  // The calls whose operation is op, with their arguments.
  std::vector<std::string> Calls(std::string_view op) const;

  Result<std::string> ContainerCreate(const Context& ctx, const stack::Config& config,
                                      const stack::HostConfig& host,
                                      const NetworkingConfig& network,
                                      const std::string& name) override;
  Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override;
  Result<std::vector<ContainerSummary>> ContainerList(const Context& ctx,
                                                      const ContainerListOptions& o) override;
  Result<std::unique_ptr<LogStream>> ContainerLogs(const Context& ctx, const std::string& name,
                                                   const LogsOptions& options) override;
  Result<void> ContainerRemove(const Context& ctx, const std::string& name, Force force) override;
  Result<void> ContainerRename(const Context& ctx, const std::string& name,
                               const std::string& newName) override;
  Result<void> ContainerRestart(const Context& ctx, const std::string& name) override;
  Result<void> ContainerStart(const Context& ctx, const std::string& name) override;
  Result<void> ContainerStop(const Context& ctx, const std::string& name) override;
  Result<std::unique_ptr<ContainerWaiter>> ContainerWait(const Context& ctx,
                                                         const std::string& name,
                                                         const std::string& condition) override;
  Result<std::string> ExecCreate(const Context& ctx, const std::string& container,
                                 const std::vector<std::string>& cmd) override;
  Result<ExecInspectResult> ExecInspect(const Context& ctx, const std::string& id) override;
  Result<void> ExecStart(const Context& ctx, const std::string& id) override;
  Result<ImageInspectResult> ImageInspect(const Context& ctx, const std::string& ref) override;
  Result<void> ImagePull(const Context& ctx, const std::string& ref) override;
  Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                    const std::string& driver,
                                    const std::map<std::string, std::string>& labels) override;
  Result<NetworkResource> NetworkInspect(const Context& ctx, const std::string& name) override;
  Result<void> VolumeCreate(const Context& ctx, const std::string& name,
                            const std::map<std::string, std::string>& labels) override;
  Result<void> VolumeRemove(const Context& ctx, const std::string& name, Force force) override;
  Result<std::vector<std::string>> VolumeList(const Context& ctx) override;

 private:
  std::shared_ptr<Engine> real_;
};

// An engine that only answers inspections, with what a test puts in containers; for states the
// real engine cannot be brought into on demand. Every other call fails.
class InspectOnlyEngine : public Engine {
 public:
  std::map<std::string, ContainerJSON> containers;
  int inspections = 0;

  Result<ContainerJSON> ContainerInspect(const Context&, const std::string& name) override;
  Result<std::unique_ptr<LogStream>> ContainerLogs(const Context&, const std::string&,
                                                   const LogsOptions&) override;
  Result<std::string> ContainerCreate(const Context&, const stack::Config&,
                                      const stack::HostConfig&, const NetworkingConfig&,
                                      const std::string&) override;
  Result<std::vector<ContainerSummary>> ContainerList(const Context&,
                                                      const ContainerListOptions&) override;
  Result<void> ContainerRemove(const Context&, const std::string&, Force) override;
  Result<void> ContainerRename(const Context&, const std::string&, const std::string&) override;
  Result<void> ContainerRestart(const Context&, const std::string&) override;
  Result<void> ContainerStart(const Context&, const std::string&) override;
  Result<void> ContainerStop(const Context&, const std::string&) override;
  Result<std::unique_ptr<ContainerWaiter>> ContainerWait(const Context&, const std::string&,
                                                         const std::string&) override;
  Result<std::string> ExecCreate(const Context&, const std::string&,
                                 const std::vector<std::string>&) override;
  Result<ExecInspectResult> ExecInspect(const Context&, const std::string&) override;
  Result<void> ExecStart(const Context&, const std::string&) override;
  Result<ImageInspectResult> ImageInspect(const Context&, const std::string&) override;
  Result<void> ImagePull(const Context&, const std::string&) override;
  Result<std::string> NetworkCreate(const Context&, const std::string&, const std::string&,
                                    const std::map<std::string, std::string>&) override;
  Result<NetworkResource> NetworkInspect(const Context&, const std::string&) override;
  Result<void> VolumeCreate(const Context&, const std::string&,
                            const std::map<std::string, std::string>&) override;
  Result<void> VolumeRemove(const Context&, const std::string&, Force) override;
  Result<std::vector<std::string>> VolumeList(const Context&) override;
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
  // The stack's engine becomes a recorder of the real one; returns it.
  RecordingEngine& record();
  // Applies the state with the paced clock; a failure fails the test.
  Plan apply(const state::State& st, const Options& options = {});
  // A field of `docker inspect` of a container, through a Go template.
  std::string inspect(const std::string& container, const std::string& format);

  Context ctx = Context::Background();
  std::shared_ptr<Engine> engine_;
  testutil::TempDir dir_;
  std::shared_ptr<Stack> stack_;
  std::vector<std::string> lines_;  // the stack's progress lines
  base::FakeClock clock_;           // the stack's clock unless a test sets another
  PacedClock paced_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace zarnu::stack
