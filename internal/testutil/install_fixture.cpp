#include "internal/testutil/install_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/text.h"

namespace zarnu::testutil {

namespace fs = std::filesystem;
using base::Result;

namespace {

const char* const kRunUntilStopped =
    R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])";

}  // namespace

Result<InstallImages> BuildInstallImages(const DockerEngine& engine) {
  static std::mutex mu;
  static std::optional<InstallImages> built;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return *built;
  InstallImages images{.app = "zarnu-test/install-app:1",
                       .preflight = "zarnu-test/install-app:1-preflight",
                       .worker = "zarnu-test/install-worker:1",
                       .servingApp = "zarnu-test/install-app-serving:1"};
  const ImageSpec specs[] = {
      {.name = images.servingApp,
       .files = {{"/www/api/readyz", "ready\n"}},
       .changes = {R"(CMD ["sh","-c","trap 'exit 0' TERM; httpd -f -p 3000 -h /www & wait"])"}},
      {.name = images.app, .changes = {kRunUntilStopped}},
      {.name = images.worker, .changes = {kRunUntilStopped}},
      {.name = images.preflight,
       .changes =
           {R"(CMD ["sh","-c","got=\"$ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS\"; )"
            R"(if [ -n \"$ZARNU_TEST_WANT_FORCED\" ] && [ \"$got\" != \"$ZARNU_TEST_WANT_FORCED\" ]; )"
            R"(then echo \"forced [$got], want [$ZARNU_TEST_WANT_FORCED]\"; exit 3; fi; )"
            R"(echo \"preflight forced [$got]\""])"}},
  };
  for (const auto& spec : specs) {
    auto id = BuildImage(engine, spec);
    if (!id) return id.error();
  }
  built = images;
  return *built;
}

Result<std::string> LoopbackNetwork(const DockerEngine& engine) {
  // One address per test program, from its process ID: programs run at once never share one,
  // and the engine's own addresses (127.0.0.1) stay out of it.
  const auto pid = static_cast<unsigned>(::getpid());
  const std::string address = "127." + std::to_string(20 + (pid / 64000) % 200) + "." +
                              std::to_string((pid / 250) % 256) + "." +
                              std::to_string(2 + pid % 250);
  auto made = RunDocker(
      engine, {"network", "create", "--driver", "bridge", "--label", "email.brennock.managed=true",
               "--opt", "com.docker.network.bridge.host_binding_ipv4=" + address, "zarnu"});
  if (!made) return made.error();
  return address;
}

Result<std::unique_ptr<MotoServer>> MotoInStore(const DockerEngine& engine) {
  auto pid = RunDocker(engine, {"inspect", "--format", "{{.State.Pid}}", "zarnu-objstore"});
  if (!pid) return pid.error();
  auto port = RunDocker(engine, {"port", "zarnu-objstore", "9000/tcp"});
  if (!port) return port.error();
  const std::string reach = base::Split(std::string(base::TrimSpace(*port)), "\n")[0];
  return MotoServer::Start(
      {.netns = "/proc/" + std::string(base::TrimSpace(*pid)) + "/ns/net", .reach = reach});
}

void InstallTest::SetUp() {
  DockerTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  if (!NeedRoot()) return;
  auto images = BuildInstallImages(engine());
  ASSERT_TRUE(images) << images.error().message();
  images_ = *images;
  dir_ = tmp_ / "install";
  fs::create_directories(dir_);
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().message();
  port_ = *port;
}

void InstallTest::Seed(const std::function<void(state::State&)>& change, const std::string& env) {
  state::State st = state::New();
  st.AppPort = port_;
  st.App.Version = "1.4.0";
  st.App.Images = {images_.app, images_.preflight, images_.worker};
  if (change) change(st);
  auto created = state::Create(base::Context::Background(), dir_, st);
  ASSERT_TRUE(created) << created.error().message();
  WriteTestFile(dir_ / ".env", env);
  ::chmod((dir_ / ".env").c_str(), 0600);
}

std::future<ZarnuRun> InstallTest::Start(const std::vector<std::string>& args,
                                         std::vector<std::string> env,
                                         std::vector<SignalAt> signals) {
  std::vector<std::string> all = engine().Env();
  all.insert(all.end(), env.begin(), env.end());
  return StartZarnu({.args = args, .env = all, .installDir = dir_, .signals = std::move(signals)});
}

ZarnuRun InstallTest::Run(const std::vector<std::string>& args, std::vector<std::string> env) {
  ZarnuRun r = Start(args, std::move(env)).get();
  CheckRecords();
  return r;
}

void InstallTest::CheckRecords() {
  SCOPED_TRACE("the records of the install");
  for (const char* name : {".env", "zarnu.json", "forced-keys"}) {
    if (fs::exists(dir_ / name)) {
      EXPECT_EQ(FileMode(dir_ / name), 0600u) << name;
    }
  }
  if (fs::exists(dir_ / "env")) {
    EXPECT_EQ(FileMode(dir_ / "env"), 0700u);
    for (const auto& e : fs::directory_iterator(dir_ / "env")) {
      if (e.path().extension() == ".env") {
        EXPECT_EQ(FileMode(e.path()), 0600u) << e.path();
      }
    }
  }
  if (!fs::exists(dir_)) return;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

std::map<std::string, std::string> InstallTest::Records() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file() || e.path().filename() == "zarnu.lock") continue;
    out[fs::relative(e.path(), dir_).string()] = ReadTestFile(e.path());
  }
  return out;
}

std::string InstallTest::Read(const std::string& name) { return ReadTestFile(dir_ / name); }

state::State InstallTest::LoadState() {
  auto st = state::Load(dir_);
  EXPECT_TRUE(st) << st.error().message();
  return st ? *st : state::State{};
}

envfile::File InstallTest::Env() {
  auto f = envfile::Read(dir_ / ".env");
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : envfile::File{};
}

std::string InstallTest::Docker(const std::vector<std::string>& args) {
  auto out = RunDocker(engine(), args);
  EXPECT_TRUE(out) << out.error().message();
  return out ? std::string(base::TrimSpace(*out)) : "";
}

std::map<std::string, std::string> InstallTest::Containers() { return ManagedContainers(engine()); }

std::map<std::string, std::string> ManagedContainers(const DockerEngine& engine) {
  std::map<std::string, std::string> out;
  auto list = RunDocker(engine, {"ps", "-a", "--filter", "label=email.brennock.managed=true",
                                 "--format", "{{.Names}} {{.ID}} {{.State}}"});
  EXPECT_TRUE(list) << list.error().message();
  if (!list) return out;
  for (const auto& line : base::Split(std::string(base::TrimSpace(*list)), "\n")) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

}  // namespace zarnu::testutil
