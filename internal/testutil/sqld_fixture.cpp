/*
 * Runs an sqld server on loopback ports for a test and makes the key and tokens for its
 * authentication. Start prepares a temporary folder and, if asked, the key file, then tries launch
 * up to three times; launch picks the ports, builds the command line and waits until both
 * listeners accept. Only after that can CreateNamespace and NewDatabase work, since they go
 * through the admin port that launch stored.
 */
#include "internal/testutil/sqld_fixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace zarnu::testutil {

namespace {

// A token with the claims, signed with key.
std::string signToken(EVP_PKEY* key, std::string_view claims) {
  // The signature covers exactly this text, header and claims in base64url joined by a dot, so it
  // must go into the token unchanged.
  std::string signing =
      base::EncodeBase64URL(R"({"alg":"EdDSA","typ":"JWT"})") + "." + base::EncodeBase64URL(claims);
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the text is signed in one call. Its
  // signature is always 64 bytes, the size of sig.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(signing.data()),
                           signing.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return "";
  return signing + "." +
         base::EncodeBase64URL(std::string_view(reinterpret_cast<char*>(sig), sigLen));
}

// A fresh Ed25519 key: its public half as SubjectPublicKeyInfo PEM, and the tokens {"a":"rw"}
// and {"a":"ro"} signed with it.
struct testAuth {
  std::string pem, token, readOnly;
};
Result<testAuth> newAuth() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (pctx == nullptr || EVP_PKEY_keygen_init(pctx) != 1 || EVP_PKEY_keygen(pctx, &key) != 1) {
    EVP_PKEY_CTX_free(pctx);
    return Error("making an Ed25519 key failed");
  }
  EVP_PKEY_CTX_free(pctx);
  testAuth auth;
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    auth.pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  auth.token = signToken(key, R"({"a":"rw"})");
  auth.readOnly = signToken(key, R"({"a":"ro"})");
  EVP_PKEY_free(key);
  // signToken reports failure as an empty string and a failed PEM write leaves pem empty; one
  // check after the key is freed covers all three.
  if (auth.token.empty() || auth.readOnly.empty() || auth.pem.empty()) {
    return Error("signing a test token failed");
  }
  return auth;
}

bool executable(const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; }

}  // namespace

// ZARNU_SQLD settles the matter when set: a path that cannot be executed gives an empty result,
// with no further search. A build folder without the program only leads on to the next place.
std::filesystem::path SqldBinary() {
  if (const char* s = std::getenv("ZARNU_SQLD"); s != nullptr && *s != '\0') {
    return executable(s) ? std::filesystem::path(s) : std::filesystem::path();
  }
  if (const char* b = std::getenv("ZARNU_BUILD_DIR"); b != nullptr && *b != '\0') {
    auto p = std::filesystem::path(b) / "peers" / "sqld";
    if (executable(p)) return p;
  }
  // Run by hand: the test program lives somewhere below the build folder.
  std::error_code ec;
  // For a program at /b/tests/x this tries /b/tests/peers/sqld, then /b/peers/sqld, and stops
  // before the root. If the link cannot be read, the loop does not run.
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (executable(dir / "peers" / "sqld")) return dir / "peers" / "sqld";
  }
  return {};
}

Result<std::unique_ptr<SqldServer>> SqldServer::Start(const std::filesystem::path& binary,
                                                      SqldOptions options) {
  std::unique_ptr<SqldServer> s(new SqldServer());
  s->dir_ = std::make_unique<TempDir>();
  if (options.auth) {
    auto auth = newAuth();
    if (!auth) return auth.error();
    if (auto r = base::WriteFile(s->dir_->path() / "pub.pem", auth->pem, 0600); !r) {
      return r.error();
    }
    s->token_ = auth->token;
    s->read_only_token_ = auth->readOnly;
  }
  // Another program may take a port between the look-up and sqld's bind: try again then.
  std::optional<Error> last;
  // The key and tokens are made once, before the loop, so they fit whichever attempt succeeds. Any
  // failure of launch is tried again, not just a taken port, and the last error is the one
  // returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = s->launch(binary, options);
    if (r) return s;
    last = r.error();
  }
  return *last;
}

Result<void> SqldServer::launch(const std::filesystem::path& binary, const SqldOptions& options) {
  auto port = FreePort();
  if (!port) return port.error();
  auto admin = FreePort();
  if (!admin) return admin.error();
  port_ = *port;
  admin_port_ = *admin;
  const auto& dir = dir_->path();
  std::error_code ec;
  // A failed attempt may have left data behind; each one starts with an empty database folder.
  std::filesystem::remove_all(dir / "data", ec);

  std::vector<std::string> args = {binary.string(),
                                   "--no-welcome",
                                   "-d",
                                   (dir / "data").string(),
                                   "--http-listen-addr",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--admin-listen-addr",
                                   "127.0.0.1:" + std::to_string(admin_port_)};
  // Without a default namespace, a database has to be created through the admin port before it can
  // be used.
  if (!options.single) {
    args.push_back("--enable-namespaces");
    args.push_back("--disable-default-namespace");
  }
  if (options.auth) {
    args.push_back("--auth-jwt-key-file");
    args.push_back((dir / "pub.pem").string());
  }
  if (!options.admin_key.empty()) {
    args.push_back("--admin-auth-key");
    args.push_back(options.admin_key);
  }
  admin_key_ = options.admin_key;
  auto p = PeerProcess::Start({.argv = std::move(args), .log = dir / "sqld.log", .dir = dir});
  if (!p) return Errorf("starting sqld: {}", p.error());
  process_ = std::move(*p);
  // Both ports must accept, because a caller may go straight on to CreateNamespace, which uses the
  // admin one.
  return process_.WaitReady(
      "sqld", [&] { return AcceptsOn(port_) && AcceptsOn(admin_port_); }, std::chrono::seconds(30));
}

SqldServer::~SqldServer() = default;

std::string SqldServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<void> SqldServer::CreateNamespace(const std::string& name) {
  auto client = http::Client::New(http::Options{});
  if (!client) return client.error();
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(admin_port_) + "/v1/namespaces/" +
            http::Escape(name) + "/create";
  req.headers.Set("Content-Type", "application/json");
  if (!admin_key_.empty()) req.headers.Set("Authorization", "basic " + admin_key_);
  req.body = "{}";
  auto resp = client->Do(Context::Background(), std::move(req));
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return Errorf("creating namespace {}: HTTP {}: {}", name, resp->status,
                  base::TrimSpace(resp->body));
  }
  return Ok();
}

Result<std::string> SqldServer::NewDatabase() {
  // Counted up before the request, so a name whose creation failed is not used again. The first
  // call creates "db1" and returns "db1.sqld", a host name with the namespace as its first label.
  std::string name = "db" + std::to_string(++databases_);
  if (auto r = CreateNamespace(name); !r) return r.error();
  return name + ".sqld";
}

// A log that cannot be read gives an empty string, so this can be used freely in failure messages.
std::string SqldServer::Log() const {
  auto log = base::ReadFile(dir_->path() / "sqld.log");
  return log ? *log : std::string();
}

}  // namespace zarnu::testutil
