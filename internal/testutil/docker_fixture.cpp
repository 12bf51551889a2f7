// The test side of the test Docker Engine (see docker_fixture.h): finding the engine of a test
// program (leased from the pool, or a private one), running the client against it and wiping it
// between tests; and the state files and small helpers that the fixture program shares
// (docker_internal.h).
#include "internal/testutil/docker_fixture.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/testutil/docker_internal.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace fs = std::filesystem;
using base::Errorf;
using base::Ok;
using base::Result;
using namespace std::chrono_literals;

namespace docker_internal {

std::string commandLine(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// On a failed exit the error reads "command line: error: output", with the program's own trimmed
// output at the end, so a failing docker call shows its reason in the test's message.
Result<std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& in, base::Duration timeout) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(timeout);
  base::Command c;
  c.argv = argv;
  c.env = env;
  c.stdin_data = in;
  auto r = base::Run(ctx, c);
  cancel();
  if (!r) {
    std::string out;
    if (auto* ee = r.error().Find<base::ExitError>())
      out = std::string(base::TrimSpace(ee->output));
    return Errorf("{}: {}{}", commandLine(argv), r.error(), out.empty() ? "" : ": " + out);
  }
  return r;
}

// Trims each line and drops blank ones: "a\n\n b \n" gives {"a", "b"}, and output of white space
// alone gives an empty list, which ResetDocker takes to mean that nothing is left.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto& l : base::Split(s, "\n")) {
    auto t = base::TrimSpace(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The kernel separates the arguments with NUL bytes; as spaces they can be searched and printed as
// one string. A process that has gone gives "", which contains no engine's folder, so callers that
// look for one leave that pid alone.
std::string cmdline(pid_t pid) {
  auto c = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!c) return "";
  std::string s = *c;
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

namespace {

// ---- HTTP/1.0 over a socket, enough to see whether the engine answers

// The whole answer to "GET path" on a connected socket, or nothing.
std::optional<std::string> httpGet(int fd, const std::string& path) {
  // The limit of 2 seconds holds for each send and receive, not for the whole exchange; it keeps a
  // daemon that accepts the connection but stays silent from blocking the caller.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Without MSG_NOSIGNAL a daemon that closes the connection early would end the whole test
  // program with SIGPIPE; this way send fails and the ping just counts as unanswered.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the engine closed the connection, the normal end of the answer; a negative
    // count is an error or the time-out. Either way what has arrived is returned, and answers200
    // judges it.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 1 << 20) break;
  }
  return out;
}

// In "HTTP/1.0 200 OK" the version takes bytes 0 to 7 and " 200 " bytes 8 to 12, hence the need
// for more than 12 bytes. The minor version is left open, as a server may answer a 1.0 request
// with HTTP/1.1.
bool answers200(const std::optional<std::string>& resp) {
  return resp && resp->rfind("HTTP/1.", 0) == 0 && resp->size() > 12 &&
         resp->compare(8, 5, " 200 ") == 0;
}

}  // namespace

// Every failure, from a missing socket to a status other than 200, is just false: startDockerd
// polls this while the daemon comes up, when such failures are expected.
bool pingEngine(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = answers200(httpGet(fd, "/_ping"));
  }
  ::close(fd);
  return ok;
}

