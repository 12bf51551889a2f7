/*
 * Checks how references are read and how tags are listed, first against a real registry and then
 * against a scripted HTTP server. A script tells the pages apart by the request's query and Bearer
 * token, so one handler can play a whole listing with its links, challenges and expiring tokens.
 * Tokens are numbered as they are handed out, which lets a script accept one and refuse the next.
 * Expected error texts are complete and built from the server's own address.
 */
#include "internal/updater/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/testutil/http_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/updater/meta.h"

namespace zarnu::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testutil::HTTPFixture;
using Json = nlohmann::json;

TEST(ParseRepository, NamesTheRegistryAndTheRepository) {
  struct Case {
    const char* ref;
    const char* host;
    const char* name;
    const char* scheme;
  } cases[] = {
      {"registry.zarnu.example/zarnu/suite", "registry.zarnu.example", "zarnu/suite", "https"},
      {"registry.test:5000/app", "registry.test:5000", "app", "https"},
      {"127.0.0.1:5000/test/app", "127.0.0.1:5000", "test/app", "http"},
      {"127.8.9.10/app", "127.8.9.10", "app", "http"},
      {"[::1]:5000/app", "[::1]:5000", "app", "http"},
      {"localhost/app", "localhost", "app", "http"},
      {"localhost:5000/a/b/c", "localhost:5000", "a/b/c", "http"},
      {"localhost.test/app", "localhost.test", "app", "https"},
      {"128.0.0.1/app", "128.0.0.1", "app", "https"},
      {"redis", "registry-1.docker.io", "library/redis", "https"},
      {"maker/suite", "registry-1.docker.io", "maker/suite", "https"},
      {"docker.io/redis", "registry-1.docker.io", "library/redis", "https"},
      {"docker.io/maker/suite", "registry-1.docker.io", "maker/suite", "https"},
      {"ghcr.io/maker/my-app_x.y__z", "ghcr.io", "maker/my-app_x.y__z", "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ParseRepository(c.ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->scheme, c.scheme);
  }
}

// A colon is judged by where it stands: before the first slash it introduces a port, so
// registry.test:port/app fails as a host; after the slash it introduces a tag. The empty reference
// is shown as a pair of quotes to keep the message readable.
TEST(ParseRepository, RefusesWhatIsNoRepository) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"", "\"\" is not an image repository: it is empty"},
      {"registry.test/app:1.4.0",
       "registry.test/app:1.4.0 is not an image repository: it holds a tag or digest"},
      {"registry.test/app@sha256:00",
       "registry.test/app@sha256:00 is not an image repository: it holds a tag or digest"},
      {"registry.test/", "registry.test/ is not an image repository: it names no repository"},
      {"registry.test/Maker/app",
       "registry.test/Maker/app is not an image repository: \"Maker\" is not a valid part of a "
       "repository name"},
      {"registry.test/a//b",
       "registry.test/a//b is not an image repository: \"\" is not a valid part of a repository "
       "name"},
      {"registry.test/-app",
       "registry.test/-app is not an image repository: \"-app\" is not a valid part of a "
       "repository name"},
      {"registry.test:port/app",
       "registry.test:port/app is not an image repository: registry.test:port is no registry "
       "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ParseRepository(c.ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Builds the repository directly, so the listing tests do not depend on ParseRepository.
Repository on(const HTTPFixture& server, const char* name = "maker/app") {
  return Repository{.host = server.Address(), .name = name, .scheme = "http"};
}

// The real registry: anonymous, and behind its token server with either member name.
TEST(ListTags, ReadsTheRealRegistry) {
  struct Case {
    const char* name;
    testutil::RegistryOptions options;
  } cases[] = {
      {"anonymous", {}},
      {"token", {.token = true}},
      {"access_token", {.token = true, .token_member = "access_token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZARNU_REGISTRY_OR_SKIP(registry, c.options);
    ASSERT_TRUE(registry->Tag("maker/app", {"1.4.0", "1.4.0-worker", "latest"}));
    auto repo = ParseRepository(registry->Address() + "/maker/app");
    ASSERT_TRUE(repo) << repo.error().message();
    auto tags = ListTags(Context::Background(), *repo);
    ASSERT_TRUE(tags) << tags.error().message() << "\n" << registry->Log();
    // Compared without order, because the order of tags is the registry's choice.
    EXPECT_THAT(*tags, UnorderedElementsAre("1.4.0", "1.4.0-worker", "latest"));

    // A repository without tags is one the registry does not know.
    auto empty =
        ListTags(Context::Background(),
                 Repository{.host = registry->Address(), .name = "maker/none", .scheme = "http"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "http://" + registry->Address() +
                  "/v2/maker/none/tags/list answered 404: repository name not known to registry");

    // The token exchange must stay anonymous: no credentials may have reached the token server.
    EXPECT_THAT(registry->Credentials(), IsEmpty());
    if (c.options.token) {
      // Two queries, one for each ListTags call, since a token is not carried from one call to the
      // next. Their scopes name different repositories, and ":" and "/" arrive as %3A and %2F.
      EXPECT_THAT(
          registry->TokenQueries(),
          ElementsAre("service=zarnu-test-registry&scope=repository%3Amaker%2Fapp%3Apull",
                      "service=zarnu-test-registry&scope=repository%3Amaker%2Fnone%3Apull"));
    }
  }
}

// A registry played by the HTTP fixture: pages, challenges and tokens as the test scripts them.
class FakeRegistry : public ::testing::Test {
 protected:
  // An empty next leaves the Link field out, which makes this the last page.
  static HTTPFixture::Response page(std::vector<std::string> tags, std::string next = "") {
    auto r = HTTPFixture::Response::JSON(200, Json{{"name", "maker/app"}, {"tags", tags}}.dump());
    if (!next.empty()) r.headers.emplace_back("Link", "<" + next + ">; rel=\"next\"");
    return r;
  }
  // The realm lies on the same server, so a test that sends this challenge also needs serveTokens.
  // The JSON message is what a final 401 is expected to quote.
  HTTPFixture::Response challenge() const {
    HTTPFixture::Response r = HTTPFixture::Response::JSON(
        401, R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
    r.headers.emplace_back("WWW-Authenticate",
                           "Bearer realm=\"" + server.URL("/token") +
                               "\",service=\"fake\",scope=\"repository:maker/app:pull\"");
    return r;
  }
  // Hands out token-1, token-2, … and records what came with each request.
  void serveTokens(const char* member = "token") {
    // The handler keeps the member pointer and reads it on later requests, so the text must
    // outlive it; the tests pass string literals. The counter is raised before use, so the first
    // token is token-1.
    server.Handle("GET", "/token", [this, member](const HTTPFixture::Request&) {
      return HTTPFixture::Response::JSON(
          200, Json{{member, "token-" + std::to_string(++issued)}}.dump());
    });
  }
  Result<std::vector<std::string>> list() { return ListTags(Context::Background(), on(server)); }
  std::string url(const std::string& path) { return server.URL(path); }

  HTTPFixture server;
  // Raised in the server's handler and read by the test, hence atomic.
  std::atomic<int> issued{0};
};

TEST_F(FakeRegistry, FollowsRelativeAndAbsoluteNextLinks) {
  server.Handle("GET", "/v2/maker/app/tags/list", [this](const HTTPFixture::Request& req) {
    // The query tells which page is wanted. This first link is a path on the same host, the second
    // a full address.
    if (req.query.empty())
      return page({"1.0.0", "1.1.0"}, "/v2/maker/app/tags/list?n=2&last=1.1.0");
    if (req.query == "n=2&last=1.1.0") {
      return page({"1.2.0"}, url("/v2/maker/app/tags/list?n=2&last=1.2.0"));
    }
    // Relative to the current page: "list" replaces the last segment of /v2/maker/app/tags/list,
    // so the same handler is reached again.
    if (req.query == "n=2&last=1.2.0") return page({"latest"}, "list?n=2&last=latest");
    return page({"2.0.0"});
  });
  auto tags = list();
  ASSERT_TRUE(tags) << tags.error().message();
  // Compared in order, since pages must be joined in the sequence in which they were read.
  EXPECT_THAT(*tags, ElementsAre("1.0.0", "1.1.0", "1.2.0", "latest", "2.0.0"));
  for (const auto& r : server.Requests()) {
    // No page answered 401, so nothing gave the client a reason to send a token.
    EXPECT_FALSE(r.Header("Authorization")) << r.target;
    EXPECT_EQ(r.Header("User-Agent").value_or(""), "zarnu/" + ToolVersion());
  }
}

// A null list has to read as no tags and not as a malformed answer.
TEST_F(FakeRegistry, NullTagsAreNone) {
  server.Handle("GET", "/v2/maker/app/tags/list", [](const HTTPFixture::Request&) {
    return HTTPFixture::Response::JSON(200, R"({"name":"maker/app","tags":null})");
  });
  auto tags = list();
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_THAT(*tags, IsEmpty());
}

// The full exchange takes six requests: page one is refused, token-1 is fetched, page one
// succeeds, page two refuses token-1, token-2 is fetched, page two succeeds. It also covers the
// access_token member name.
TEST_F(FakeRegistry, AuthenticatesAgainWhenALaterPageRefusesTheToken) {
  serveTokens("access_token");
  server.Handle("GET", "/v2/maker/app/tags/list", [this](const HTTPFixture::Request& req) {
    // The first token expires after the first page.
    if (req.HasBearer("token-2")) return page({"1.1.0"});
    // Holds for page one alone. With token-1 and the query last=1.0.0 the request falls through to
    // the challenge.
    if (req.query.empty() && req.HasBearer("token-1")) {
      return page({"1.0.0"}, "/v2/maker/app/tags/list?last=1.0.0");
    }
    return challenge();
  });
  auto tags = list();
  ASSERT_TRUE(tags) << tags.error().message();
  EXPECT_THAT(*tags, ElementsAre("1.0.0", "1.1.0"));
  EXPECT_EQ(issued, 2);
  for (const auto& r : server.Requests()) {
    if (r.path != "/token") continue;
    // By the second exchange the client already holds token-1, which must not be passed on to the
    // token server.
    EXPECT_FALSE(r.Header("Authorization"));
    EXPECT_EQ(r.query, "service=fake&scope=repository%3Amaker%2Fapp%3Apull");
  }
}

TEST_F(FakeRegistry, Failures) {
  // Computed ahead of the table because the expected messages are built from it.
  const std::string first = url("/v2/maker/app/tags/list");
  struct Case {
    const char* name;
    std::function<HTTPFixture::Response(const HTTPFixture::Request&)> handler;
    std::string want;
  } cases[] = {
      {"a token refused on page two",
       [this](const HTTPFixture::Request& req) {
         // Page two refuses token-1 and then token-2 as well, so the listing ends after one retry
         // with the registry's message. The link "?last=1.0.0" keeps the path and changes the
         // query, as the expected address shows.
         if (req.query.empty() && req.HasBearer("token-1")) return page({"1.0.0"}, "?last=1.0.0");
         return challenge();
       },
       first + "?last=1.0.0 answered 401: authentication required"},
      {"a Basic challenge",
       [](const HTTPFixture::Request&) {
         // No Bearer challenge comes with it, so the listing must stop without asking for a token.
         auto r = HTTPFixture::Response::Text(401, "");
         r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"registry\"");
         return r;
       },
       first + " wants Basic credentials; the releases are listed anonymously"},
      {"a link back to an earlier page",
       [](const HTTPFixture::Request& req) {
         // Page one links to "?last=1", and that page links back to the plain address, which is
         // where the listing began.
         return page({"1"}, req.query.empty() ? "?last=1" : "/v2/maker/app/tags/list");
       },
       first + " follows a loop"},
      {"endless pages",
       [](const HTTPFixture::Request& req) {
         // The query reads "last=7", and substr(5) leaves the number. Each link is one higher than
         // the last, so no address repeats and the page limit has to end the listing.
         int n = req.query.empty() ? 0 : std::stoi(req.query.substr(5));
         return page({std::to_string(n)}, "?last=" + std::to_string(n + 1));
       },
       first + " follows a loop"},
      {"an error with the registry's message",
       [](const HTTPFixture::Request&) {
         // Two messages are sent, and the first one is expected in the error.
         return HTTPFixture::Response::JSON(
             403, R"({"errors":[{"code":"DENIED","message":"requested access to the resource )"
                  R"(is denied"},{"message":"second"}]})");
       },
       first + " answered 403: requested access to the resource is denied"},
      {"an error without one",
       [](const HTTPFixture::Request&) { return HTTPFixture::Response::Text(502, "bad gateway"); },
       first + " answered 502"},
      {"a next page on plain HTTP elsewhere",
       [](const HTTPFixture::Request&) { return page({"1"}, "http://registry.test/v2/x"); },
       first + ": the next page http://registry.test/v2/x is not on https"},
      {"no tag list",
       [](const HTTPFixture::Request&) { return HTTPFixture::Response::JSON(200, "[]"); },
       first + ": the answer is not a tag list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture. Without the reset, the first token of a later row would not be
    // token-1, which a script can depend on.
    issued = 0;
    serveTokens();
    // Takes the place of the previous row's handler on the same path.
    server.Handle("GET", "/v2/maker/app/tags/list", c.handler);
    auto tags = list();
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zarnu::updater
