// The test engine's own tests: its folder and storage driver, its images and pinned references,
// pulls from the registry fixture, the reset between tests, the pool's address pools, a killed
// private engine that leaves nothing behind, and the fall-back to vfs.
#include "internal/testutil/docker_fixture.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {
namespace {

namespace fs = std::filesystem;
using base::Result;
using namespace std::chrono_literals;

std::string docker(const DockerEngine& e, const std::vector<std::string>& args) {
  auto r = RunDocker(e, args);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "";
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// A process that waits until it is ended, for a private engine to watch.
class Watched {
 public:
  Watched() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() { End(); }
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Starts a private engine that watches w with the fixture program (env over this process's);
// returns what the program printed, the engine's state file last.
Result<std::pair<std::string, fs::path>> startWatched(const Watched& w,
                                                      std::vector<std::string> env = {}) {
  base::Command c{
      {ZARNU_DOCKER_FIXTURE_PROGRAM, "start", "--private", "--watch", std::to_string(w.pid())}};
  c.env = std::move(env);
  auto out = base::Run(base::Context::Background(), c);
  if (!out) {
    auto* ee = out.error().Find<base::ExitError>();
    return base::Errorf("{}: {}", out.error(), ee ? ee->output : "");
  }
  auto pos = out->find("ZARNU_DOCKER_STATE=");
  if (pos == std::string::npos) return base::Errorf("no state file named: {}", *out);
  return std::pair{*out, fs::path(trimmed(out->substr(pos + 19)))};
}

// Whether this machine mounts an overlay of folders in the temporary folder, where the engines'
// folders are, and writes through it into its upper folder.
bool overlayWorksHere() {
  TempDir dir;
  for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directory(dir / d);
  WriteTestFile(dir / "lower" / "image", "layer");
  std::string options = "lowerdir=" + (dir / "lower").string() +
                        ",upperdir=" + (dir / "upper").string() +
                        ",workdir=" + (dir / "work").string();
  if (::mount("overlay", (dir / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    return false;
  }
  bool works = base::ReadFile(dir / "merged" / "image").value_or("") == "layer" &&
               base::WriteFile(dir / "merged" / "container", "written", 0644) &&
               base::ReadFile(dir / "upper" / "container").value_or("") == "written";
  ::umount2((dir / "merged").c_str(), MNT_DETACH);
  return works;
}

class DockerFixture : public DockerTest {};

TEST_F(DockerFixture, EngineAnswersFromItsOwnFolder) {
  EXPECT_EQ(engine().host, "unix://" + engine().Socket().string());
  EXPECT_EQ(trimmed(docker(engine(), {"version", "--format", "{{.Server.APIVersion}}"})), "1.41");
  EXPECT_EQ(trimmed(docker(engine(), {"info", "--format", "{{.DockerRootDir}} {{.Driver}}"})),
            (engine().dir / "root").string() + " " + engine().driver);
}

// The engines run on overlay2 wherever the kernel mounts an overlay on the temporary folder's file
// system, and on vfs elsewhere.
TEST_F(DockerFixture, EngineRunsOnOverlay2WhereTheMachineTakesIt) {
  if (const char* d = std::getenv("ZARNU_TEST_STORAGE_DRIVER"); d != nullptr && *d != '\0') {
    GTEST_SKIP() << "ZARNU_TEST_STORAGE_DRIVER=" << d << " chose the driver";
  }
  EXPECT_EQ(engine().driver, overlayWorksHere() ? "overlay2" : "vfs");
}

TEST_F(DockerFixture, ImportedBusyboxImageRunsAndPrints) {
  auto id = BuildBusyboxImage(engine(), "zarnu-test/hello:1", {"/bin/echo", "hello from busybox"});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(docker(engine(), {"run", "--rm", "zarnu-test/hello:1"}), "hello from busybox\n");
  // The applets are there, under the paths busybox gives them.
  EXPECT_EQ(docker(engine(),
                   {"run", "--rm", "zarnu-test/hello:1", "sh", "-c",
                    "readlink /bin/sh; readlink /usr/bin/wc; id -un; test -d /tmp && echo tmp"}),
            "/bin/busybox\n/bin/busybox\nroot\ntmp\n");
  // The standard busybox image keeps running until it is stopped.
  EXPECT_EQ(trimmed(docker(
                engine(), {"image", "inspect", "--format", "{{json .Config.Cmd}}", kBusyboxImage})),
            R"(["/bin/sleep","100000"])");
}

TEST_F(DockerFixture, HostProgramsRunWithTheirLibraries) {
  EXPECT_TRUE(
      base::Contains(docker(engine(), {"run", "--rm", kCaddyImage, "caddy", "version"}), "2.6.2"));

  ImageSpec spec;
  spec.name = "zarnu-test/tools:1";
  spec.busybox = false;
  spec.programs = {{"/bin/bash", "/usr/local/bin/bash"}};
  spec.files = {{"/etc/greeting", "hi there\n", 0600}};
  spec.changes = {R"(ENTRYPOINT ["/usr/local/bin/bash","-c"])"};
  auto id = BuildImage(engine(), spec);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(docker(engine(), {"run", "--rm", "zarnu-test/tools:1",
                              "read -r g </etc/greeting; echo \"$g\"; echo ${BASH_VERSINFO[0]}"}),
            "hi there\n5\n");

  // The distroless stand-in has no shell; a static program mounted into it runs.
  auto shell = RunDocker(engine(), {"run", "--rm", kStaticImage, "/bin/sh", "-c", "true"});
  EXPECT_FALSE(shell);
  EXPECT_EQ(docker(engine(), {"run", "--rm", "-v", "/bin/busybox:/busybox:ro", kStaticImage,
                              "/busybox", "echo", "static"}),
            "static\n");
}

TEST_F(DockerFixture, SqldImageRunsSqld) {
  auto has = RunDocker(engine(), {"image", "inspect", kSqldImage});
  if (!has && !InCI())
    GTEST_SKIP() << "no sqld in the build's peers: run scripts/peers.sh build/peers";
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_TRUE(base::Contains(
      docker(engine(), {"run", "--rm", kSqldImage, "/bin/sqld", "--version"}), "sqld"));
}

TEST_F(DockerFixture, PinnedReferencesRunTheirLocalImages) {
  auto table = ReadImageTable(ImageTablePath(), "/nonexistent");
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_FALSE(table->aliases.empty());
  for (const auto& a : table->aliases) {
    SCOPED_TRACE(a.reference);
    auto want = RunDocker(engine(), {"image", "inspect", "--format", "{{.Id}}", a.image});
    if (!want && !InCI()) continue;  // an image skipped for a missing peer
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(trimmed(docker(engine(), {"image", "inspect", "--format", "{{.Id}}", a.reference})),
              trimmed(*want));
    bool busybox = true;
    for (const auto& i : table->images) {
      if (i.name == a.image) busybox = i.busybox;
    }
    std::vector<std::string> run = {"run", "--rm"};
    if (busybox) {
      run.insert(run.end(), {a.reference, "echo", "pinned"});
    } else {
      run.insert(run.end(),
                 {"-v", "/bin/busybox:/busybox:ro", a.reference, "/busybox", "echo", "pinned"});
    }
    EXPECT_EQ(docker(engine(), run), "pinned\n");
  }
}

TEST_F(DockerFixture, RegistryTakesAPushAndTheEnginePullsItBack) {
  auto reg = RegistryServer::Start();
  ASSERT_TRUE(reg) << reg.error().message();
  auto ref = PushImage(engine(), (*reg)->Address(), kBusyboxImage, "test/busybox:7");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, (*reg)->Address() + "/test/busybox:7");
  EXPECT_TRUE(base::Contains((*reg)->Address(), "127.0.0.1:"));

  docker(engine(), {"rmi", *ref});
  EXPECT_FALSE(RunDocker(engine(), {"image", "inspect", *ref}));
  auto pulled = RunDocker(engine(), {"pull", *ref});
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(docker(engine(), {"run", "--rm", *ref, "echo", "pulled"}), "pulled\n");
  docker(engine(), {"rmi", *ref});
}

TEST_F(DockerFixture, EngineNeverPullsFromOutsideTheMachine) {
  auto pulled = RunDocker(engine(), {"pull", "registry.zarnu.example/nothing:1"});
  ASSERT_FALSE(pulled);
  // The engine tried its dead-end proxy, never a name look-up or a registry outside.
  EXPECT_TRUE(base::Contains(pulled.error().message(), "127.0.0.1:9")) << pulled.error().message();
}

TEST_F(DockerFixture, ResetLeavesNoContainerNetworkOrVolume) {
  docker(engine(), {"network", "create", "zarnu"});
  docker(engine(), {"volume", "create", "zarnu-data"});
  docker(engine(), {"run", "-d", "--name", "zarnu-app", "--network", "zarnu", "-v",
                    "zarnu-data:/data", "-v", "/anon", kBusyboxImage});
  docker(engine(), {"create", "--name", "zarnu-stopped", kBusyboxImage});

  auto r = ResetDocker();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(docker(engine(), {"ps", "-aq"}), "");
  EXPECT_EQ(docker(engine(), {"volume", "ls", "-q"}), "");
  EXPECT_EQ(docker(engine(), {"network", "ls", "-q", "--filter", "type=custom"}), "");
  // The same names can be used again at once, and the images stay.
  docker(engine(), {"network", "create", "zarnu"});
  docker(engine(),
         {"run", "--rm", "--name", "zarnu-app", "--network", "zarnu", kBusyboxImage, "true"});
  EXPECT_TRUE(RunDocker(engine(), {"image", "inspect", kCaddyImage}));
}

// Every engine of the pool gives networks subnets of its own address pool, and no two engines share
// one, so that tests on different engines never clash on the machine's routes.
TEST_F(DockerFixture, EnginesOfThePoolHaveAddressPoolsOfTheirOwn) {
  docker(engine(), {"network", "create", "zarnu"});
  std::string subnet = trimmed(docker(
      engine(), {"network", "inspect", "--format", "{{(index .IPAM.Config 0).Subnet}}", "zarnu"}));
  EXPECT_TRUE(subnet.starts_with("10.20")) << subnet;

  // The pools of the engines that answer for this run, read from their daemons' command lines.
  const char* state = std::getenv("ZARNU_DOCKER_STATE");
  if (state == nullptr) GTEST_SKIP() << "a private engine is no pool";
  std::vector<std::string> pools;
  for (int i = 0; fs::exists(std::string(state) + "." + std::to_string(i)); ++i) {
    std::string data = ReadTestFile(std::string(state) + "." + std::to_string(i));
    auto at = data.find("PID=");
    ASSERT_NE(at, std::string::npos) << data;
    std::string cmdline =
        ReadTestFile("/proc/" + std::to_string(std::atoi(data.c_str() + at + 4)) + "/cmdline");
    auto pool = cmdline.find("base=");
    ASSERT_NE(pool, std::string::npos) << cmdline;
    pools.push_back(cmdline.substr(pool, cmdline.find('\0', pool) - pool));
  }
  EXPECT_GE(pools.size(), 2u);
  std::vector<std::string> distinct = pools;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct.size(), pools.size()) << base::Join(pools, " ");
}

// A private engine goes with everything it made when the process it watches ends, even when its
// daemon was killed and could not clean up: the processes of its containers, containerd, the
// bridges of its networks, its mounts and its folder. A folder mounted into one of its containers
// stays as it was.
TEST_F(DockerFixture, KilledPrivateEngineLeavesNothingWhenItsProcessEnds) {
  TempDir host;
  WriteTestFile(host / "keep", "kept");
  Watched watched;
  ASSERT_GE(watched.pid(), 0);
  auto started = startWatched(watched);
  ASSERT_TRUE(started) << started.error().message();
  fs::path state = started->second;
  DockerEngine other{"", state.parent_path()};
  other.host = "unix://" + other.Socket().string();
  EXPECT_NE(other.dir, engine().dir);
  std::string network = trimmed(docker(other, {"network", "create", "zarnu"}));
  fs::path bridge = "/sys/class/net/br-" + network.substr(0, 12);
  EXPECT_TRUE(fs::exists(bridge));
  std::string container =
      trimmed(docker(other, {"run", "-d", "--name", "zarnu-app", "--network", "zarnu", "-v",
                             host.path().string() + ":/host", kBusyboxImage}));
  EXPECT_EQ(docker(other, {"exec", "zarnu-app", "cat", "/host/keep"}), "kept");

  auto pid = base::ReadFile(other.dir / "docker.pid");
  EXPECT_TRUE(pid);
  if (pid) ::kill(std::stoi(*pid), SIGKILL);
  watched.End();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(other.dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(fs::exists(other.dir));
  EXPECT_FALSE(fs::exists(bridge));
  EXPECT_EQ(ReadTestFile(host / "keep"), "kept");
  auto mounts = base::ReadFile("/proc/self/mountinfo");
  ASSERT_TRUE(mounts);
  EXPECT_FALSE(base::Contains(*mounts, other.dir.string()));
  // The processes left of the engine and of its container (a killed one may take a moment to be
  // reaped; a process that has ended has an empty command line).
  auto leftovers = [&] {
    std::vector<std::string> left;
    for (const auto& p : fs::directory_iterator("/proc")) {
      auto cmdline = base::ReadFile(p.path() / "cmdline");
      if (!cmdline || cmdline->empty()) continue;  // not a process, or one that has ended
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      auto cgroup = base::ReadFile(p.path() / "cgroup");
      // The container's process: its cgroup is named by the container's id (other engines on
      // the machine run containers of their own meanwhile).
      if (base::Contains(*cmdline, other.dir.string()) ||
          (cgroup && !container.empty() && base::Contains(*cgroup, container))) {
        left.push_back(*cmdline);
      }
    }
    return left;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> left = leftovers();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    left = leftovers();
  }
  EXPECT_TRUE(left.empty()) << base::Join(left, "\n");
}

// Where the daemon refuses the driver tried first, the engine starts on vfs in its folder wiped
// clean (the refused daemon leaves its data root mounted), says so, and works as on any driver:
// containers run and the pinned references resolve. The daemon refuses btrfs on any other file
// system, which stands in for a kernel that does not take overlay2.
TEST(DockerFallback, EngineFallsBackToVfsWhereTheDaemonRefusesTheDriver) {
  struct statfs st {};
  ASSERT_EQ(::statfs(fs::temp_directory_path().c_str(), &st), 0);
  const std::string refused = st.f_type == BTRFS_SUPER_MAGIC ? "zfs" : "btrfs";
  Watched watched;
  ASSERT_GE(watched.pid(), 0);
  auto started = startWatched(watched, {"ZARNU_TEST_STORAGE_DRIVER=" + refused});
  if (!started && !InCI()) GTEST_SKIP() << "no private engine here: " << started.error().message();
  ASSERT_TRUE(started) << started.error().message();
  const auto& [out, state] = *started;
  EXPECT_TRUE(base::Contains(out, "note: the test Docker Engine runs on vfs: " + refused +
                                      " did not work here: failed to start daemon: "))
      << out;
  EXPECT_TRUE(base::Contains(ReadTestFile(state), "DRIVER=vfs\n"));
  DockerEngine e{"unix://" + (state.parent_path() / "docker.sock").string(), state.parent_path(),
                 "vfs"};
  EXPECT_EQ(trimmed(docker(e, {"info", "--format", "{{.Driver}}"})), "vfs");
  EXPECT_FALSE(fs::exists(e.dir / "root" / refused));
  EXPECT_EQ(docker(e, {"run", "--rm", kBusyboxImage, "echo", "on vfs"}), "on vfs\n");
  auto table = ReadImageTable(ImageTablePath(), "/nonexistent");
  ASSERT_TRUE(table) << table.error().message();
  int resolved = 0;
  for (const auto& a : table->aliases) {
    auto want = RunDocker(e, {"image", "inspect", "--format", "{{.Id}}", a.image});
    if (!want) continue;  // an image skipped for a missing peer
    EXPECT_EQ(trimmed(docker(e, {"image", "inspect", "--format", "{{.Id}}", a.reference})),
              trimmed(*want))
        << a.reference;
    ++resolved;
  }
  EXPECT_GT(resolved, 0);

  auto stopped = base::Run(base::Context::Background(),
                           base::Command{{ZARNU_DOCKER_FIXTURE_PROGRAM, "stop", state.string()}});
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(fs::exists(e.dir));
  EXPECT_FALSE(base::Contains(ReadTestFile("/proc/self/mountinfo"), e.dir.string()));
}

TEST(ImageTable, ReadsImagesChangesAndAliases) {
  TempDir dir;
  WriteTestFile(dir / "t.txt",
                "# comment\n"
                "image zarnu-test/a:1 busybox /usr/bin/caddy peers/sqld=/bin/sqld\n"
                "  change CMD [\"/bin/sqld\", \"--x\"]\n"
                "\n"
                "image zarnu-test/b:1 bare\n"
                "alias docker.io/library/caddy:2@sha256:" +
                    std::string(64, 'a') + " zarnu-test/b:1\n");
  auto t = ReadImageTable(dir / "t.txt", "/peers");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->images.size(), 2u);
  EXPECT_EQ(t->images[0].name, "zarnu-test/a:1");
  EXPECT_TRUE(t->images[0].busybox);
  ASSERT_EQ(t->images[0].programs.size(), 2u);
  EXPECT_EQ(t->images[0].programs[0].host, "/usr/bin/caddy");
  EXPECT_EQ(t->images[0].programs[0].path, "");
  EXPECT_EQ(t->images[0].programs[1].host, "/peers/sqld");
  EXPECT_EQ(t->images[0].programs[1].path, "/bin/sqld");
  EXPECT_EQ(t->images[0].changes, std::vector<std::string>{"CMD [\"/bin/sqld\", \"--x\"]"});
  EXPECT_FALSE(t->images[1].busybox);
  ASSERT_EQ(t->aliases.size(), 1u);
  EXPECT_EQ(t->aliases[0].image, "zarnu-test/b:1");
}

TEST(ImageTable, NamesTheFaultyLine) {
  const std::string digest = "@sha256:" + std::string(64, 'b');
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"change first", "change CMD x\n", "t.txt:1: a change belongs to an image line above it"},
      {"unknown root", "image a:1 alpine\n",
       "t.txt:1: the root is busybox or bare, not \"alpine\""},
      {"relative program", "image a:1 busybox bin/x\n",
       "t.txt:1: \"bin/x\": paths are absolute (or peers/NAME)"},
      {"no digest", "image a:1 bare\nalias caddy:2 a:1\n",
       "t.txt:2: \"caddy:2\" carries no digest"},
      {"short digest", "image a:1 bare\nalias caddy@sha256:abc a:1\n",
       "t.txt:2: \"caddy@sha256:abc\": the digest is not sha256:<64 hex digits>"},
      {"unknown image", "alias caddy" + digest + " a:1\n", "t.txt:1: no image \"a:1\" above"},
      {"unknown word", "\n\nimages a:1 bare\n", "t.txt:3: unknown word \"images\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTestFile(dir / "t.txt", c.text);
    auto t = ReadImageTable(dir / "t.txt", "/peers");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zarnu::testutil
