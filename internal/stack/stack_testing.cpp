/*
 * Sets up the stack's tests against a real Docker engine with three small images built for them,
 * and supplies engines and a clock to put in the stack's place of the real ones. SetUp points the
 * environment at the test engine, builds the images, connects, and makes a Stack on clock_ and the
 * test catalog; the fixture's helpers need these steps done first. The helpers that prepare
 * containers talk to engine_ directly, while record puts a RecordingEngine between the stack and
 * that same engine. InspectOnlyEngine needs no daemon: it answers inspections from a map and
 * refuses the rest.
 */
#include "internal/stack/stack_testing.h"

#include <cstdlib>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace zarnu::stack {

namespace {

// The test catalog, read once; the stack keeps a view of it.
const std::string& testCatalog() {
  // The stack's ServicesYML is only a view, so the text must outlive each stack; a static local is
  // read on the first call and then stays in place until the program ends.
  static const std::string yaml = testutil::ReadTestFile("testdata/services.yml");
  return yaml;
}

// Builds the test images once per program; the engine keeps them across tests.
base::Result<void> buildImages(const testutil::DockerEngine& engine) {
  // The flag and its lock are shared by all tests of the process. The lock is held through the
  // whole build, so a second caller waits for the images instead of building them as well.
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  testutil::ImageSpec app;
  app.name = kAppImage;
  app.files.push_back({"/www/api/readyz", "ready\n"});
  // The shell is the container's first process, for which Linux does not apply the default action
  // of TERM, so without the trap a stop would last until the kill. httpd runs in the background
  // because a shell runs a trap only after its foreground command ends, whereas wait is
  // interrupted at once. Port 3000 serves /www, so /api/readyz answers "ready".
  app.changes.push_back(R"(CMD ["sh","-c","trap 'exit 0' TERM; httpd -f -p 3000 -h /www & wait"])");
  testutil::ImageSpec preflight;
  preflight.name = kPreflightImage;
  // The outcome is steered through the environment: with nothing set it prints "preflight ran" and
  // exits 0; with PREFLIGHT_NOTE=again and PREFLIGHT_EXIT=3 it prints "preflight again" and exits
  // 3. The "forced" line appears only when its variable is not empty, which lets a test see that
  // the value reached the container.
  preflight.changes.push_back(
      R"(CMD ["sh","-c","echo \"preflight ${PREFLIGHT_NOTE:-ran}\"; if [ -n \"$ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS\" ]; then echo \"forced $ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS\"; fi; exit ${PREFLIGHT_EXIT:-0}"])");
  testutil::ImageSpec worker;
  worker.name = kWorkerImage;
  // The trap runs between two sleeps, so a stop takes up to about a second; one long sleep would
  // hold it back until the kill.
  worker.changes.push_back(R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])");
  for (const auto& spec : {app, preflight, worker}) {
    auto id = testutil::BuildImage(engine, spec);
    if (!id) return id.error();
  }
  // Set only after the last image is built: a failed build returns its error and the next call
  // tries again from the first image.
  built = true;
  return Ok();
}

}  // namespace

// Sleeps an eighth of d in real time, at most 250 ms, then passes the full d to fake_. A pause of
// 100 ms costs 12.5 ms, so 600 of them, a minute's worth, cost 7.5 s; one of 5 s would cost 625 ms
// and is cut to 250 ms. The real part gives containers time to get on. A cancel during it returns
// before fake_ is called.
Result<void> PacedClock::Sleep(const Context& ctx, Duration d) {
  Duration real = std::min<Duration>(d / 8, std::chrono::milliseconds(250));
  if (auto r = ctx.Sleep(real); !r) return r;
  return fake_.Sleep(ctx, d);
}

// Returns what follows the operation's name in each matching entry, in call order:
// "ContainerRename a b" gives "a b" for "ContainerRename". The space in the prefix makes op match
// as a whole word, so "Container" finds nothing.
std::vector<std::string> RecordingEngine::Calls(std::string_view op) const {
  std::vector<std::string> out;
  std::string prefix = std::string(op) + " ";
  for (const auto& c : calls) {
    if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
  }
  return out;
}

