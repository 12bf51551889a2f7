// The AWS stand-in for tests: moto's server (moto 5.2.1 in the machine's python3) on a free
// loopback port, started in a fresh temporary folder and stopped by its own pid when the object
// goes (TEST_DEPS moto_fixture). In auth mode it checks every signature, and the fixture makes an
// IAM user allowed everything whose keys the tests sign with. It also runs inside a container's
// network namespace, behind the port the container publishes (MotoOptions::netns: the object
// store's S3 on the test engine).
//
//   ZARNU_MOTO_OR_SKIP(moto, {.auth = true});  // skips (fails with CI=true) without moto
//   ... endpoint moto->URL(), keys moto->AccessKeyID() and moto->SecretAccessKey() ...
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/peer_process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

// True when python3 on PATH imports moto (checked once per process).
bool MotoAvailable();

struct MotoOptions {
  // Check signatures: the first three actions make the user whose keys pass them.
  bool auth = false;
  // Run it inside the network namespace at netns ("/proc/<pid>/ns/net" of a container's
  // process) through nsenter, listening on port 9000 there, instead of on a free loopback port;
  // the host reaches it at reach ("127.0.0.1:PORT", the port the container publishes), where
  // the fixture waits for its first HTTP answer. Needs root.
  std::string netns;
  std::string reach;
};

class MotoServer {
 public:
  // Starts the server and waits until it answers (at most 90 seconds: python is slow to start on
  // a busy machine).
  static Result<std::unique_ptr<MotoServer>> Start(MotoOptions options = {});
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;
  // Stops the server (SIGTERM, then SIGKILL after 5 seconds) and removes its folder.
  ~MotoServer();

  // "http://127.0.0.1:PORT" (or "http://" and the reach of a server in a namespace).
  std::string URL() const;
  int Port() const { return port_; }
  // In auth mode, the keys of the IAM user "zarnu-test" with a policy allowing "*" on "*";
  // otherwise moto's default test keys, which it takes without checking.
  const std::string& AccessKeyID() const { return access_key_; }
  const std::string& SecretAccessKey() const { return secret_key_; }
  // What the server wrote so far, for failure messages.
  std::string Log() const;

 private:
  MotoServer() = default;
  Result<void> launch(const MotoOptions& options);
  Result<void> enableAuth();

  std::unique_ptr<TempDir> dir_;
  PeerProcess process_;
  int port_ = 0;
  std::string reach_;  // "127.0.0.1:PORT"
  std::string access_key_ = "testing";
  std::string secret_key_ = "testing";
};

// Sends a request that the HTTP fixture took to upstream (moto's URL) as it came, and gives back
// moto's answer: for a fixture in front of moto that plays a bad day on some calls. With
// keep_host the Host field goes along, so that a signature made for the fixture's address still
// holds at moto.
HTTPFixture::Response Relay(const std::string& upstream, const HTTPFixture::Request& req,
                            bool keep_host);

// Makes `var` a started MotoServer, or ends the test: skipped when python3 cannot import moto
// (failed with CI=true) and failed when it does not start.
#define ZARNU_MOTO_OR_SKIP(var, ...)                                                          \
  std::unique_ptr<::zarnu::testutil::MotoServer> var;                                         \
  do {                                                                                        \
    if (!::zarnu::testutil::MotoAvailable()) {                                                \
      if (::zarnu::testutil::InCI()) FAIL() << "moto is missing: python3 cannot import moto"; \
      GTEST_SKIP() << "moto is missing: python3 cannot import moto";                          \
    }                                                                                         \
    auto started_ = ::zarnu::testutil::MotoServer::Start(__VA_ARGS__);                        \
    ASSERT_TRUE(started_) << started_.error().message();                                      \
    var = std::move(*started_);                                                               \
  } while (0)

}  // namespace zarnu::testutil
