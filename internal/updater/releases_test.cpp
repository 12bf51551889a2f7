/*
 * Checks the release listing, the choice of a compatible release and the cache, over real HTTP
 * requests. One fixture pairs a registry server with a scripted release site; the other lets the
 * scripted site play both parts, so that a test can change the tags or make the listing fail
 * between calls. Environment variables point the code at these servers. Cache age moves on a fake
 * clock, while request delays and timeouts run in real time. The tests judge the cache by what it
 * returns, what it logs and how many requests reached the site.
 */
#include "internal/updater/releases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::updater {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of Release
// and not in the unnamed one below. PrintToString quotes the notes and escapes their line breaks,
// which keeps a failure message on one line.
void PrintTo(const Release& r, std::ostream* os) {
  *os << "{" << r.Version << ", " << testing::PrintToString(r.Notes) << ", " << r.MinCli << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::HTTPFixture;
using testutil::ScopedEnv;
using Json = nlohmann::json;

// The tests cross this span by advancing the fake clock, so no test waits for it.
constexpr Duration kTTL = 5min;

// A release site on the HTTP fixture whose answers the test scripts per path: status, body and a
// delay (cut short once the test ends). It can also play the registry, with a tag list that the
// test changes.
class Site {
 public:
  Site() {
    // Both paths act as prefixes: /v1.4.0/zarnu.json is answered from the script,
    // /v2/maker/app/tags/list from the tag list. A release such as 2.0.0 would not clash, since
    // /v2.0.0/ does not start with /v2/.
    server.Handle("GET", "/v", [this](const HTTPFixture::Request& req) { return answer(req); });
    server.Handle("GET", "/v2/", [this](const HTTPFixture::Request&) {
      std::lock_guard lock(mu_);
      if (tags_status_ != 200) return HTTPFixture::Response::Text(tags_status_, "");
      return HTTPFixture::Response::JSON(200, Json{{"name", "maker/app"}, {"tags", tags_}}.dump());
    });
  }
  // done_ is set first so that an answer still waiting out its delay returns within a few
  // milliseconds instead of holding up the stop. The server is stopped here because mu_ and the
  // answers are declared after it and so destroyed before it, while a handler may still use them.
  ~Site() {
    done_ = true;
    server.Stop();
  }

  // An aggregate, so {403, ""} is enough for an answer without delay.
  struct Answer {
    int status = 200;
    std::string body;
    Duration delay{0};
  };
  // Replaces any earlier answer for path, which is how a test makes a failing or slow request
  // succeed later.
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Publishes version with its metadata and notes.
  void Publish(const std::string& version, const std::string& minCli, const std::string& notes) {
    Set("/v" + version + "/zarnu.json",
        {200, Json{{"version", version}, {"minCli", minCli}}.dump()});
    Set("/v" + version + "/release.md", {200, notes});
  }
  void Tags(std::vector<std::string> tags, int status = 200) {
    std::lock_guard lock(mu_);
    tags_ = std::move(tags);
    tags_status_ = status;
  }
  // How many requests asked for path.
  size_t Count(const std::string& path) const {
    size_t n = 0;
    // The comparison adds 1 for an exact match, whatever status the request was answered with.
    for (const auto& r : server.Requests()) n += r.path == path;
    return n;
  }

  HTTPFixture server;

 private:
  // The answer is copied under the lock and the delay is waited out after releasing it, so a slow
  // path blocks neither Set nor other requests. A path without a script gets 404.
  HTTPFixture::Response answer(const HTTPFixture::Request& req) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) return HTTPFixture::Response::Text(404, "not found");
      a = it->second;
    }
    // Sleeps in short steps rather than once, so that done_ is noticed soon after it is set.
    for (auto until = std::chrono::steady_clock::now() + a.delay;
         !done_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return HTTPFixture::Response::Text(a.status, a.body);
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> tags_;
  int tags_status_ = 200;
  std::atomic<bool> done_{false};
};

// Keeps the order of the list, so comparing the result also checks that the newest comes first.
std::vector<std::string> versionsOf(const std::vector<Release>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.Version);
  return out;
}

