#include <gtest/gtest.h>

#include <string>

#include "internal/sqld/sqld.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::sqld {
namespace {

using testutil::HTTPFixture;

constexpr const char* kKey = "admin-key-0123456789";

std::string adminAddress(const testutil::SqldServer& s) {
  return "127.0.0.1:" + std::to_string(s.AdminPort());
}

TEST(DeleteNamespace, DeletesOnTheRealServerAndTakesAMissingOneAsDone) {
  ZARNU_SQLD_OR_SKIP(server, testutil::SqldOptions{.admin_key = kKey});
  ASSERT_TRUE(server->CreateNamespace("resend")) << server->Log();
  auto ctx = Context::Background();

  auto deleted = DeleteNamespace(ctx, adminAddress(*server), secrets::Secret(kKey), "resend");
  ASSERT_TRUE(deleted) << deleted.error().message() << "\n" << server->Log();
  // Gone now: the namespace can be made again, and a second delete (404) is no failure.
  auto again = DeleteNamespace(ctx, adminAddress(*server), secrets::Secret(kKey), "resend");
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_TRUE(server->CreateNamespace("resend")) << server->Log();
}

TEST(DeleteNamespace, FailsWithTheAnswerForAWrongKey) {
  ZARNU_SQLD_OR_SKIP(server, testutil::SqldOptions{.admin_key = kKey});
  ASSERT_TRUE(server->CreateNamespace("resend")) << server->Log();
  auto r = DeleteNamespace(Context::Background(), adminAddress(*server),
                           secrets::Secret("not-the-key"), "resend");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("deleting the sqld namespace resend: HTTP 401"))
      << r.error().message();
  // Still there: creating it again is refused.
  EXPECT_FALSE(server->CreateNamespace("resend"));
}

TEST(DeleteNamespace, ReadsTheAnswerAsSqldWrites) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {"200", 200, "", ""},
      {"404", 404, "namespace not found", ""},
      {"another status that says it does not exist", 400,
       R"({"error":"Namespace `resend` does not exist"})", ""},
      {"401", 401, "  Unauthorized: wrong key\n",
       "deleting the sqld namespace resend: HTTP 401: Unauthorized: wrong key"},
      {"500", 500, "", "deleting the sqld namespace resend: HTTP 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    server.Enqueue(HTTPFixture::Response::Text(c.status, c.body));
    auto r =
        DeleteNamespace(Context::Background(), server.Address(), secrets::Secret("k3y"), "resend");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].target, "/v1/namespaces/resend");
    EXPECT_EQ(reqs[0].Header("Authorization"), "basic k3y");
  }
}

TEST(DeleteNamespace, NamesTheAddressItCannotReach) {
  std::string address;
  {
    HTTPFixture gone;
    address = gone.Address();
  }
  auto r = DeleteNamespace(Context::Background(), address, secrets::Secret("k"), "resend");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("reaching sqld's admin API on " + address + ": "))
      << r.error().message();
}

}  // namespace
}  // namespace zarnu::sqld
