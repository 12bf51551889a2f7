// The site files against the real server: Debian's caddy must accept every file we render,
// and a frozen site served on loopback must answer as the rest of the system expects.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/caddy/fixtures_test.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace zarnu::caddy {
namespace {

namespace fs = std::filesystem;

// The caddy program, or a skip (a failure in CI).
std::optional<std::string> caddyProgram() {
  auto path = base::LookPath("caddy");
  if (path) return *path;
  if (testutil::InCI()) {
    ADD_FAILURE() << "caddy is needed: apt-get install caddy";
  }
  return std::nullopt;
}

// Caddy keeps its data under HOME; every run gets the test's own folder.
std::vector<std::string> caddyEnv(const fs::path& home) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string()};
}

TEST(CaddyAdaptTest, AcceptsEveryRenderedFile) {
  auto caddy = caddyProgram();
  if (!caddy) GTEST_SKIP() << "caddy is not installed";
  testutil::TempDir dir;

  state::State st = stateWith("mail.example.com");
  state::State all = stateWith("mail.example.com", "resend.example.com", true);
  struct Case {
    std::string name;
    state::State st;
    std::optional<MaintenanceInfo> maintenance;
  };
  std::vector<Case> cases = {
      {"domain", st, std::nullopt},
      {"all sites", all, std::nullopt},
      {"domain frozen", st, MaintenanceInfo{at("2025-03-03T09:05:00Z"), "1.4.0"}},
      {"all sites frozen", all, MaintenanceInfo{at("2025-03-03T09:05:00Z"), "1.4.0"}},
      {"frozen without a version", all, MaintenanceInfo{at("2025-03-03T09:05:00Z"), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path install = dir / c.name;
    auto r = c.maintenance ? WriteMaintenance(install, c.st, *c.maintenance) : Write(install, c.st);
    ASSERT_TRUE(r) << r.error().message();
    auto out = base::Run(Context::Background(), {{*caddy, "adapt", "--adapter", "caddyfile",
                                                  "--config", Path(install).string(), "--validate"},
                                                 caddyEnv(dir.path())});
    EXPECT_TRUE(out) << out.error().message() << "\n" << testutil::ReadTestFile(Path(install));
  }
}

// A free port on 127.0.0.1 (free when asked; caddy takes it right after).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.0 exchange over a plain socket: the server sends the whole body and closes.
std::optional<Answer> exchange(int port, const std::string& method, const std::string& target,
                               const std::optional<std::string>& accept) {
  int fd = connectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (accept) req += "Accept: " + *accept + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  ::close(fd);

  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Answer a;
  a.body = raw.substr(end + 4);
  auto lines = base::Split(raw.substr(0, end), "\r\n");
  auto status = base::Split(lines[0], " ");
  if (status.size() < 2) return std::nullopt;
  a.status = std::stoi(status[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    a.headers[base::ToLower(lines[i].substr(0, colon))] =
        std::string(base::TrimSpace(lines[i].substr(colon + 1)));
  }
  return a;
}

// caddy run on one config, in a folder of its own, stopped by its pid.
class CaddyServer {
 public:
  CaddyServer(const std::string& program, const fs::path& dir, const fs::path& config) {
    log_ = dir / "caddy.log";
    std::vector<std::string> args = {program,     "run",      "--adapter",
                                     "caddyfile", "--config", config.string()};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& kv : caddyEnv(dir)) env.push_back(kv);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~CaddyServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Waits until the port takes connections; false (with the log in the failure) when caddy
  // ends or does not listen within 15 seconds.
  bool WaitListening(int port) {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "caddy ended:\n" << testutil::ReadTestFile(log_);
        return false;
      }
      int fd = connectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "caddy does not listen on " << port << ":\n" << testutil::ReadTestFile(log_);
    return false;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

TEST(CaddyServeTest, FrozenSiteAnswers503) {
  auto caddy = caddyProgram();
  if (!caddy) GTEST_SKIP() << "caddy is not installed";
  testutil::TempDir dir;
  fs::path install = dir / "install";
  ASSERT_TRUE(WriteMaintenance(install, stateWith("mail.example.com"),
                               {at("2025-03-03T09:05:00Z"), "1.4.0"}));

  // Serve the app's site on loopback over plain HTTP, the page from where it lies here rather
  // than where the container mounts it.
  int port = freePort();
  ASSERT_NE(port, 0);
  std::string site = testutil::ReadTestFile(Path(install));
  const std::string host = "mail.example.com {\n";
  ASSERT_EQ(site.rfind(host, 0), 0u) << site;
  site.replace(0, host.size(), fmt::format("http://127.0.0.1:{} {{\n", port));
  const std::string root = "\t\troot * /etc/caddy\n";
  auto rootAt = site.find(root);
  ASSERT_NE(rootAt, std::string::npos) << site;
  site.replace(rootAt, root.size(), fmt::format("\t\troot * {}\n", install / "caddy"));
  testutil::WriteTestFile(dir / "serve.Caddyfile",
                          "{\n\tadmin off\n\tauto_https off\n}\n\n" + site);

  CaddyServer server(*caddy, dir.path(), dir / "serve.Caddyfile");
  ASSERT_TRUE(server.WaitListening(port));

  const std::string page = testutil::ReadTestFile(PagePath(install));
  const std::string body = R"({"error":"maintenance","since":"2025-03-03T09:05:00Z"})";
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> accept;
    bool page;
  };
  std::vector<Case> cases = {
      {"GET", "/", "text/html", true},
      {"GET", "/inbox?x=1", "text/html,application/xhtml+xml,*/*;q=0.8", true},
      {"HEAD", "/", "text/html", true},
      {"GET", "/", "application/json", false},
      {"GET", "/api/readyz", std::nullopt, false},
      {"POST", "/api/send", "text/html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Accept: " + c.accept.value_or("(none)"));
    auto a = exchange(port, c.method, c.target, c.accept);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->headers["retry-after"], "300");
    EXPECT_EQ(a->headers["cache-control"], "no-store");
    EXPECT_EQ(a->headers["zarnu-maintenance"], "2025-03-03T09:05:00Z");
    EXPECT_EQ(a->headers["zarnu-version"], "1.4.0");
    if (c.page) {
      EXPECT_EQ(a->headers["content-type"], "text/html; charset=utf-8");
      EXPECT_EQ(a->body, c.method == "HEAD" ? "" : page);
    } else {
      EXPECT_EQ(a->headers["content-type"], "application/json");
      EXPECT_EQ(a->body, body);
    }
  }
}

}  // namespace
}  // namespace zarnu::caddy