Result<std::string> RecordingEngine::ContainerCreate(const Context& ctx,
                                                     const stack::Config& config,
                                                     const stack::HostConfig& host,
                                                     const NetworkingConfig& network,
                                                     const std::string& name) {
  // Noted before it is forwarded, here as in the other methods, so a call that the engine refuses
  // is recorded too and the list shows the order in which calls were issued.
  calls.push_back("ContainerCreate " + name);
  return real_->ContainerCreate(ctx, config, host, network, name);
}
Result<ContainerJSON> RecordingEngine::ContainerInspect(const Context& ctx,
                                                        const std::string& name) {
  calls.push_back("ContainerInspect " + name);
  return real_->ContainerInspect(ctx, name);
}
Result<std::vector<ContainerSummary>> RecordingEngine::ContainerList(
    const Context& ctx, const ContainerListOptions& o) {
  calls.push_back("ContainerList " + base::Join(o.Labels, ","));
  return real_->ContainerList(ctx, o);
}
Result<std::unique_ptr<LogStream>> RecordingEngine::ContainerLogs(const Context& ctx,
                                                                  const std::string& name,
                                                                  const LogsOptions& options) {
  calls.push_back("ContainerLogs " + name);
  return real_->ContainerLogs(ctx, name, options);
}
Result<void> RecordingEngine::ContainerRemove(const Context& ctx, const std::string& name,
                                              Force force) {
  // The force flag is passed on but not recorded, so the entry cannot tell a forced removal from a
  // plain one.
  calls.push_back("ContainerRemove " + name);
  return real_->ContainerRemove(ctx, name, force);
}
Result<void> RecordingEngine::ContainerRename(const Context& ctx, const std::string& name,
                                              const std::string& newName) {
  calls.push_back("ContainerRename " + name + " " + newName);
  return real_->ContainerRename(ctx, name, newName);
}
Result<void> RecordingEngine::ContainerRestart(const Context& ctx, const std::string& name) {
  calls.push_back("ContainerRestart " + name);
  return real_->ContainerRestart(ctx, name);
}
Result<void> RecordingEngine::ContainerStart(const Context& ctx, const std::string& name) {
  calls.push_back("ContainerStart " + name);
  return real_->ContainerStart(ctx, name);
}
Result<void> RecordingEngine::ContainerStop(const Context& ctx, const std::string& name) {
  calls.push_back("ContainerStop " + name);
  return real_->ContainerStop(ctx, name);
}
Result<std::unique_ptr<ContainerWaiter>> RecordingEngine::ContainerWait(
    const Context& ctx, const std::string& name, const std::string& condition) {
  calls.push_back("ContainerWait " + name);
  return real_->ContainerWait(ctx, name, condition);
}
Result<std::string> RecordingEngine::ExecCreate(const Context& ctx, const std::string& container,
                                                const std::vector<std::string>& cmd) {
  // Joining with spaces loses the argument boundaries: {"a b"} and {"a", "b"} leave the same
  // entry.
  calls.push_back("ExecCreate " + container + " " + base::Join(cmd, " "));
  return real_->ExecCreate(ctx, container, cmd);
}
Result<ExecInspectResult> RecordingEngine::ExecInspect(const Context& ctx, const std::string& id) {
  calls.push_back("ExecInspect " + id);
  return real_->ExecInspect(ctx, id);
}
Result<void> RecordingEngine::ExecStart(const Context& ctx, const std::string& id) {
  calls.push_back("ExecStart " + id);
  return real_->ExecStart(ctx, id);
}
Result<ImageInspectResult> RecordingEngine::ImageInspect(const Context& ctx,
                                                         const std::string& ref) {
  calls.push_back("ImageInspect " + ref);
  return real_->ImageInspect(ctx, ref);
}
Result<void> RecordingEngine::ImagePull(const Context& ctx, const std::string& ref) {
  calls.push_back("ImagePull " + ref);
  return real_->ImagePull(ctx, ref);
}
Result<std::string> RecordingEngine::NetworkCreate(
    const Context& ctx, const std::string& name, const std::string& driver,
    const std::map<std::string, std::string>& labels) {
  calls.push_back("NetworkCreate " + name);
  return real_->NetworkCreate(ctx, name, driver, labels);
}
Result<NetworkResource> RecordingEngine::NetworkInspect(const Context& ctx,
                                                        const std::string& name) {
  calls.push_back("NetworkInspect " + name);
  return real_->NetworkInspect(ctx, name);
}
Result<void> RecordingEngine::VolumeCreate(const Context& ctx, const std::string& name,
                                           const std::map<std::string, std::string>& labels) {
  calls.push_back("VolumeCreate " + name);
  return real_->VolumeCreate(ctx, name, labels);
}
Result<void> RecordingEngine::VolumeRemove(const Context& ctx, const std::string& name,
                                           Force force) {
  calls.push_back("VolumeRemove " + name);
  return real_->VolumeRemove(ctx, name, force);
}
Result<std::vector<std::string>> RecordingEngine::VolumeList(const Context& ctx) {
  calls.push_back("VolumeList");
  return real_->VolumeList(ctx);
}

