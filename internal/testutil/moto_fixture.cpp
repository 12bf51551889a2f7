#include "internal/testutil/moto_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <pugixml.hpp>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace zarnu::testutil {

namespace {

// Whether an HTTP server answers at url: a port the engine publishes takes connections before
// anything listens behind it.
bool answersHTTP(const std::string& url) {
  static const auto client = http::Client::New(http::Options{.timeout = std::chrono::seconds(2)});
  if (!client) return false;
  http::Request req;
  req.method = "GET";
  req.url = url + "/moto-api/";
  return client->Do(Context::Background(), std::move(req)).ok();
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
  const int attempts = options.netns.empty() ? 3 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto r = s->launch(options);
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

Result<void> MotoServer::launch(const MotoOptions& options) {
  auto python = base::LookPath("python3");
  if (!python) return python.error();
  std::vector<std::string> args;
  if (options.netns.empty()) {
    auto port = FreePort();
    if (!port) return port.error();
    port_ = *port;
    reach_ = "127.0.0.1:" + std::to_string(port_);
    args = {*python, "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port_)};
  } else {
    auto nsenter = base::LookPath("nsenter");
    if (!nsenter) return nsenter.error();
    reach_ = options.reach;
    auto colon = reach_.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(reach_.c_str() + colon + 1);
    // nsenter enters a network namespace and execs moto in its place: the pid is moto's.
    args = {*nsenter, "--net=" + options.netns, *python, "-m", "moto.server", "-H", "0.0.0.0", "-p",
            "9000"};
  }
  const auto& dir = dir_->path();
  auto p = PeerProcess::Start({.argv = std::move(args), .log = dir / "moto.log", .dir = dir});
  if (!p) return Errorf("starting moto: {}", p.error());
  process_ = std::move(*p);
  const bool inNamespace = !options.netns.empty();
  return process_.WaitReady(
      "moto", [&] { return inNamespace ? answersHTTP(URL()) : AcceptsOn(port_); },
      std::chrono::seconds(90), std::chrono::milliseconds(50));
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

MotoServer::~MotoServer() = default;

std::string MotoServer::URL() const { return "http://" + reach_; }

std::string MotoServer::Log() const {
  auto log = base::ReadFile(dir_->path() / "moto.log");
  return log ? *log : std::string();
}

HTTPFixture::Response Relay(const std::string& upstream, const HTTPFixture::Request& req,
                            bool keep_host) {
  static const auto client =
      http::Client::New(http::Options{.timeout = std::chrono::seconds(60), .max_redirects = 0});
  http::Request out{.method = req.method, .url = upstream + req.target};
  for (const auto& [k, v] : req.headers) {
    std::string name = base::ToLower(k);
    if ((name == "host" && !keep_host) || name == "content-length" || name == "connection" ||
        name == "transfer-encoding" || name == "accept-encoding") {
      continue;
    }
    out.headers.Add(k, v);
  }
  out.body = req.body;
  auto resp = client->Do(Context::Background(), std::move(out));
  if (!resp) return HTTPFixture::Response::Text(502, resp.error().message());
  HTTPFixture::Response r;
  r.status = resp->status;
  for (const auto& [k, v] : resp->headers.All()) {
    std::string name = base::ToLower(k);
    // The fixture counts the body it sends, but an answer to HEAD tells the object's length.
    if ((name == "content-length" && req.method != "HEAD") || name == "transfer-encoding" ||
        name == "connection" || name == "date" || name == "server") {
      continue;
    }
    r.headers.push_back({k, v});
  }
  r.body = resp->body;
  return r;
}

}  // namespace zarnu::testutil
