// The site files against the real server: Debian's caddy must accept every file we render,
// and a frozen site served on loopback must answer as the rest of the system expects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/caddy/caddy_testing.h"
#include "internal/http/http.h"
#include "internal/testutil/testutil.h"

// POSIX leaves this declaration to the program. CaddyServer copies the list into the environment
// it builds for its child.
extern char** environ;

namespace zarnu::caddy {
namespace {

namespace fs = std::filesystem;

// The caddy program, or a skip (a failure in CI).
std::optional<std::string> caddyProgram() {
  auto path = base::LookPath("caddy");
  if (path) return *path;
  // In CI a missing caddy is recorded as a failure here, yet nothing is still returned, so the
  // caller's GTEST_SKIP ends the test at once.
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

// Renders each mix of sites and maintenance into a folder of its own and has caddy translate and
// validate the result. No server is started, so no port is needed.
TEST(CaddyAdaptTest, AcceptsEveryRenderedFile) {
  auto caddy = caddyProgram();
  if (!caddy) GTEST_SKIP() << "caddy is not installed";
  testutil::TempDir dir;

  state::State st = stateWith("mail.example.com");
  state::State all = stateWith("mail.example.com", "resend.example.com", true);
  struct Case {
    std::string name;
    state::State st;
    // Set for a frozen site; it decides whether WriteMaintenance or Write renders the file.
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
    // The case name is also the folder name, so two cases of one name would write over each other.
    fs::path install = dir / c.name;
    auto r = c.maintenance ? WriteMaintenance(install, c.st, *c.maintenance) : Write(install, c.st);
    ASSERT_TRUE(r) << r.error().message();
    auto out = base::Run(Context::Background(), {{*caddy, "adapt", "--adapter", "caddyfile",
                                                  "--config", Path(install).string(), "--validate"},
                                                 caddyEnv(dir.path())});
    // A refused file is printed in full beside caddy's error, and the remaining cases still run.
    EXPECT_TRUE(out) << out.error().message() << "\n" << testutil::ReadTestFile(Path(install));
  }
}

// caddy run on one config, in a folder of its own, stopped by its pid.
class CaddyServer {
 public:
  // Starts caddy in the background with its output going to log_. When the start fails, pid_ is -1
  // and WaitAnswering returns false.
  CaddyServer(const std::string& program, const fs::path& dir, const fs::path& config) {
    log_ = dir / "caddy.log";
    std::vector<std::string> args = {program,     "run",      "--adapter",
                                     "caddyfile", "--config", config.string()};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& kv : caddyEnv(dir)) env.push_back(kv);
    // posix_spawn wants arrays of mutable pointers that end in null. They point into args and env,
    // so both must be complete by now: a later push_back could move the strings.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order they are added. The log has to be opened on
    // descriptor 1 before 2 is made a copy of it, or stderr would still go to the test's own
    // output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // posix_spawn does not search PATH, so program has to be a path already. After an error the
    // value of pid_ is unspecified, hence the reset.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  // Asks caddy to stop and then reaps it, however long the shutdown takes, so no process outlives
  // the test. With no child left to stop, it does nothing.
  ~CaddyServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Waits until caddy answers on the port; false (with the log in the failure) when caddy ends
  // or does not answer within 15 seconds.
  bool WaitAnswering(const http::Client& client, int port) {
    if (pid_ <= 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call gives 0 while caddy runs and its pid once it has ended. That also
      // reaps it, so pid_ is cleared to keep the destructor from signalling a number that may
      // belong to another process by then.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "caddy ended:\n" << testutil::ReadTestFile(log_);
        return false;
      }
      http::Request req;
      req.url = fmt::format("http://127.0.0.1:{}/", port);
      // An answer of whatever status will do; the frozen site gives 503 here.
      if (client.Do(Context::Background(), req)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "caddy does not answer on " << port << ":\n" << testutil::ReadTestFile(log_);
    return false;
  }

 private:
  // The running child, or -1 when none was started or it was found to have ended.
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
  // Free when asked; caddy takes it right after.
  auto free = testutil::FreePort();
  ASSERT_TRUE(free) << free.error().message();
  int port = *free;
  std::string site = testutil::ReadTestFile(Path(install));
  const std::string host = "mail.example.com {\n";
  // The replacements below need the exact rendered text. Searching backwards from position 0 can
  // match only at the very start.
  ASSERT_EQ(site.rfind(host, 0), 0u) << site;
  // The doubled brace in the format comes out as one, which opens the site block as the replaced
  // line did.
  site.replace(0, host.size(), fmt::format("http://127.0.0.1:{} {{\n", port));
  const std::string root = "\t\troot * /etc/caddy\n";
  auto rootAt = site.find(root);
  ASSERT_NE(rootAt, std::string::npos) << site;
  site.replace(rootAt, root.size(), fmt::format("\t\troot * {}\n", install / "caddy"));
  // Global options must come first in a Caddyfile. Without "admin off" caddy would also listen on
  // its fixed admin port and could clash with another caddy.
  testutil::WriteTestFile(dir / "serve.Caddyfile",
                          "{\n\tadmin off\n\tauto_https off\n}\n\n" + site);

  http::Options options;
  // WaitAnswering looks at its deadline only between requests, so these limits keep one hanging
  // request from holding it up for long.
  options.connect_timeout = std::chrono::seconds(2);
  options.timeout = std::chrono::seconds(10);
  auto client = http::Client::New(options);
  ASSERT_TRUE(client) << client.error().message();
  // Declared after dir and so destroyed before it: caddy has ended by the time its folder goes.
  CaddyServer server(*caddy, dir.path(), dir / "serve.Caddyfile");
  ASSERT_TRUE(server.WaitAnswering(*client, port));

  const std::string page = testutil::ReadTestFile(PagePath(install));
  const std::string body = R"({"error":"maintenance","since":"2025-03-03T09:05:00Z"})";
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> accept;
    bool page;
  };
  // GET and HEAD get the page when they accept text/html. The JSON body goes to a GET that asks
  // for JSON, to one without an Accept value and to a POST, even though that one accepts HTML.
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
    http::Request req;
    req.method = c.method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, c.target);
    if (c.accept) req.headers.Set("Accept", *c.accept);
    auto a = client->Do(Context::Background(), req);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->headers.Get("Retry-After"), "300");
    EXPECT_EQ(a->headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a->headers.Get("Zarnu-Maintenance"), "2025-03-03T09:05:00Z");
    EXPECT_EQ(a->headers.Get("Zarnu-Version"), "1.4.0");
    if (c.page) {
      EXPECT_EQ(a->headers.Get("Content-Type"), "text/html; charset=utf-8");
      // HEAD gets the same headers as GET, but no body.
      EXPECT_EQ(a->body, c.method == "HEAD" ? "" : page);
    } else {
      EXPECT_EQ(a->headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(a->body, body);
    }
  }
}

}  // namespace
}  // namespace zarnu::caddy
