// The real libSQL server (sqld) for tests: started on loopback ports of its own in a fresh
// temporary folder, with namespaces (picked by the first label of the Host header, as the stack
// reaches them) and the admin API that creates them, optionally requiring an Ed25519-signed
// token (TEST_DEPS sqld_fixture). Stopped by its own pid when the object goes.
//
//   ZARNU_SQLD_OR_SKIP(server);           // skips (fails with CI=true) when sqld is missing
//   auto db = server->NewDatabase();      // a fresh empty namespace: "db1.sqld"
//   auto client = *hrana::New(server->URL(), server->Token()); client = client.WithHost(*db);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/testutil/peer_process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

// The pinned sqld binary: $ZARNU_SQLD, else $ZARNU_BUILD_DIR/peers/sqld (scripts/peers.sh puts
// it there), else build/peers/sqld below the working folder; empty when none is there.
std::filesystem::path SqldBinary();

struct SqldOptions {
  // Demand a token signed with a key of the server's own (Token() gives a valid one).
  bool auth = false;
  // Serve one database to every Host, without namespaces: for URLs that name the server by its
  // loopback address (NewDatabase and CreateNamespace are then refused).
  bool single = false;
  // When not empty, the admin API demands this key (--admin-auth-key), which clients send as
  // "Authorization: basic <key>".
  std::string admin_key;
};

class SqldServer {
 public:
  // Starts the server and waits until both its ports answer (at most 30 seconds).
  static Result<std::unique_ptr<SqldServer>> Start(const std::filesystem::path& binary,
                                                   SqldOptions options = {});
  SqldServer(const SqldServer&) = delete;
  SqldServer& operator=(const SqldServer&) = delete;
  // Stops the server (SIGTERM, then SIGKILL after 5 seconds) and removes its folder.
  ~SqldServer();

  // "http://127.0.0.1:PORT", the Hrana endpoint's base.
  std::string URL() const;
  int Port() const { return port_; }
  int AdminPort() const { return admin_port_; }
  // The bearer token the server accepts ({"a":"rw"}, EdDSA); empty without auth.
  const std::string& Token() const { return token_; }
  // A token of the same key that may only read ({"a":"ro"}); empty without auth.
  const std::string& ReadOnlyToken() const { return read_only_token_; }
  // Creates the namespace name (a new empty database).
  Result<void> CreateNamespace(const std::string& name);
  // Creates a namespace of a fresh name and returns the Host header that selects it
  // ("db1.sqld").
  Result<std::string> NewDatabase();
  // What the server wrote so far, for failure messages.
  std::string Log() const;

 private:
  SqldServer() = default;
  Result<void> launch(const std::filesystem::path& binary, const SqldOptions& options);

  std::unique_ptr<TempDir> dir_;
  PeerProcess process_;
  int port_ = 0;
  int admin_port_ = 0;
  std::string token_;
  std::string read_only_token_;
  int databases_ = 0;
  std::string admin_key_;
};

// Makes `var` a started SqldServer, or ends the test: skipped when the sqld binary is missing
// (failed with CI=true) and failed when it does not start.
#define ZARNU_SQLD_OR_SKIP(var, ...)                                                       \
  std::unique_ptr<::zarnu::testutil::SqldServer> var;                                      \
  do {                                                                                     \
    auto bin_ = ::zarnu::testutil::SqldBinary();                                           \
    if (bin_.empty()) {                                                                    \
      if (::zarnu::testutil::InCI())                                                       \
        FAIL() << "sqld is missing: run scripts/peers.sh build/peers";                     \
      GTEST_SKIP() << "sqld is missing: run scripts/peers.sh build/peers";                 \
    }                                                                                      \
    auto started_ = ::zarnu::testutil::SqldServer::Start(bin_ __VA_OPT__(, ) __VA_ARGS__); \
    ASSERT_TRUE(started_) << started_.error().message();                                   \
    var = std::move(*started_);                                                            \
  } while (0)

}  // namespace zarnu::testutil