// The process log, captured for a test.
class CapturedLog {
 public:
  CapturedLog() { base::SetLogOutput(&out_); }
  // The log writes through a pointer to out_, so it has to be redirected before out_ is destroyed.
  ~CapturedLog() { base::SetLogOutput(nullptr); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Releases against the real registry (behind its token server) and a scripted release site.
class ReleasesOnRegistry : public ::testing::Test {
 protected:
  // The registry's address is known only after it has started, so repo_ is a pointer filled here,
  // unlike base_url_, which can be built along with the fixture.
  void SetUp() override {
    ZARNU_REGISTRY_OR_SKIP(started, testutil::RegistryOptions{.token = true});
    registry = std::move(started);
    repo_ =
        std::make_unique<ScopedEnv>("ZARNU_IMAGE_REPOSITORY", registry->Address() + "/maker/app");
  }
  void tag(std::vector<std::string> tags) { ASSERT_TRUE(registry->Tag("maker/app", tags)); }

  std::unique_ptr<testutil::RegistryServer> registry;
  // Declared before base_url_, whose initializer asks the site's server for its URL.
  Site site;
  ScopedEnv base_url_{"ZARNU_RELEASE_BASE_URL", site.server.URL("")};
  ScopedToolVersion tool_{"0.1.2"};
  std::unique_ptr<ScopedEnv> repo_;
  base::FakeClock clock;
};

TEST_F(ReleasesOnRegistry, ListsReleaseVersionsNewestFirst) {
  // Dropped are the word tag, the suffixed tags, the one with a leading v and the two-part 1.4.
  // 1.10.0 must come out ahead of 1.4.0, which sorting as text would get wrong.
  tag({"latest", "1.4.0", "1.4.0-preflight", "1.4.0-worker", "1.3.9", "v1.5.0", "1.10.0", "0.9.0",
       "1.4"});
  auto versions = ListReleaseVersions(Context::Background());
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_THAT(*versions, ElementsAre("1.10.0", "1.4.0", "1.3.9", "0.9.0"));
  EXPECT_THAT(registry->Credentials(), IsEmpty());
}

TEST_F(ReleasesOnRegistry, ListShowsNewerVersionsOnlyWithTheirMetadata) {
  tag({"latest", "1.4.0", "1.4.0-preflight", "1.4.0-worker", "1.3.9", "1.3.8"});
  site.Publish("1.4.0", "0.1.0", "# 1.4.0\n\nFaster.\n");
  // 1.3.9 gets notes but no metadata: with no current version its notes are read, yet it must stay
  // out of the list.
  site.Set("/v1.3.9/release.md", {200, "Older."});

  // The first case hides 1.3.9 and 1.3.8 because without a current version both count as newer and
  // lack metadata. In the last case nothing is newer than 1.4.0, so no pass request is made and
  // even its published notes stay empty. The final line break of the published notes is gone in
  // the expected text.
  struct Case {
    const char* current;
    std::vector<Release> want;
  } cases[] = {
      {"", {{"1.4.0", "# 1.4.0\n\nFaster.", "0.1.0"}}},
      {"1.3.9", {{"1.4.0", "# 1.4.0\n\nFaster.", "0.1.0"}, {"1.3.9", "", ""}, {"1.3.8", "", ""}}},
      {"1.4.0", {{"1.4.0", "", ""}, {"1.3.9", "", ""}, {"1.3.8", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    // A fresh cache: the first pass reads what is newer than current.
    Releases releases(kTTL, clock);
    auto list = releases.List(Context::Background(), c.current);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(*list, c.want);
  }
  // Versions at or below the running one are never asked for: only the pass without one read
  // the notes of 1.3.9.
  EXPECT_EQ(site.Count("/v1.3.9/release.md"), 1u);
  // Read once with no current version and once from 1.3.9; the case running 1.4.0 did not ask.
  EXPECT_EQ(site.Count("/v1.4.0/zarnu.json"), 2u);

  Releases releases(kTTL, clock);
  auto found = releases.Find(Context::Background(), "1.3.9", "1.4.0");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (Release{"1.4.0", "# 1.4.0\n\nFaster.", "0.1.0"}));
  // Find compares the whole string: 1.5.0 has no tag, v1.4.0 differs by its prefix, and
  // 1.4.0-worker is a tag but not a release version. A miss is an empty result, not an error.
  for (const char* missing : {"1.5.0", "v1.4.0", "1.4.0-worker"}) {
    auto none = releases.Find(Context::Background(), "1.3.9", missing);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << missing;
  }
  EXPECT_THAT(registry->Credentials(), IsEmpty());
}

// Runs with tool version 0.1.2. A minimum of 0.1.3 is refused and one of 0.1.2 is met, so equality
// is enough. A 403 or 404 for metadata counts as not published and the walk goes on, but a 500
// ends it with that error, even though 1.5.0 had already been refused for needing 0.3.0.
TEST_F(ReleasesOnRegistry, NewestCompatible) {
  tag({"1.5.0", "1.4.0", "1.3.0"});
  const std::string repo = registry->Address() + "/maker/app";
  struct Case {
    const char* name;
    std::map<std::string, Site::Answer> metas;  // by version; others 404
    std::string want, error;
  } cases[] = {
      {"the newest needs a newer tool",
       {{"1.5.0", {200, R"({"version":"1.5.0","minCli":"0.3.0"})"}},
        {"1.4.0", {200, R"({"version":"1.4.0","minCli":"0.2.0"})"}}},
       "",
       "every published release needs Zarnu CLI 0.3.0 or later; this is 0.1.2"},
      {"the newest is not published",
       {{"1.4.0", {200, R"({"version":"1.4.0","minCli":"0.1.0"})"}},
        {"1.3.0", {200, R"({"version":"1.3.0","minCli":"0.1.0"})"}}},
       "1.4.0",
       ""},
      {"an older one fits",
       {{"1.5.0", {200, R"({"version":"1.5.0","minCli":"0.1.3"})"}},
        {"1.4.0", {403, ""}},
        {"1.3.0", {200, R"({"version":"1.3.0","minCli":"0.1.2"})"}}},
       "1.3.0",
       ""},
      {"none has metadata", {}, "", "no published release of " + repo + " has a zarnu.json yet"},
      {"a metadata failure",
       {{"1.5.0", {200, R"({"version":"1.5.0","minCli":"0.3.0"})"}}, {"1.4.0", {500, ""}}},
       "",
       site.server.URL("/v1.4.0/zarnu.json") + " answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The site outlives each case, so all three versions are set every time; otherwise an answer
    // from the case before would leak into this one.
    for (const char* v : {"1.5.0", "1.4.0", "1.3.0"}) {
      auto it = c.metas.find(v);
      site.Set(std::string("/v") + v + "/zarnu.json",
               it != c.metas.end() ? it->second : Site::Answer{404, ""});
    }
    auto got = NewestCompatible(Context::Background());
    // A non-empty error marks a case that must fail; the others compare the version.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, c.want);
  }

  // A development build takes the newest published release.
  ScopedToolVersion dev("dev");
  // The last case left 1.4.0 answering 500, so success here also shows that the walk stops at
  // 1.5.0 despite its minimum of 9.0.0.
  site.Set("/v1.5.0/zarnu.json", {200, R"({"version":"1.5.0","minCli":"9.0.0"})"});
  auto got = NewestCompatible(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Meta{"1.5.0", "9.0.0"}));
}

TEST_F(ReleasesOnRegistry, TheFirstListingMustSucceed) {
  // No tag was made: the registry does not know the repository.
  const std::string url = "http://" + registry->Address() + "/v2/maker/app/tags/list";
  Releases releases(kTTL, clock);
  auto list = releases.List(Context::Background(), "1.3.9");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), url + " answered 404: repository name not known to registry");
  // The failed first call stored no list, so Find lists again and fails as well, rather than
  // reporting that the version was not found.
  auto found = releases.Find(Context::Background(), "1.3.9", "1.3.9");
  ASSERT_FALSE(found);

  // NewestCompatible puts the repository in front of the cause, whereas List passes the bare
  // listing error on.
  auto newest = NewestCompatible(Context::Background());
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error().message(), "listing releases in " + registry->Address() +
                                          "/maker/app: " + url +
                                          " answered 404: repository name not known to registry");
}

// Releases against the HTTP fixture playing both the registry and the release site, where the
// test changes the tags and makes the listing fail.
class ReleasesOnFixture : public ::testing::Test {
 protected:
  // The image repository and the release site share one server here; the request path decides
  // which part it plays. site is declared before both variables because their values come from its
  // server.
  ReleasesOnFixture()
      : repo_("ZARNU_IMAGE_REPOSITORY", site.server.Address() + "/maker/app"),
        base_url_("ZARNU_RELEASE_BASE_URL", site.server.URL("")) {}

