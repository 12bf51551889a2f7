/*
 * Prepares the tests that run against a real engine. SetUp points the process environment at the
 * test engine, builds the images if this process has not yet done so, connects a client from that
 * environment and lays a stack over the client and a temporary folder. Tests then change the
 * engine through docker, create and createAll, and the folder through write. The changed variables
 * are held in env_ until TearDown, and Connect has to run after they are set.
 */
#include "internal/stack/fixtures_test.h"

#include <cstdlib>
#include <mutex>

#include "internal/base/file.h"

namespace zarnu::stack {

namespace {

// The test catalog, read once; the stack keeps a view of it.
const std::string& testCatalog() {
  static const std::string yaml = testutil::ReadTestFile("testdata/services.yml");
  return yaml;
}

// Builds the test images once per program; the engine keeps them across tests.
base::Result<void> buildImages(const testutil::DockerEngine& engine) {
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  testutil::ImageSpec app;
  app.name = kAppImage;
  app.files.push_back({"/www/api/readyz", "ready\n"});
  // httpd runs in the background while the shell waits, because a shell runs a trap only once its
  // foreground command has ended; this way TERM ends the container at once.
  app.changes.push_back(R"(CMD ["sh","-c","trap 'exit 0' TERM; httpd -f -p 3000 -h /www & wait"])");
  testutil::ImageSpec preflight;
  preflight.name = kPreflightImage;
  preflight.changes.push_back(
      R"(CMD ["sh","-c","echo \"preflight ${PREFLIGHT_NOTE:-ran}\"; echo \"keys ${ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS}\" >&2; exit ${PREFLIGHT_EXIT:-0}"])");
  testutil::ImageSpec worker;
  worker.name = kWorkerImage;
  worker.changes.push_back(R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])");
  for (const auto& spec : {app, preflight, worker}) {
    auto id = testutil::BuildImage(engine, spec);
    if (!id) return id.error();
  }
  // Set only after all three builds succeed, so after a failure the next test tries again.
  built = true;
  return Ok();
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the change, since setenv and unsetenv may invalidate the pointer. An unset
  // variable leaves old_ without a value, which the destructor tells apart from an empty one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

state::State testState() {
  state::State st = state::New();
  st.App.Version = "1.4.0";
  st.App.Images = {kAppImage, kPreflightImage, kWorkerImage};
  return st;
}

void StackTest::SetUp() {
  testutil::DockerTest::SetUp();
  // A skip or a failed ASSERT in the base SetUp returns only from that function, so it has to be
  // checked here.
  if (IsSkipped() || HasFatalFailure()) return;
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
  stack_->Clock = &clock_;
  stack_->ServicesYML = testCatalog();
}

void StackTest::TearDown() { env_.clear(); }

std::string StackTest::docker(const std::vector<std::string>& args) {
  auto out = testutil::RunDocker(engine(), args);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

void StackTest::write(const std::string& name, const std::string& data) {
  testutil::WriteTestFile(dir_ / name, data);
}

void StackTest::create(const Spec& spec, bool start) {
  auto id = engine_->ContainerCreate(ctx, spec.Config, spec.Host, spec.Network, spec.Name);
  ASSERT_TRUE(id) << id.error().message();
  if (!start) return;
  auto started = engine_->ContainerStart(ctx, spec.Name);
  ASSERT_TRUE(started) << started.error().message();
}

void StackTest::createAll(const state::State& st) {
  auto cat = stack_->Catalog(ctx, st);
  ASSERT_TRUE(cat) << cat.error().message();
  auto net = engine_->NetworkInspect(ctx, "zarnu");
  if (!net) {
    auto made =
        engine_->NetworkCreate(ctx, "zarnu", "bridge", {{"email.brennock.managed", "true"}});
    ASSERT_TRUE(made) << made.error().message();
  }
  auto want = stack_->desired(ctx, *cat);
  ASSERT_TRUE(want) << want.error().message();
  for (const auto& d : want->Containers) {
    // A failed ASSERT in create leaves only create; the wrapper ends the loop too.
    ASSERT_NO_FATAL_FAILURE(create(d.Spec));
  }
}

}  // namespace zarnu::stack