// Uses a socket name as a lock: bind fails while another socket holds the name, and the kernel
// frees it when the last descriptor is closed, even after a crash, with no file to clean up. The
// caller owns the descriptor and holds the lock as long as it stays open. -1 means taken or any
// other failure.
int bindAbstract(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading NUL puts the name in Linux's abstract namespace. Such a name is not terminated but
  // measured by the address length, so len counts exactly the bytes used; with sizeof addr the
  // zero bytes behind it would become part of the name.
  std::string path = std::string(1, '\0') + name;
  path.resize(std::min(path.size(), sizeof addr.sun_path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<fs::path> makeTempDir(const fs::path& parent, const std::string& prefix) {
  // mkdtemp replaces the six X in place, so tmpl then holds the path of the new folder.
  // isEngineDir counts on exactly six characters after the prefix.
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("mkdtemp", tmpl, errno);
  return fs::path(tmpl);
}

Result<fs::path> systemTempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return Errorf("finding the temporary folder: {}", ec.message());
  return p;
}

// Writes one KEY=value line per field, in the form readState parses. Without a folder only the
// error is written. Slot 0 is a real slot, so a negative number marks "none" there, while a reaper
// needs a pid above 0.
std::string formatState(const EngineState& s) {
  std::string out;
  if (!s.dir.empty()) {
    out += "DOCKER_HOST=" + s.host + "\n";
    out += "DIR=" + s.dir.string() + "\n";
    out += fmt::format("PID={}\n", s.pid);
    if (s.reaper > 0) out += fmt::format("REAPER={}\n", s.reaper);
    if (s.slot >= 0) out += fmt::format("SLOT={}\n", s.slot);
    if (!s.run.empty()) out += "RUN=" + s.run.string() + "\n";
    if (!s.driver.empty()) out += "DRIVER=" + s.driver + "\n";
  }
  // The error comes last and runs to the end of the file: it may hold dockerd's log.
  if (!s.error.empty()) out += "ERROR=" + s.error + "\n";
  return out;
}

// Skips unknown keys and lines without "=". A value starts after the first "=" and may hold more
// of them; a number that does not parse becomes 0.
Result<EngineState> readState(const fs::path& path) {
  auto data = base::ReadFile(path);
  if (!data) return Errorf("reading the test Docker Engine's state: {}", data.error());
  EngineState s;
  std::string_view rest = *data;
  while (!rest.empty()) {
    // Must be tested before the line is split off: the error takes all the remaining text, so a
    // line such as "PID=5" in a quoted log is not read as a field.
    if (rest.rfind("ERROR=", 0) == 0) {
      s.error = std::string(base::TrimSpace(rest.substr(6)));
      break;
    }
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "DOCKER_HOST") s.host = value;
    if (key == "DIR") s.dir = std::string(value);
    if (key == "PID") s.pid = std::atoi(std::string(value).c_str());
    if (key == "REAPER") s.reaper = std::atoi(std::string(value).c_str());
    if (key == "SLOT") s.slot = std::atoi(std::string(value).c_str());
    if (key == "RUN") s.run = std::string(value);
    if (key == "DRIVER") s.driver = value;
  }
  // A state that holds an error is still a successful read, even without folder or host; callers
  // have to look at error before they use the engine.
  if (s.error.empty() && (s.dir.empty() || s.host.empty())) {
    return Errorf("{} holds no test Docker Engine", path);
  }
  return s;
}

fs::path poolMember(const fs::path& state, int i) {
  return state.string() + "." + std::to_string(i);
}

}  // namespace docker_internal