namespace {
// Carries no ErrNotFound, unlike the answer for an unknown container below, so a refused call
// cannot pass for an absent object.
Error notHere() { return Error("this test engine only answers inspections"); }
}  // namespace

// Counts every look, including those that find nothing. The map is read anew each time, so a test
// that changes an entry between two looks changes what the next one reports.
Result<ContainerJSON> InspectOnlyEngine::ContainerInspect(const Context&, const std::string& name) {
  ++inspections;
  auto it = containers.find(name);
  if (it == containers.end())
    return Error("Error response from daemon: No such container", ErrNotFound);
  return it->second;
}
Result<std::unique_ptr<LogStream>> InspectOnlyEngine::ContainerLogs(const Context&,
                                                                    const std::string&,
                                                                    const LogsOptions&) {
  // Since the log cannot be read, failure texts that would end with the container's recent output
  // carry none with this engine.
  return notHere();
}
Result<std::string> InspectOnlyEngine::ContainerCreate(const Context&, const stack::Config&,
                                                       const stack::HostConfig&,
                                                       const NetworkingConfig&,
                                                       const std::string&) {
  return notHere();
}
Result<std::vector<ContainerSummary>> InspectOnlyEngine::ContainerList(
    const Context&, const ContainerListOptions&) {
  return notHere();
}
Result<void> InspectOnlyEngine::ContainerRemove(const Context&, const std::string&, Force) {
  return notHere();
}
Result<void> InspectOnlyEngine::ContainerRename(const Context&, const std::string&,
                                                const std::string&) {
  return notHere();
}
Result<void> InspectOnlyEngine::ContainerRestart(const Context&, const std::string&) {
  return notHere();
}
Result<void> InspectOnlyEngine::ContainerStart(const Context&, const std::string&) {
  return notHere();
}
Result<void> InspectOnlyEngine::ContainerStop(const Context&, const std::string&) {
  return notHere();
}
Result<std::unique_ptr<ContainerWaiter>> InspectOnlyEngine::ContainerWait(const Context&,
                                                                          const std::string&,
                                                                          const std::string&) {
  return notHere();
}
Result<std::string> InspectOnlyEngine::ExecCreate(const Context&, const std::string&,
                                                  const std::vector<std::string>&) {
  // A health test run through exec therefore counts as failed here, and a wait can end well only
  // through what the inspections report.
  return notHere();
}
Result<ExecInspectResult> InspectOnlyEngine::ExecInspect(const Context&, const std::string&) {
  return notHere();
}
Result<void> InspectOnlyEngine::ExecStart(const Context&, const std::string&) { return notHere(); }
Result<ImageInspectResult> InspectOnlyEngine::ImageInspect(const Context&, const std::string&) {
  return notHere();
}
Result<void> InspectOnlyEngine::ImagePull(const Context&, const std::string&) { return notHere(); }
Result<std::string> InspectOnlyEngine::NetworkCreate(const Context&, const std::string&,
                                                     const std::string&,
                                                     const std::map<std::string, std::string>&) {
  return notHere();
}
Result<NetworkResource> InspectOnlyEngine::NetworkInspect(const Context&, const std::string&) {
  return notHere();
}
Result<void> InspectOnlyEngine::VolumeCreate(const Context&, const std::string&,
                                             const std::map<std::string, std::string>&) {
  return notHere();
}
Result<void> InspectOnlyEngine::VolumeRemove(const Context&, const std::string&, Force) {
  return notHere();
}
Result<std::vector<std::string>> InspectOnlyEngine::VolumeList(const Context&) { return notHere(); }

// Names the three images that buildImages makes, so the engine has them locally and they need no
// pull; everything else stays as state::New leaves it.
state::State testState() {
  state::State st = state::New();
  st.App.Version = "1.4.0";
  st.App.Images = {kAppImage, kPreflightImage, kWorkerImage};
  return st;
}

