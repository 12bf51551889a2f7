// The client against a real Docker Engine over its Unix socket.
#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/testutil/docker_fixture.h"

namespace zarnu::http {
namespace {

class EngineSocket : public testutil::DockerTest {};

TEST_F(EngineSocket, PingAndVersionOverTheSocket) {
  auto client = Client::New(Options{.unix_socket = engine().Socket().string()});
  ASSERT_TRUE(client) << client.error().message();

  auto ping = client->Do(Context::Background(), Request{.url = "http://docker/_ping"});
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "OK");
  EXPECT_EQ(ping->headers.Get("Api-Version"), "1.41");

  // A second request on the same client reuses the kept-alive connection.
  auto version = client->Do(Context::Background(), Request{.url = "http://docker/v1.41/version"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->status, 200);
  EXPECT_NE(version->body.find("\"ApiVersion\":\"1.41\""), std::string::npos) << version->body;

  auto missing =
      client->Do(Context::Background(), Request{.url = "http://docker/v1.41/containers/none/json"});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace zarnu::http