namespace {

using namespace docker_internal;

// Takes one engine of the pool of state for the rest of this process: the one CTest gave the test
// (RESOURCE_GROUPS engines:1), or else the first that no other test holds, waiting for one.
Result<DockerEngine> leaseEngine(const fs::path& state, int n) {
  // Starting at the pid spreads programs that run at once over the pool. With n = 4 and pid 1002
  // the start is 2 and the engines are tried in the order 2, 3, 0, 1. n must be above 0, which
  // findEngine checks.
  int first = static_cast<int>(::getpid()) % n;
  if (const char* given = std::getenv("CTEST_RESOURCE_GROUP_0_ENGINES")) {
    std::string_view g = given;
    // CTest writes the value as "id:2,slots:1"; atoi stops at the comma and gives 2. This only
    // sets where the search starts: if that engine is held, the others are tried too.
    if (g.rfind("id:", 0) == 0) first = std::atoi(std::string(g.substr(3)).c_str()) % n;
  }
  auto deadline = std::chrono::steady_clock::now() + 15min;
  for (;;) {
    for (int k = 0; k < n; ++k) {
      auto s = readState(poolMember(state, (first + k) % n));
      if (!s) return s.error();
      // One engine that failed to start ends the search with its error; the rest of the pool is
      // not tried.
      if (!s->error.empty()) return Errorf("the test Docker Engine did not start: {}", s->error);
      // Held until this process ends.
      int lease = bindAbstract("zarnu-test-lease-" + s->dir.string());
      if (lease < 0) continue;
      DockerEngine e{s->host, s->dir, s->driver};
      if (!pingEngine(e.Socket())) {
        return Errorf("the test Docker Engine at {} does not answer", e.host);
      }
      return e;
    }
    // Checked only after a full round, so each engine is tried at least once before giving up.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("no test Docker Engine of {} came free", state);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Starts an engine of this program's own with the fixture program (its /run the folder run, when
// given); returns its state file and state.
Result<std::pair<fs::path, EngineState>> startPrivate(const std::optional<fs::path>& runDir) {
  std::vector<std::string> argv = {ZARNU_DOCKER_FIXTURE_PROGRAM, "start", "--private", "--watch",
                                   std::to_string(::getpid())};
  if (runDir) {
    argv.push_back("--run");
    argv.push_back(runDir->string());
  }
  auto out = run(argv, {}, "", 10min);
  if (!out) return Errorf("starting a private test Docker Engine: {}", out.error());
  // Other output of the fixture program is passed over; the first line with the key counts, and
  // the path begins after its 19 characters.
  for (const auto& line : lines(*out)) {
    if (line.rfind("ZARNU_DOCKER_STATE=", 0) != 0) continue;
    fs::path state = line.substr(19);
    auto s = readState(state);
    if (!s) return s.error();
    return std::pair{state, *s};
  }
  return Errorf("the fixture program named no engine: {}", *out);
}

Result<DockerEngine> findEngine() {
  const char* statePath = std::getenv("ZARNU_DOCKER_STATE");
  std::error_code ec;
  if (statePath != nullptr && *statePath != '\0' && fs::exists(statePath, ec)) {
    auto data = base::ReadFile(statePath);
    // A pool file begins with its size: "POOL=3" gives n = 3, and the engines' own states are in
    // the files poolMember names, ending in .0, .1 and .2.
    if (data && data->rfind("POOL=", 0) == 0) {
      int n = std::atoi(data->c_str() + 5);
      if (n > 0) return leaseEngine(statePath, n);
    }
    // Without a pool the file can only explain a failure: its recorded error is passed on, and a
    // file that names a single engine is refused.
    auto s = readState(statePath);
    if (!s) return s.error();
    if (!s->error.empty()) return Errorf("the test Docker Engine did not start: {}", s->error);
    return Errorf("{} names no test Docker Engine", statePath);
  }
  // Outside CTest: an engine of this program's own, which goes away when the program ends.
  std::fprintf(stderr, "note: starting a private Docker Engine for this test program\n");
  auto started = startPrivate(std::nullopt);
  if (!started) return started.error();
  return DockerEngine{started->second.host, started->second.dir, started->second.driver};
}

}  // namespace

// The client's configuration folder lies in the engine's folder, and the empty values count as
// unset for the docker client, so a developer's own context, credentials or TLS settings cannot
// steer a test to another engine.
std::vector<std::string> DockerEngine::Env() const {
  return {"DOCKER_HOST=" + host, "DOCKER_CONFIG=" + (dir / "client").string(),
          "DOCKER_CONTEXT=", "DOCKER_TLS_VERIFY=", "DOCKER_CERT_PATH="};
}

// The outcome is kept for the whole process, failures included, so a long wait for the pool
// happens once and not in each test. The lock is held during the search: threads that call at the
// same time wait and share one engine instead of leasing two.
Result<DockerEngine> Docker() {
  static std::mutex mu;
  static std::optional<Result<DockerEngine>> engine;
  std::lock_guard<std::mutex> lock(mu);
  if (!engine) engine.emplace(findEngine());
  return *engine;
}

Result<std::unique_ptr<PrivateEngine>> PrivateEngine::Start(Options options) {
  auto started = startPrivate(options.run);
  if (!started) return started.error();
  std::unique_ptr<PrivateEngine> e(new PrivateEngine());
  e->state_ = started->first;
  e->engine_ = DockerEngine{started->second.host, started->second.dir, started->second.driver};
  return e;
}

// The object owns its engine, so copies of the DockerEngine it handed out stop working here. A
// failure to stop is dropped, as a destructor cannot report it.
PrivateEngine::~PrivateEngine() {
  (void)run({ZARNU_DOCKER_FIXTURE_PROGRAM, "stop", state_.string()});
}

Result<void> PrivateEngine::Halt() {
  auto r = run({ZARNU_DOCKER_FIXTURE_PROGRAM, "halt", state_.string()});
  if (!r) return r.error();
  return Ok();
}

Result<void> PrivateEngine::Resume() {
  auto r = run({ZARNU_DOCKER_FIXTURE_PROGRAM, "resume", state_.string()});
  if (!r) return r.error();
  return Ok();
}

// With CI=true a missing engine fails the test, so that a broken setup does not pass as a row of
// skips. The engine is wiped before each test rather than after it, so what a crashed test or
// program left behind does not reach the next one.
void DockerTest::SetUp() {
  auto e = Docker();
  if (!e) {
    if (InCI()) FAIL() << "this test needs the Docker Engine: " << e.error().message();
    GTEST_SKIP() << "no Docker Engine for this test: " << e.error().message();
  }
  engine_ = *e;
  auto r = ResetDocker(engine_);
  ASSERT_TRUE(r) << r.error().message();
}

Result<std::string> RunDocker(const DockerEngine& engine, const std::vector<std::string>& args,
                              const std::string& stdin_data) {
  std::vector<std::string> argv = {kDockerCLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, engine.Env(), stdin_data);
}

Result<void> ResetDocker(const DockerEngine& engine) {
  struct Kind {
    std::vector<std::string> list, remove;
  };
  // The order matters: docker refuses to remove a network or a volume that a container still uses,
  // so containers go first, running ones included (-f), with their anonymous volumes (-v).
  // type=custom leaves out the predefined networks, which cannot be removed. Images stay.
  const Kind kinds[] = {
      {{"ps", "-aq"}, {"rm", "-f", "-v"}},
      {{"network", "ls", "-q", "--filter", "type=custom"}, {"network", "rm"}},
      {{"volume", "ls", "-q"}, {"volume", "rm", "-f"}},
  };
  for (const auto& k : kinds) {
    auto ids = RunDocker(engine, k.list);
    if (!ids) return Errorf("resetting the test Docker Engine: {}", ids.error());
    auto list = lines(*ids);
    // The remove commands fail when they are given no names, so an empty kind is skipped. With
    // "a1" and "b2" listed, the call becomes "rm -f -v a1 b2".
    if (list.empty()) continue;
    std::vector<std::string> args = k.remove;
    args.insert(args.end(), list.begin(), list.end());
    auto r = RunDocker(engine, args);
    if (!r) return Errorf("resetting the test Docker Engine: {}", r.error());
    // Listed again because the next test relies on an empty engine: whatever is still there, or
    // appeared meanwhile, is reported by name.
    auto after = RunDocker(engine, k.list);
    if (!after) return Errorf("resetting the test Docker Engine: {}", after.error());
    if (!lines(*after).empty()) {
      return Errorf("resetting the test Docker Engine: {} still lists {}", commandLine(k.list),
                    base::Join(lines(*after), " "));
    }
  }
  return Ok();
}

Result<void> ResetDocker() {
  auto e = Docker();
  if (!e) return e.error();
  return ResetDocker(*e);
}

}  // namespace zarnu::testutil
