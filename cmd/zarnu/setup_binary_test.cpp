// setup as the built binary, for the runs that end before Docker is touched: its help, the
// refusals of its folder and flags, the needs, the cancelled confirmation, another install, and
// an engine that does not answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/zarnu/export_testing.h"
#include "cmd/zarnu/shared/error_block.h"
#include "internal/base/text.h"
#include "internal/docker/docker.h"
#include "internal/docker/fake_system_testing.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::Pty;
using testutil::StripEscapes;
using testutil::ZarnuRun;
using Strings = std::vector<std::string>;

// The message as the error block shows it.
std::string shown(const std::string& message) { return sentenceStart(message) + "."; }

class SetupBinary : public ::testing::Test {
 protected:
  // Every run: no Docker Engine to reach and no program to find, so that a run that got past
  // the checks could never install Docker on this machine.
  static Strings env() {
    return {"DOCKER_HOST=unix:///nonexistent/docker.sock", "PATH=/nonexistent", "TERM=xterm"};
  }
  ZarnuRun run(Strings args) {
    return testutil::RunZarnu({.args = std::move(args), .env = env(), .installDir = marker_});
  }
  // setup into the test's folder, which does not exist yet.
  Strings setup(Strings more) const {
    Strings args = {"setup", "--dir", dir_.native()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  testutil::TempDir tmp_;
  fs::path dir_ = tmp_ / "zarnu";
  std::optional<fs::path> marker_;
};

TEST_F(SetupBinary, HelpListsTheFlags) {
  if (!testutil::NeedRoot()) return;
  ZarnuRun r = run({"setup", "--help"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, testutil::ReadTestFile("testdata/setup_help.txt"));
  EXPECT_EQ(r.err, "");
}

TEST_F(SetupBinary, RefusalsBeforeAnythingIsWritten) {
  if (!testutil::NeedRoot()) return;
  testutil::WriteTestFile(tmp_ / "hidden" / ".keep", "mine\n");
  const std::string needs = "setup needs --owner-email you@example.com";
  struct Case {
    std::string name;
    Strings args;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a relative --dir",
       {"setup", "--dir", "opt/x", "--yes"},
       "--dir opt/x is not an absolute path"},
      {"a folder with a hidden file",
       {"setup", "--dir", (tmp_ / "hidden").native() + "/", "--yes"},
       (tmp_ / "hidden").native() + " is not empty; setup installs only into an empty folder"},
      {"an --env without =",
       setup({"--env", "A=1", "--env", "NOPE", "--owner-email", "o@example.com", "--yes"}),
       "\"NOPE\" is not KEY=VALUE"},
      {"no owner with --yes", setup({"--yes"}), needs},
      {"no owner without a terminal", setup({}), needs},
      {"a version typo", setup({"--owner-email", "o@example.com", "--version", "1.4", "--yes"}),
       "setup needs --version X.Y.Z (a release version such as 1.4.0)"},
      {"every need at once",
       setup({"--owner-email", "Owner <o@example.com>", "--database-url", "libsql://app.turso.io",
              "--env", "MASTRA_DATABASE_URL=https://memory.example", "--domain", "https://x",
              "--with", "worker,gateway-ses", "--with", "bogus", "--app-port", "0", "--version",
              "latest", "--yes"}),
       "setup needs --owner-email you@example.com; --database-url, --database-token and --env "
       "MASTRA_DATABASE_URL=\u2026 --env MASTRA_DATABASE_AUTH_TOKEN=\u2026 (both libsql:// or "
       "both http(s)://); --domain mail.example.com; a running install for gateway-ses: add it "
       "after setup with zarnu add gateway-ses; --with takes updater,worker,objstore, not bogus; "
       "--app-port between 1 and 65535; --version X.Y.Z (a release version such as 1.4.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnuRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(testutil::BlockMessage(r.err), shown(c.want));
    EXPECT_EQ(StripEscapes(r.out), "");
    EXPECT_FALSE(fs::exists(dir_));
  }
  EXPECT_EQ(testutil::ReadTestFile(tmp_ / "hidden" / ".keep"), "mine\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "hidden"), fs::directory_iterator()), 1);
}

TEST_F(SetupBinary, NoToTheConfirmationWritesNothing) {
  if (!testutil::NeedRoot()) return;
  Pty pty;
  auto running = testutil::StartZarnu({.args = setup({"--owner-email", "o@example.com"}),
                                       .env = env(),
                                       .terminal = &pty,
                                       .timeout = std::chrono::seconds(60)});
  ZarnuRun r;
  {
    // The questions through their defaults (domain, owner, database, components, export key,
    // Google), then the confirmation, which starts on No.
    testexport::Answers answers(pty, {"\r\r\r\r\r\r", "\r"});
    r = running.get();
  }
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(testutil::BlockMessage(r.err, testutil::BlockAt::End), "Setup cancelled.");
  std::string asked = StripEscapes(r.err);
  for (const std::string& line :
       Strings{"Install Zarnu?", "Install folder: " + dir_.native(), "Owner: o@example.com",
               "Domain: none, 127.0.0.1:3000 only", "Database: sqld on this server",
               "Components: updater"}) {
    EXPECT_NE(asked.find(line), std::string::npos) << line << "\n" << asked;
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SetupBinary, AnotherInstallOnThisServerIsRefusedAtOnce) {
  if (!testutil::NeedRoot()) return;
  const fs::path held = tmp_ / "held";
  testutil::WriteTestFile(held / "zarnu.json", "{\"schemaVersion\":1,\"appPort\":3000}\n");
  testutil::WriteTestFile(held / ".env", "ZARNU_OWNER_EMAIL=owner@example.com\n");
  marker_ = held;
  for (const auto& args : {setup({"--yes"}), setup({})}) {
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun r = run(args);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(testutil::BlockMessage(r.err),
              "This server already holds a Zarnu install (the install in " + held.native() +
                  "); setup makes a new install only where none is: manage that one with zarnu, "
                  "or remove it first.");
    EXPECT_FALSE(fs::exists(dir_));
  }
  EXPECT_EQ(testutil::ReadTestFile(held / "zarnu.json"),
            "{\"schemaVersion\":1,\"appPort\":3000}\n");
  EXPECT_EQ(testutil::ReadTestFile(held / ".env"), "ZARNU_OWNER_EMAIL=owner@example.com\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(held), fs::directory_iterator()), 2);
}

// An engine whose socket takes connections and never answers: setup installs Docker Engine on
// the installer's fake machine (its apt-get, dpkg and systemctl on PATH, its package site on
// loopback, its /etc/apt shown as the run's) and, still unanswered, names how to see why and start
// it. Once the engine answers, setup run again goes past it, to the release, installing nothing.
TEST_F(SetupBinary, AnEngineThatDoesNotAnswerNamesHowToStartIt) {
  if (!testutil::NeedRoot()) return;
  docker::testing::FakeMachine machine;
  // A socket that is listened on and never accepted: the ping waits out its limit.
  const fs::path socket = tmp_ / "docker.sock";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(silent, 8), 0);

  const std::string repository = machine.site().Address() + "/zarnu/suite";
  const Strings env = {"DOCKER_HOST=unix://" + socket.native(), "TERM=xterm",
                       "ZARNU_DOCKER_PACKAGE_BASE_URL=" + machine.PackageBaseURL(),
                       "ZARNU_IMAGE_REPOSITORY=" + repository};
  const fs::path apt = machine.root() / "etc/apt";
  const Strings args = setup({"--owner-email", "o@example.com", "--yes"});
  ZarnuRun r = testutil::RunZarnu({.args = args, .env = env, .aptDir = apt});
  ::close(silent);
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(testutil::BlockMessage(r.err, testutil::BlockAt::End),
            shown(std::string(docker::kNoAnswer)));
  auto call = [](const std::string& line, const char* key, const char* sources) {
    return line + " [DEBIAN_FRONTEND=noninteractive stdin=/dev/null key=" + key +
           " sources=" + sources + "]";
  };
  const Strings installed = {
      call("apt-get update", "no", "no"),
      call("apt-get install -y ca-certificates", "no", "no"),
      call("dpkg --print-architecture", "yes", "no"),
      call("apt-get update", "yes", "yes"),
      call("apt-get install -y docker-ce docker-ce-cli containerd.io", "yes", "yes"),
      call("systemctl enable --now docker", "yes", "yes"),
  };
  EXPECT_EQ(machine.Calls(), installed);
  EXPECT_EQ(testutil::ReadTestFile(apt / "keyrings/docker.asc"),
            docker::testing::FakeMachine::kKey);

  // The engine started: setup again pings it, installs nothing, and goes on to the release
  // (which the site does not list).
  testutil::HTTPFixture engine({.unix_socket = true});
  engine.Handle("GET", "/_ping", [](const auto&) {
    return testutil::HTTPFixture::Response{
        .status = 200, .headers = {{"API-Version", "1.43"}}, .body = "OK"};
  });
  engine.Handle("GET", "/", [](const auto& req) {
    const std::string path = req.path.substr(req.path.find('/', 1));
    return testutil::HTTPFixture::Response::JSON(
        200, path.starts_with("/volumes") ? "{\"Volumes\":[]}" : "[]");
  });
  fs::remove(socket);
  fs::create_symlink(engine.SocketPath(), socket);
  ZarnuRun again = testutil::RunZarnu({.args = args, .env = env, .aptDir = apt});
  EXPECT_EQ(again.exitStatus, 1) << again.out << again.err;
  EXPECT_NE(StripEscapes(again.out).find("Docker Engine answers"), std::string::npos)
      << again.out << again.err;
  EXPECT_TRUE(testutil::BlockMessage(again.err, testutil::BlockAt::End)
                  .starts_with("Listing releases in " + repository))
      << again.err;
  EXPECT_EQ(machine.Calls(), installed);
}

}  // namespace
}  // namespace zarnu::cmd
