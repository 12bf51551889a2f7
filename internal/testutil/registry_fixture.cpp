/*
 * Runs a docker-registry on a loopback port, optionally with a token service that signs the tokens
 * the registry accepts. Start makes a key and certificate, sets up the token handler and launches
 * the registry with a configuration naming both; Tag then fills it over HTTP. Token requests are
 * answered by answerTokenRequest, which records them and can be held back by a test. The hold
 * flag, the count of held requests and the records are shared with the test's thread under mu_.
 */
#include "internal/testutil/registry_fixture.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace zarnu::testutil {

namespace {

using Json = nlohmann::json;
// Must be the same in the registry's configuration and in each token's "iss" claim, or the
// registry refuses the token.
constexpr const char* kIssuer = "zarnu-test-issuer";

// These deleters free the OpenSSL objects on every return path, the early error returns included.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies the bytes, since the memory belongs to the BIO and goes with it.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A P-256 key (PKCS#8 PEM) with a self-signed certificate for it (DER), valid for a day.
Result<std::pair<std::string, std::string>> newSigner() {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return Error("making a signing key failed");
  // X.509 counts versions from 0, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts an hour back, so a clock running slightly behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kIssuer), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs. The name is copied,
  // so its entry has to be added first.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error("signing failed");
  // A null pointer makes i2d_X509 allocate the buffer, which is then ours to free with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return Error("encoding the certificate failed");
  std::string certDer(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and signES256 can read it without a
  // passphrase.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("encoding the key failed");
  }
  return std::make_pair(bioText(bio.get()), certDer);
}

std::string certPEM(const std::string& der) {
  // d2i_X509 moves the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!cert || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return "";
  return bioText(bio.get());
}

// An ES256 signature of data: r and s, 32 bytes each.
Result<std::string> signES256(const std::string& keyPEM, const std::string& data) {
  Bio bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("reading the signing key failed");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  // The first EVP_DigestSign only asks for the largest possible size. The second signs and sets n
  // to the real length, which may be smaller, so the parsing below uses n and not der.size().
  bool ok = md != nullptr &&
            EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  std::string der(n, '\0');
  ok = ok && EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &n,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return Error("signing a token failed");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (sig == nullptr) return Error("reading the signature failed");
  // OpenSSL gives r and s as DER integers of varying length, while ES256 in a JWT wants exactly 32
  // bytes each. BN_bn2binpad fills up with zeros on the left: a 31-byte r gets one leading zero
  // byte.
  unsigned char raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

// A query's value of name (form-decoded), or empty.
std::string queryValue(const std::string& query, std::string_view name) {
  // The first pair with the name wins. "scope=repository%3Aapp%3Apull" gives
  // "repository:app:pull"; a name without '=' gives an empty value, the same as a missing one.
  for (const auto& pair : base::Split(query, "&")) {
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string raw = eq == std::string::npos ? "" : pair.substr(eq + 1), out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<RegistryServer>> RegistryServer::Start(RegistryOptions options) {
  if (::access(kProgram, X_OK) != 0) {
    return Errorf("{} is missing: apt-get install docker-registry", kProgram);
  }
  std::unique_ptr<RegistryServer> r(new RegistryServer());
  r->options_ = std::move(options);
  r->dir_ = std::make_unique<TempDir>();
  auto signer = newSigner();
  if (!signer) return signer.error();
  r->key_pem_ = signer->first;
  r->cert_der_ = signer->second;
  if (r->options_.token) {
    // Set up before launch, because the configuration needs its URL as the realm.
    r->token_server_ = std::make_unique<HTTPFixture>();
    // The handler keeps a plain pointer. It stays good when the unique_ptr is returned, since the
    // object itself does not move.
    RegistryServer* self = r.get();
    r->token_server_->Handle("GET", "/token", [self](const HTTPFixture::Request& req) {
      return self->answerTokenRequest(req);
    });
    // Written before launch, as the registry's configuration names this file as its root
    // certificates.
    auto w = base::WriteFile(r->dir_->path() / "bundle.pem", certPEM(r->cert_der_), 0600);
    if (!w) return w.error();
  }
  // Another program may take the port between the look-up and the registry's bind: try again.
  std::optional<Error> last;
  // Each try picks a new port and writes the configuration again; the last error is returned when
  // all three fail.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto l = r->launch();
    if (l) return r;
    last = l.error();
  }
  return *last;
}

Result<void> RegistryServer::launch() {
  auto port = FreePort();
  if (!port) return port.error();
  address_ = fmt::format("127.0.0.1:{}", *port);
  const auto& dir = dir_->path();
  std::random_device rd;
  // The secret is four random 32-bit numbers in hex, 32 digits, new at each launch.
  std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
      "http:\n  addr: {}\n  secret: {:08x}{:08x}{:08x}{:08x}\n",
      (dir / "data").string(), address_, rd(), rd(), rd(), rd());
  // Without this section the registry asks for no token.
  if (options_.token) {
    config += fmt::format(
        "auth:\n  token:\n    realm: {}\n    service: {}\n    issuer: {}\n"
        "    rootcertbundle: {}\n",
        Realm(), kService, kIssuer, (dir / "bundle.pem").string());
  }
  if (auto w = base::WriteFile(dir / "config.yml", config, 0600); !w) return w.error();

  // The registry ends with the thread that started it (SIGKILL), should the test crash.
  auto p = PeerProcess::Start({.argv = {kProgram, "serve", (dir / "config.yml").string()},
                               .log = dir / "registry.log",
                               .dir = dir,
                               .parent_death_signal = SIGKILL});
  if (!p) return Errorf("starting docker-registry: {}", p.error());
  // The assignment first stops whatever process an earlier try left in process_.
  process_ = std::move(*p);
  // Only a listening port counts as ready. A registry that could not bind ends instead, which
  // WaitReady reports with the log's tail, and Start tries again.
  return process_.WaitReady(
      "docker-registry", [&] { return AcceptsOn(*port); }, std::chrono::seconds(30));
}

RegistryServer::~RegistryServer() {
  // Lets held handlers go first, as they wait on this object's lock and condition variable. The
  // token server is stopped last, after the registry that refers to it.
  ReleaseTokens();
  process_.Stop();
  if (token_server_) token_server_->Stop();
}

void RegistryServer::HoldTokens() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void RegistryServer::ReleaseTokens() {
  std::lock_guard lock(mu_);
  hold_ = false;
  held_cv_.notify_all();
}

bool RegistryServer::WaitTokenHeld(std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  // held_ counts the requests waiting now, so a request held before this call satisfies it at
  // once.
  return held_cv_.wait_for(lock, timeout, [this] { return held_ > 0; });
}

std::string RegistryServer::Realm() const {
  return token_server_ ? token_server_->URL("/token") : "";
}

Result<std::string> RegistryServer::mint(const std::string& scope) const {
  Json access = Json::array();
  // "repository:NAME:ACTION[,ACTION]"; the name may not hold a colon.
  auto first = scope.find(':'), last = scope.rfind(':');
  // "repository:app:pull,push" gives type "repository", name "app" and actions "pull" and "push".
  // With fewer than two colons the access list stays empty: the token is still signed but grants
  // nothing.
  if (first != std::string::npos && last > first) {
    access.push_back({{"type", scope.substr(0, first)},
                      {"name", scope.substr(first + 1, last - first - 1)},
                      {"actions", base::Split(scope.substr(last + 1), ",")}});
  }
  long now = static_cast<long>(std::time(nullptr));
  std::random_device rd;
  // Carries the certificate in the token, so that the registry can check it against its bundle and
  // take the signing key from it. This is plain base64, as x5c requires, unlike the URL form of
  // the token's three parts.
  Json header = {{"typ", "JWT"}, {"alg", "ES256"}, {"x5c", {base::EncodeBase64(cert_der_)}}};
  // Valid from 10 seconds ago, to allow for small clock differences, until 300 seconds from now,
  // which matches the expires_in of the token answer.
  Json claims = {{"iss", kIssuer},
                 {"sub", ""},
                 {"aud", kService},
                 {"exp", now + 300},
                 {"nbf", now - 10},
                 {"iat", now},
                 {"jti", std::to_string(rd())},
                 {"access", access}};
  // The signature covers exactly this text, so the same string is signed and returned, never
  // serialized a second time.
  std::string signing =
      base::EncodeBase64URL(header.dump()) + "." + base::EncodeBase64URL(claims.dump());
  auto sig = signES256(key_pem_, signing);
  if (!sig) return sig.error();
  return signing + "." + base::EncodeBase64URL(*sig);
}

HTTPFixture::Response RegistryServer::answerTokenRequest(const HTTPFixture::Request& req) {
  {
    // The block ends the lock before the token is minted, so signing does not keep other requests
    // or the test waiting.
    std::unique_lock lock(mu_);
    // Recorded before any check or hold, so a test also sees requests that are refused or still
    // waiting.
    token_queries_.push_back(req.query);
    if (auto a = req.Header("Authorization")) credentials_.push_back(*a);
    // Credentials may also come as query values; empty ones are not recorded.
    for (const char* name : {"account", "password"}) {
      if (auto v = queryValue(req.query, name); !v.empty()) credentials_.push_back(v);
    }
    // Only an engine's pull waits: the tool's own look-ups (its release listing) go on.
    const auto agent = req.Header("User-Agent");
    if (hold_ && !(agent && agent->starts_with("zarnu/"))) {
      ++held_;
      // Wakes WaitTokenHeld. Both kinds of waiter share this condition variable, so all are
      // notified and each checks its own condition.
      held_cv_.notify_all();
      // Waiting gives up the lock, so further requests can arrive and the test can call
      // ReleaseTokens.
      held_cv_.wait(lock, [this] { return !hold_; });
      --held_;
    }
  }
  if (queryValue(req.query, "service") != kService) {
    return HTTPFixture::Response::JSON(400, R"({"errors":[{"message":"unknown service"}]})");
  }
  auto token = mint(queryValue(req.query, "scope"));
  if (!token) return HTTPFixture::Response::Text(500, token.error().message());
  // The options choose the member name under which the client finds the token.
  Json answer = {{options_.token_member, *token}, {"expires_in", 300}};
  return HTTPFixture::Response::JSON(200, answer.dump());
}

std::vector<std::string> RegistryServer::TokenQueries() const {
  // Returns a copy made under the lock, as handlers may add entries at any time.
  std::lock_guard lock(mu_);
  return token_queries_;
}

std::vector<std::string> RegistryServer::Credentials() const {
  std::lock_guard lock(mu_);
  return credentials_;
}

std::string RegistryServer::Log() const {
  auto log = base::ReadFile(dir_->path() / "registry.log");
  return log ? *log : std::string();
}

Result<void> RegistryServer::Tag(const std::string& name, const std::vector<std::string>& tags) {
  auto client = http::Client::New(http::Options{});
  if (!client) return client.error();
  std::string auth;
  if (options_.token) {
    // Minted directly and not fetched from /token, so tagging works while tokens are held and
    // leaves no trace in TokenQueries.
    auto t = mint("repository:" + name + ":pull,push");
    if (!t) return t.error();
    auth = "Bearer " + *t;
  }
  const std::string base = "http://" + address_;
  auto send = [&](http::Request req, int want) -> Result<http::Response> {
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    // Taken before the request is moved into Do, because the error text still needs it.
    std::string what = req.method + " " + req.url;
    auto resp = client->Do(Context::Background(), std::move(req));
    if (!resp) return resp.error();
    if (resp->status != want) {
      return Errorf("{}: HTTP {}: {}", what, resp->status, base::TrimSpace(resp->body));
    }
    return resp;
  };

  // One blob, the image's configuration; the manifests refer to it.
  const std::string blob =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  // The registry checks the digest against the uploaded bytes, so it has to be made from exactly
  // this text.
  const std::string digest = "sha256:" + base::SHA256Hex(blob);
  http::Request start;
  start.method = "POST";
  start.url = base + "/v2/" + name + "/blobs/uploads/";
  // Opens an upload; the 202 answer names in Location where the blob must go.
  auto started = send(std::move(start), 202);
  if (!started) return started.error();
  std::string location = started->headers.Get("Location").value_or("");
  // Location may be a path alone, which then needs the server's address in front.
  if (location.starts_with("/")) location = base + location;
  http::Request put;
  put.method = "PUT";
  // Location may already carry a query, so the digest is joined with "&" in that case and with "?"
  // otherwise.
  put.url = location + (location.find('?') == std::string::npos ? "?" : "&") +
            "digest=" + http::Escape(digest);
  put.headers.Set("Content-Type", "application/octet-stream");
  put.body = blob;
  if (auto r = send(std::move(put), 201); !r) return r.error();

  // Size and digest must match the blob uploaded above, which has to be there before a manifest
  // refers to it.
  Json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
      {"config",
       {{"mediaType", "application/vnd.docker.container.image.v1+json"},
        {"size", blob.size()},
        {"digest", digest}}},
      {"layers", Json::array()},
  };
  // Every tag gets the same manifest, so all of them share one digest. The first failure ends the
  // loop, and tags already pushed stay.
  for (const auto& tag : tags) {
    http::Request m;
    m.method = "PUT";
    m.url = base + "/v2/" + name + "/manifests/" + tag;
    m.headers.Set("Content-Type", "application/vnd.docker.distribution.manifest.v2+json");
    m.body = manifest.dump();
    if (auto r = send(std::move(m), 201); !r) return r.error();
  }
  return Ok();
}

}  // namespace zarnu::testutil
