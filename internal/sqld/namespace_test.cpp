/*
 * Checks the creation of a namespace from both sides. A real sqld server shows that the call takes
 * effect and can be repeated, while an HTTP fixture shows what is sent and how refusals are
 * reported.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/sqld/sqld.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::sqld {
namespace {

using testutil::HTTPFixture;

TEST(CreateNamespaceTest, CreatesAnEmptyDatabaseOnceAndAcceptsASecondCreate) {
  ZARNU_SQLD_OR_SKIP(server);
  auto ctx = Context::Background();
  std::string addr = "127.0.0.1:" + std::to_string(server->AdminPort());
  // With an empty key no Authorization header is sent.
  ASSERT_TRUE(CreateNamespace(ctx, addr, secrets::Secret(), "restored"));
  // The second create finds it there: sqld answers 400 "already exists".
  auto again = CreateNamespace(ctx, addr, secrets::Secret(), "restored");
  ASSERT_TRUE(again) << again.error().message();

  // The server's own create now finds the namespace there.
  EXPECT_FALSE(server->CreateNamespace("restored"));
  // Success alone could hide a call that did nothing, so the server's own create must then fail on
  // the same name.
  ASSERT_TRUE(CreateNamespace(ctx, addr, secrets::Secret(), "second"));
  EXPECT_FALSE(server->CreateNamespace("second"));
}

TEST(CreateNamespaceTest, SendsTheKeyAndTheTypedBody) {
  HTTPFixture admin;
  admin.Handle("POST", "/v1/namespaces/app/create",
               [](const auto&) { return HTTPFixture::Response::Text(200, ""); });
  ASSERT_TRUE(
      CreateNamespace(Context::Background(), admin.Address(), secrets::Secret("admin-key"), "app"));
  auto reqs = admin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared inside EXPECT_TRUE, so a failure does not print the header with the key.
  EXPECT_TRUE(reqs[0].Header("Authorization") == "basic admin-key");
}

TEST(CreateNamespaceTest, OtherAnswersFailWithStatusAndBody) {
  // The 400 here lacks "already exists", so it stays an error; only that text turns a 400 into
  // success.
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"wrong key", 401, "Unauthorized"},
      {"another 400", 400, "invalid namespace name"},
      {"server error", 500, "boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture admin;
    admin.Handle("POST", "/v1/namespaces/app/create",
                 [&](const auto&) { return HTTPFixture::Response::Text(c.status, c.body); });
    auto r = CreateNamespace(Context::Background(), admin.Address(), secrets::Secret("k"), "app");
    ASSERT_FALSE(r);
    std::string body = c.body;
    // The error drops the line end of the answer: "boom\n" is reported as "boom".
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(r.error().message(),
              fmt::format("creating the sqld namespace app: HTTP {}: {}", c.status, body));
  }
}

}  // namespace
}  // namespace zarnu::sqld
