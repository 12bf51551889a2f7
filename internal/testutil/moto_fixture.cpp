#include "internal/testutil/moto_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

extern char** environ;

namespace zarnu::testutil {

namespace {

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool MotoAvailable() {
  static const bool available = [] {
    base::Command cmd;
    cmd.argv = {"python3", "-c", "import moto.server"};
    return base::Run(Context::Background(), cmd).ok();
  }();
  return available;
}

Result<std::unique_ptr<MotoServer>> MotoServer::Start(MotoOptions options) {
  std::unique_ptr<MotoServer> s(new MotoServer());
  s->dir_ = std::make_unique<TempDir>();
  // Another program may take the port between the look-up and moto's bind: try again then.
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = s->launch();
    if (r) {
      last.reset();
      break;
    }
    last = r.error();
  }
  if (last) return *last;
  if (options.auth) {
    if (auto r = s->enableAuth(); !r) return r.error();
  }
  return s;
}

Result<void> MotoServer::launch() {
  auto port = FreePort();
  if (!port) return port.error();
  port_ = *port;
  auto python = base::LookPath("python3");
  if (!python) return python.error();
  std::vector<std::string> args = {*python,     "-m", "moto.server",        "-H",
                                   "127.0.0.1", "-p", std::to_string(port_)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto& dir = dir_->path();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (dir / "moto.log").string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, python->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::ErrnoError("starting moto", rc);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Errorf("moto ended at start:\n{}", Log());
    }
    if (answers(port_)) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return Errorf("moto did not answer within 90s:\n{}", Log());
}

Result<void> MotoServer::enableAuth() {
  auto client = http::Client::New(http::Options{});
  if (!client) return client.error();
  auto post = [&](std::string path, std::string type, std::string body,
                  std::string auth) -> Result<std::string> {
    http::Request req;
    req.method = "POST";
    req.url = URL() + path;
    req.headers.Set("Content-Type", std::move(type));
    if (!auth.empty()) req.headers.Set("Authorization", std::move(auth));
    req.body = std::move(body);
    auto resp = client->Do(Context::Background(), std::move(req));
    if (!resp) return resp.error();
    if (resp->status != 200) {
      return Errorf("moto answered {} with HTTP {}: {}", path, resp->status,
                    base::TrimSpace(resp->body));
    }
    return std::move(resp->body);
  };
  // From here on moto checks every request but the next three, which make the user.
  if (auto r = post("/moto-api/reset-auth", "text/plain", "3", ""); !r) return r.error();
  // Unchecked, but moto picks the service by the credential scope.
  const std::string scope =
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20260101/us-east-1/iam/aws4_request, "
      "SignedHeaders=host, Signature=00";
  const std::string form = "application/x-www-form-urlencoded; charset=utf-8";
  const std::string user = "zarnu-test";
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
  for (const auto& params : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Action", "CreateUser"}, {"UserName", user}},
           {{"Action", "PutUserPolicy"},
            {"UserName", user},
            {"PolicyName", "everything"},
            {"PolicyDocument", policy}}}) {
    auto all = params;
    all.emplace_back("Version", "2010-05-08");
    if (auto r = post("/", form, http::EncodeQuery(all), scope); !r) return r.error();
  }
  auto keys =
      post("/", form,
           http::EncodeQuery(
               {{"Action", "CreateAccessKey"}, {"UserName", user}, {"Version", "2010-05-08"}}),
           scope);
  if (!keys) return keys.error();
  pugi::xml_document doc;
  if (!doc.load_buffer(keys->data(), keys->size())) return Error("CreateAccessKey: not XML");
  auto key = doc.document_element().child("CreateAccessKeyResult").child("AccessKey");
  access_key_ = key.child_value("AccessKeyId");
  secret_key_ = key.child_value("SecretAccessKey");
  if (access_key_.empty() || secret_key_.empty()) return Error("CreateAccessKey gave no keys");
  return Ok();
}

void MotoServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

MotoServer::~MotoServer() { stop(); }

std::string MotoServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MotoServer::Log() const {
  auto log = base::ReadFile(dir_->path() / "moto.log");
  return log ? *log : std::string();
}

}  // namespace zarnu::testutil
