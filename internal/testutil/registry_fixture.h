// Debian's docker-registry (the OCI Distribution API) on a loopback port of its own, in a fresh
// temporary folder, optionally behind token authentication whose token server is an HTTP
// fixture of the test's own (TEST_DEPS registry_fixture). It serves the tests of registry
// clients, which make tags through the registry API, and the engine tests, which push images of
// the test engine into it and pull them back (the engine treats loopback registries as
// insecure-allowed, so it pushes and pulls over plain HTTP; see PushImage in docker_fixture.h).
// Stopped by its own pid, and its folder removed, when the object goes; it also ends with the
// thread that started it, so a crashed test leaves no registry running.
//
//   ZARNU_REGISTRY_OR_SKIP(registry, testutil::RegistryOptions{.token = true});
//   ASSERT_TRUE(registry->Tag("maker/app", {"1.4.0", "latest"}));
//   ... a client lists http://<registry->Address()>/v2/maker/app/tags/list ...
//   EXPECT_THAT(registry->Credentials(), IsEmpty());
//
//   auto registry = testutil::RegistryServer::Start();  // beside a test engine
//   auto ref = testutil::PushImage(engine(), (*registry)->Address(), kBusyboxImage, "test/app:1");
//
// In token mode the registry answers 401 with a Bearer challenge naming the token server's
// realm, the service and the scope; the token server gives anyone a token for what the scope
// asks (ES256, with the signing certificate in its x5c header, the same certificate that is the
// registry's root bundle) and records the credentials that came with the request.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/peer_process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

struct RegistryOptions {
  // Demand tokens from the token server.
  bool token = false;
  // The member of the token server's answer that holds the token: "token" or "access_token".
  std::string token_member = "token";
};

class RegistryServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/docker-registry";
  static constexpr const char* kService = "zarnu-test-registry";

  // Starts the registry and waits until it answers (at most 30 seconds); fails naming the
  // remedy when docker-registry is missing.
  static Result<std::unique_ptr<RegistryServer>> Start(RegistryOptions options = {});
  RegistryServer(const RegistryServer&) = delete;
  RegistryServer& operator=(const RegistryServer&) = delete;
  // Stops the registry (SIGTERM, then SIGKILL after 5 seconds) and removes its folder.
  ~RegistryServer();

  // "127.0.0.1:PORT", the registry host of image references.
  const std::string& Address() const { return address_; }
  // Makes tags in repository name (one blob upload, then a manifest PUT per tag), all of one
  // small image.
  Result<void> Tag(const std::string& name, const std::vector<std::string>& tags);

  // In token mode, the address of the token server ("http://127.0.0.1:P/token").
  std::string Realm() const;
  // The token requests so far: each one's query, as sent.
  std::vector<std::string> TokenQueries() const;
  // Every credential that reached the token server: Authorization header values, and any
  // "account" or "password" in a query.
  std::vector<std::string> Credentials() const;
  // What the registry wrote so far, for failure messages.
  std::string Log() const;

  // In token mode: from HoldTokens until ReleaseTokens (or the end of the registry) every token
  // request of an engine (any whose User-Agent is not zarnu's) waits, so that an engine's pull
  // stays in flight as long as a test needs it to (to interrupt or kill what pulls) while the
  // tool's own look-ups go on. WaitTokenHeld waits until a request is held; false after timeout.
  void HoldTokens();
  void ReleaseTokens();
  bool WaitTokenHeld(std::chrono::seconds timeout);

 private:
  RegistryServer() = default;
  Result<void> launch();
  // A token granting access to scope ("repository:NAME:pull,push").
  Result<std::string> mint(const std::string& scope) const;
  HTTPFixture::Response answerTokenRequest(const HTTPFixture::Request& req);

  RegistryOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<HTTPFixture> token_server_;
  std::string key_pem_, cert_der_;
  PeerProcess process_;
  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  bool hold_ = false;
  int held_ = 0;
  std::vector<std::string> token_queries_, credentials_;
};

// Makes `var` a started RegistryServer, or ends the test: skipped when docker-registry is missing
// (failed with CI=true) and failed when it does not start.
#define ZARNU_REGISTRY_OR_SKIP(var, ...)                                             \
  std::unique_ptr<::zarnu::testutil::RegistryServer> var;                            \
  do {                                                                               \
    if (::access(::zarnu::testutil::RegistryServer::kProgram, X_OK) != 0) {          \
      if (::zarnu::testutil::InCI())                                                 \
        FAIL() << "docker-registry is missing: apt-get install docker-registry";     \
      GTEST_SKIP() << "docker-registry is missing: apt-get install docker-registry"; \
    }                                                                                \
    auto started_ = ::zarnu::testutil::RegistryServer::Start(__VA_ARGS__);           \
    ASSERT_TRUE(started_) << started_.error().message();                             \
    var = std::move(*started_);                                                      \
  } while (0)

}  // namespace zarnu::testutil