void StackTest::SetUp() {
  testutil::DockerTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked here before the engine is used.
  if (IsSkipped() || HasFatalFailure()) return;
  // Must precede Connect, which is given no address and so depends on the environment. The
  // variables in the loop keep TLS and API version settings of the surrounding shell out of the
  // tests.
  env_.push_back(std::make_unique<ScopedEnv>("DOCKER_HOST", engine().host.c_str()));
  for (const char* name : {"DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_API_VERSION"}) {
    env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  auto built = buildImages(engine());
  ASSERT_TRUE(built) << built.error().message();
  auto e = Connect();
  ASSERT_TRUE(e) << e.error().message();
  engine_ = *e;
  stack_ = New(engine_, dir_.path(), [this](std::string_view line) { lines_.emplace_back(line); });
  // Waits run on clock_ by default; apply puts paced_ in its place for the length of its call.
  stack_->Clock = &clock_;
  stack_->ServicesYML = testCatalog();
}

// Ends the environment changes made by SetUp before the next test starts. It also runs after a
// SetUp that returned early, when the list may be empty.
void StackTest::TearDown() { env_.clear(); }

std::string StackTest::docker(const std::vector<std::string>& args) {
  auto out = testutil::RunDocker(engine(), args);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value: a failed
  // command marks the test as failed and the caller goes on with an empty string.
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

void StackTest::write(const std::string& name, const std::string& data) {
  testutil::WriteTestFile(dir_ / name, data);
}

// Goes past the stack: nothing is pulled or waited for, and the calls do not show up in a
// recorder. With start false the container exists without running, the state that a plan lists
// under Start.
void StackTest::create(const Spec& spec, bool start) {
  auto id = engine_->ContainerCreate(ctx, spec.Config, spec.Host, spec.Network, spec.Name);
  ASSERT_TRUE(id) << id.error().message();
  if (!start) return;
  auto started = engine_->ContainerStart(ctx, spec.Name);
  ASSERT_TRUE(started) << started.error().message();
}

// Creates and starts the containers the stack itself would want for st, with the same spec hash
// labels, so a later plan of the same state finds them unchanged. The preflight's spec is kept
// apart from Containers and is not run.
void StackTest::createAll(const state::State& st) {
  auto cat = stack_->Catalog(ctx, st);
  ASSERT_TRUE(cat) << cat.error().message();
  auto net = engine_->NetworkInspect(ctx, "zarnu");
  // Any failed look-up is taken as an absent network; if the cause was another one, the create is
  // what reports it.
  if (!net) {
    auto made =
        engine_->NetworkCreate(ctx, "zarnu", "bridge", {{"email.brennock.managed", "true"}});
    ASSERT_TRUE(made) << made.error().message();
  }
  auto want = stack_->desired(ctx, *cat);
  ASSERT_TRUE(want) << want.error().message();
  for (const auto& d : want->Containers) {
    // An ASSERT inside create leaves only create, so the check is repeated here to stop at the
    // first container that fails.
    ASSERT_NO_FATAL_FAILURE(create(d.Spec));
  }
}

// The stack holds the only lasting reference to the recorder, so the returned one is valid until
// stack_->Engine is replaced. A second call wraps engine_ again, not the earlier recorder, and
// starts with an empty list.
RecordingEngine& StackTest::record() {
  auto r = std::make_shared<RecordingEngine>(engine_);
  stack_->Engine = r;
  return *r;
}

Plan StackTest::apply(const state::State& st, const Options& options) {
  base::Clock* before = stack_->Clock;
  // The containers of an apply are real and need real time to come up, which paced_ grants in
  // part. The former clock is put back before the result is checked, so a failed apply leaves it
  // in place as well.
  stack_->Clock = &paced_;
  auto p = stack_->Apply(ctx, st, options);
  stack_->Clock = before;
  EXPECT_TRUE(p) << p.error().message();
  // An empty plan is also what an apply with nothing to do returns; only the failed expectation
  // above tells the two apart.
  return p ? *p : Plan{};
}

std::string StackTest::inspect(const std::string& container, const std::string& format) {
  // Trims the line break that docker puts after the formatted value, so tests can compare it
  // exactly; the copy is made while docker's temporary result still exists.
  return std::string(base::TrimSpace(docker({"inspect", "--format", format, container})));
}

}  // namespace zarnu::stack
