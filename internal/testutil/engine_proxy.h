// A counting relay in front of a test Docker Engine (part of zarnu_docker_fixture, for programs
// marked DOCKER): a Unix socket of its own whose connections are passed on to the engine's socket
// byte for byte, both ways, while the HTTP requests on the way in are recorded, so that a test
// counts what a client really asks of the engine.
//
//   auto proxy = testutil::EngineProxy::Start(engine());
//   ASSERT_TRUE(proxy) << proxy.error().message();
//   testutil::ScopedEnv env("DOCKER_HOST", (*proxy)->Host());
//   ... the client under test ...
//   EXPECT_EQ((*proxy)->Count("GET", "/images/zarnu-test/worker:1/json"), 1u);
//
// A connection that upgrades (an attach, an exec with its streams) is relayed on but its bytes
// are no longer read as requests after the upgrade.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/testutil/docker_fixture.h"

namespace zarnu::testutil {

class EngineProxy {
 public:
  // Listens on a socket in a fresh temporary folder and relays to engine's socket.
  static base::Result<std::unique_ptr<EngineProxy>> Start(const DockerEngine& engine);
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;
  // Closes the socket and every connection still open, and waits for the relay's threads.
  ~EngineProxy();

  // The DOCKER_HOST of the relay, "unix://<dir>/engine.sock".
  std::string Host() const;
  // The engine as a client reaches it through the relay: Host() with the engine's own folder
  // (its client configuration), for RunDocker and DockerEngine::Env().
  DockerEngine Engine() const;

  // The requests so far, in the order they came, as "GET /v1.41/images/x:1/json" (the method and
  // the target as sent, query included).
  std::vector<std::string> Requests() const;
  // How many requests had method and path: the target without its query and without the API
  // version in front ("/v1.41").
  size_t Count(std::string_view method, std::string_view path) const;
  // Forgets the requests so far.
  void Clear();
  // Hands each request ("POST /v1.41/containers/x/stop", as Requests has it) to hook before it
  // is passed on, on the relay's thread: false drops it, closing its connection both ways, so
  // that the engine never carries it out (a test kills the client there, at a step of its own
  // choosing). Set while nothing runs through the relay, or to none to end it.
  void OnRequest(std::function<bool(const std::string& request)> hook);

 private:
  struct state;
  explicit EngineProxy(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace zarnu::testutil