  // Every call runs as 1.3.9, so that version is listed without any request for its files.
  Result<std::vector<Release>> list(Releases& r, const Context& ctx = Context::Background()) {
    return r.List(ctx, "1.3.9");
  }

  Site site;
  ScopedEnv repo_, base_url_;
  ScopedToolVersion tool_{"0.1.2"};
  base::FakeClock clock;
  CapturedLog log;
};

TEST_F(ReleasesOnFixture, RefreshesOncePerTTL) {
  site.Tags({"1.4.0", "1.3.9"});
  site.Publish("1.4.0", "0.1.0", "Four.");
  // Scripted before 1.3.10 is tagged, so it has no effect until a later step lists that version.
  site.Set("/v1.3.10/zarnu.json", {500, ""});
  Releases releases(kTTL, clock);

  // The steps share one cache and build on each other, at 0:00, 4:59, 5:00, 10:00, 10:00, 15:00
  // and 20:00 on the fake clock. 4:59 is still fresh and 5:00 already stale. At the second 10:00
  // the listing is repeated because the one before it failed.
  struct Step {
    const char* name;
    Duration advance;
    std::function<void()> change;
    std::vector<std::string> want;
    size_t listings;  // tag list requests so far
  } steps[] = {
      {"first", 0s, [] {}, {"1.4.0", "1.3.9"}, 1},
      {"fresh",
       kTTL - 1s,
       [&] {
         site.Tags({"1.5.0", "1.4.0", "1.3.9"});
       },
       {"1.4.0", "1.3.9"},
       1},
      {"stale: listed again, the new release read",
       1s,
       [&] { site.Publish("1.5.0", "0.1.0", "Five."); },
       {"1.5.0", "1.4.0", "1.3.9"},
       2},
      {"a failed listing keeps the last list",
       kTTL,
       [&] { site.Tags({}, 503); },
       {"1.5.0", "1.4.0", "1.3.9"},
       3},
      {"and is tried again on the next call", 0s, [] {}, {"1.5.0", "1.4.0", "1.3.9"}, 4},
      {"a metadata failure hides the version until a pass reads it",
       kTTL,
       [&] {
         site.Tags({"1.5.0", "1.4.0", "1.3.10", "1.3.9"});
       },
       {"1.5.0", "1.4.0", "1.3.9"},
       5},
      {"a pass a TTL later",
       kTTL,
       [&] { site.Publish("1.3.10", "0.1.0", ""); },
       {"1.5.0", "1.4.0", "1.3.10", "1.3.9"},
       6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Time moves and the site changes before the call, so each call meets the new state at the new
    // time.
    clock.Advance(s.advance);
    s.change();
    auto got = list(releases);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(versionsOf(*got), s.want);
    EXPECT_EQ(site.Count("/v2/maker/app/tags/list"), s.listings);
  }
  // Nothing known is asked for twice; what failed was asked for again.
  EXPECT_EQ(site.Count("/v1.4.0/zarnu.json"), 1u);
  EXPECT_EQ(site.Count("/v1.4.0/release.md"), 1u);
  EXPECT_EQ(site.Count("/v1.5.0/zarnu.json"), 1u);
  // Asked for at 15:00, where it failed with 500, and again at 20:00.
  EXPECT_EQ(site.Count("/v1.3.10/zarnu.json"), 2u);
  EXPECT_EQ(site.Count("/v1.3.9/zarnu.json"), 0u);
  // The clock has not moved since the last step, so this is answered from the cache.
  auto got = list(releases);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], (Release{"1.5.0", "Five.", "0.1.0"}));
  EXPECT_EQ((*got)[2], (Release{"1.3.10", "", "0.1.0"}));

