// A stand-in for the admin API that every deployed mail gateway serves, on the HTTP fixture
// (TEST_DEPS gateway_fixture).
//
//   testutil::GatewayFixture gw(kAdmin);
//   gw.Answer("/v1/tokens", HTTPFixture::Response::JSON(200, R"({"token":"tok"})"));
//   ... CreateToken(ctx, gw.server().URL(), admin, "ann@acme.test", "Ann") ...
//   EXPECT_EQ(gw.Requests()[0].body, R"({"address":"ann@acme.test","name":"Ann"})");
//
// It refuses a wrong admin token as the gateway does (401 {"error":"unauthorized"}), notes every
// request that breaks the gateway's rules (methods, Content-Type, the members of a body) and
// fails the test with them when it goes; otherwise it answers from a script per path, then as
// the gateway does from the tokens it keeps: a creation with {"token":"mbx-<n>"}, a listing with
// {"tokens":[{"address","name"}, …]} in the order made, a change of name or a revocation with
// {"ok":true}, and /v1/health with {"ok":true}. Unknown paths get 404.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/testutil/http_fixture.h"

namespace zarnu::testutil {

class GatewayFixture {
 public:
  explicit GatewayFixture(std::string admin_token, HTTPFixture::Options options = {});
  GatewayFixture(const GatewayFixture&) = delete;
  GatewayFixture& operator=(const GatewayFixture&) = delete;
  // Fails the test with the rules broken so far.
  ~GatewayFixture();

  // The next answers for path, in order.
  void Answer(const std::string& path, HTTPFixture::Response r);
  // Drops the answers still waiting for path.
  void Forget(const std::string& path);
  // The requests that reached path.
  int Hits(const std::string& path);
  std::vector<HTTPFixture::Request> Requests() { return server_.Requests(); }
  HTTPFixture& server() { return server_; }

 private:
  HTTPFixture::Response serve(const HTTPFixture::Request& r);
  // The gateway's own answer to a token request that broke no rule; mu_ is held.
  HTTPFixture::Response answer(const HTTPFixture::Request& r);

  std::string admin_;
  HTTPFixture server_;
  std::mutex mu_;
  std::map<std::string, std::deque<HTTPFixture::Response>> script_;
  std::map<std::string, int> hits_;
  // The tokens made: address and sender name, in the order made.
  std::vector<std::pair<std::string, std::string>> tokens_;
  int minted_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace zarnu::testutil