  const std::string tags = site.server.URL("/v2/maker/app/tags/list");
  // One line for each of the two failed listings and one for the metadata of 1.3.10. Its notes,
  // which answered 404 in the same pass, leave no line.
  EXPECT_EQ(log.Text(), "[updater] listing releases failed, keeping the last list: " + tags +
                            " answered 503\n"
                            "[updater] listing releases failed, keeping the last list: " +
                            tags + " answered 503\n[updater] fetching " +
                            site.server.URL("/v1.3.10/zarnu.json") + " failed: " +
                            site.server.URL("/v1.3.10/zarnu.json") + " answered 500\n");
}

TEST_F(ReleasesOnFixture, NotesFailuresAreLoggedAndRetriedOnTheNextPass) {
  site.Tags({"1.5.0", "1.4.0", "1.3.9"});
  // Notes made of line breaks alone come back as an empty string, which is still stored as read.
  site.Publish("1.5.0", "0.1.0", "\n\n");
  site.Publish("1.4.0", "0.1.0", "");
  site.Set("/v1.4.0/release.md", {403, ""});
  Releases releases(kTTL, clock);
  auto got = list(releases);
  ASSERT_TRUE(got) << got.error().message();
  // 1.4.0 is listed despite its failed notes, because its metadata alone decides whether it shows.
  EXPECT_EQ(*got, (std::vector<Release>{
                      {"1.5.0", "", "0.1.0"}, {"1.4.0", "", "0.1.0"}, {"1.3.9", "", ""}}));
  EXPECT_EQ(log.Text(), "[updater] fetching release notes for 1.4.0 failed: " +
                            site.server.URL("/v1.4.0/release.md") + " answered 403\n");

  site.Set("/v1.4.0/release.md", {200, "Four."});
  // A pass with failures still counts as done, so the retry needs a full TTL to go by.
  clock.Advance(kTTL);
  got = list(releases);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], (Release{"1.4.0", "Four.", "0.1.0"}));
  // Empty notes were stored: not asked for again.
  EXPECT_EQ(site.Count("/v1.5.0/release.md"), 1u);
  EXPECT_EQ(site.Count("/v1.4.0/release.md"), 2u);
}

TEST_F(ReleasesOnFixture, TheNotesBudgetEndsAPass) {
  site.Tags({"1.5.0", "1.4.0", "1.3.9"});
  site.Publish("1.5.0", "0.1.0", "Five.");
  // Overrides the notes just published with a ten-second delay, far beyond the one-second budget
  // given below.
  site.Set("/v1.5.0/release.md", {200, "Five.", 10s});
  site.Publish("1.4.0", "0.1.0", "Four.");
  Releases releases(kTTL, clock, 1s);
  auto started = std::chrono::steady_clock::now();
  auto got = list(releases);
  // Measured in real time, since the fake clock stands still: the bound lies between the budget of
  // 1s and the delay of 10s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(got) << got.error().message();
  // The budget is shared: what came after the slow request was cut off as well.
  EXPECT_EQ(versionsOf(*got), (std::vector<std::string>{"1.5.0", "1.3.9"}));
  EXPECT_THAT(log.Text(), HasSubstr("[updater] fetching release notes for 1.5.0 failed: "));
  EXPECT_THAT(log.Text(), HasSubstr("[updater] fetching " + MetaURL("1.4.0") + " failed: "));

  // The pass counts: the next one waits a TTL.
  site.Set("/v1.5.0/release.md", {200, "Five."});
  // The site would answer at once now, but the fake clock has not moved, so no pass runs and 1.4.0
  // stays hidden.
  got = list(releases);
  ASSERT_TRUE(got);
  EXPECT_EQ(versionsOf(*got), (std::vector<std::string>{"1.5.0", "1.3.9"}));
  clock.Advance(kTTL);
  got = list(releases);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<Release>{
                {"1.5.0", "Five.", "0.1.0"}, {"1.4.0", "Four.", "0.1.0"}, {"1.3.9", "", ""}}));
}

TEST_F(ReleasesOnFixture, APassTheCallerAbandonsIsRunAgain) {
  site.Tags({"1.5.0", "1.4.0", "1.3.9"});
  site.Publish("1.5.0", "0.1.0", "Five.");
  site.Set("/v1.5.0/release.md", {200, "Five.", 10s});
  site.Publish("1.4.0", "0.1.0", "Four.");
  Releases releases(kTTL, clock);
  // The caller's second runs out well before the default notes budget of ten seconds, so it is the
  // caller's context that ends the pass.
  auto [ctx, cancel] = Context::Background().WithTimeout(1s);
  auto got = list(releases, ctx);
  cancel();
  // The call still succeeds: the tags were listed before the time ran out, and a cut pass returns
  // no error.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(versionsOf(*got), (std::vector<std::string>{"1.5.0", "1.3.9"}));

  // The retry, at the same time: the pass runs again.
  site.Set("/v1.5.0/release.md", {200, "Five."});
  // The clock has not moved, so the version list is still fresh; only the notes pass runs again,
  // because the abandoned one recorded no time.
  got = list(releases);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            (std::vector<Release>{
                {"1.5.0", "Five.", "0.1.0"}, {"1.4.0", "Four.", "0.1.0"}, {"1.3.9", "", ""}}));
  // The metadata read before the cut was kept, so the second pass asked for the notes of 1.5.0
  // alone.
  EXPECT_EQ(site.Count("/v1.5.0/zarnu.json"), 1u);
}

}  // namespace
}  // namespace zarnu::updater
