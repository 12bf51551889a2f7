/*
 * Tests the two rendered texts without writing an install: Render for the Caddyfile, Page for the
 * maintenance page. Layout is held by golden files, while single rules such as UTC times, refused
 * hosts and refused versions are checked on fragments and error messages. The page's script is run
 * for real under Node, with a plan that sets the clock and the site's answers, and the test reads
 * back a JSON report of what the script showed and fetched. Golden files and the script runner are
 * found by relative path, so the tests must run in the package's folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/caddy/caddy_testing.h"
#include "internal/testutil/testutil.h"

namespace zarnu::caddy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The sites in the order Sites returns them. The file tests reach the same golden files starting
// from a state, so the two must stay in step.
const std::vector<Site> kAll = {{"mail.example.com", "app:3000"},
                                {"resend.example.com", "gateway-resend:8787"},
                                {"storage.mail.example.com", "objstore:9000"}};

// Sets the machine's clock zone for the life of the object.
class LocalZone {
 public:
  // TZ belongs to the whole process, so the zone also applies to other threads while the object
  // lives.
  explicit LocalZone(const char* zone) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* tz = ::getenv("TZ")) old_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Puts the old value back and calls tzset again, so that the C library's idea of the zone
  // follows the variable.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as TZ set to an empty text; the first
  // must be unset again.
  std::optional<std::string> old_;
};

TEST(RenderTest, ServingSites) {
  auto text = Render(kAll, std::nullopt);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, golden("serving.Caddyfile"));
}

// Freezing goes by the upstream app:3000; the gateway and the object store stay plain proxies.
TEST(RenderTest, OnlyTheAppSiteFreezes) {
  auto text = Render(kAll, MaintenanceInfo{at("2025-03-03T09:05:00Z"), "1.4.0"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, golden("frozen.Caddyfile"));
}

TEST(RenderTest, SinceIsUTCToTheSecond) {
  // A zone 5:45 ahead of UTC, so local time leaking in would show: the start below is 09:05:42 in
  // UTC but 14:50:42 there. The fraction .987 must be cut off, not rounded up to 43.
  LocalZone zone("Asia/Kathmandu");
  auto text = Render({{"mail.example.com", "app:3000"}},
                     MaintenanceInfo{at("2025-03-03T11:05:42.987+02:00"), ""});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\theader Zarnu-Maintenance \"2025-03-03T09:05:42Z\"\n"), std::string::npos);
  EXPECT_NE(
      text->find(
          "\t\trespond `{\"error\":\"maintenance\",\"since\":\"2025-03-03T09:05:42Z\"}` 503\n"),
      std::string::npos);
  // No version recorded: no version header.
  EXPECT_EQ(text->find("Zarnu-Version"), std::string::npos);
}

// No sites is not an error, even with a maintenance record: there is no block to write, so the
// text is empty.
TEST(RenderTest, NoSitesNoText) {
  auto text = Render({}, MaintenanceInfo{at("2025-03-03T09:05:00Z"), "1.4.0"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
}

TEST(RenderTest, RefusesHostsThatAreNotPlainNames) {
  // Each entry breaks one rule of a plain name: a forbidden character, an empty label, a hyphen at
  // a label's edge, or a label of 64 characters, one over the limit. The last holds bytes outside
  // ASCII; such names pass only in their xn-- form.
  for (std::string host : std::vector<std::string>{
           "", "mail example.com", "mail.example.com {", "mail}.example.com",
           "mail.example.com\nevil.example", "https://mail.example.com", "mail.example.com:8443",
           "mail.example.com/x", "*.example.com", "mail..example.com", ".example.com",
           "example.com.", "-mail.example.com", "mail-.example.com", "{$HOME}.example.com",
           "mail.exa\tmple.com", std::string(64, 'a') + ".example.com",
           "m\xC3\xA4il.example.com"}) {
    SCOPED_TRACE(base::Quote(host));
    // The bad host comes second, after one that is accepted, so a late refusal must still discard
    // the whole text.
    auto text =
        Render({{"mail.example.com", "app:3000"}, {host, "gateway-resend:8787"}}, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "rendering the Caddyfile: site address " + base::Quote(host) +
                                          " is not a plain host name");
  }
}

TEST(RenderTest, AcceptsPlainHostNames) {
  // The last name has a label of exactly 63 characters, the longest allowed. An IPv4 address
  // passes because its parts are labels made of digits.
  for (std::string host : std::vector<std::string>{"Mail.Example.COM", "a-b.example", "localhost",
                                                   "xn--bcher-kva.example", "127.0.0.1",
                                                   std::string(63, 'a') + ".example.com"}) {
    SCOPED_TRACE(host);
    auto text = Render({{host, "app:3000"}}, std::nullopt);
    ASSERT_TRUE(text) << text.error().message();
    // The host is written as given: Mail.Example.COM keeps its capitals.
    EXPECT_EQ(*text, host + " {\n\treverse_proxy app:3000\n}\n");
  }
}

TEST(RenderTest, RefusesVersionsThatCannotBeQuoted) {
  // The explicit length 4 keeps the NUL as the fourth character; without it the string would end
  // at "1.4", which is accepted.
  for (std::string version :
       std::vector<std::string>{"1.4\"", "1.4\\", "{$SECRET}", "{http.request.host}", "1.4\n}",
                                std::string("1.4\0", 4)}) {
    SCOPED_TRACE(base::Quote(version));
    auto text = Render(kAll, MaintenanceInfo{at("2025-03-03T09:05:00Z"), version});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "rendering the Caddyfile: app version " +
                                          base::Quote(version) + " cannot go in a header");
  }
  // Blanks, hyphens and parentheses do no harm between quotes, so they must pass.
  auto text = Render(kAll, MaintenanceInfo{at("2025-03-03T09:05:00Z"), "1.4.0-rc.1 (build 7)"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\theader Zarnu-Version \"1.4.0-rc.1 (build 7)\"\n"), std::string::npos);
  // Without maintenance the version is not used.
  EXPECT_TRUE(Render(kAll, std::nullopt));
}

TEST(PageTest, Golden) {
  auto page = Page({at("2025-03-03T09:05:00Z"), "1.4.0"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page, golden("maintenance.html"));
}

// In this zone midnight UTC on 1 January 2025 is still 19:00 on 31 December 2024, so a page using
// local time would get even the year wrong. Other cases check that 23:59:59.999 does not round up
// to the next day, and that an offset can move the start into another month.
TEST(PageTest, SinceInEnglishAndUTC) {
  LocalZone zone("America/New_York");
  struct Case {
    std::string start;
    std::string since;
    std::string iso;
  };
  std::vector<Case> cases = {
      {"2025-01-01T00:00:00Z", "00:00 UTC on 1 January 2025", "2025-01-01T00:00:00Z"},
      {"2025-02-28T23:59:59.999Z", "23:59 UTC on 28 February 2025", "2025-02-28T23:59:59Z"},
      {"2025-03-03T11:05:00+02:00", "09:05 UTC on 3 March 2025", "2025-03-03T09:05:00Z"},
      {"2024-04-10T07:30:00Z", "07:30 UTC on 10 April 2024", "2024-04-10T07:30:00Z"},
      {"2024-05-31T12:00:00Z", "12:00 UTC on 31 May 2024", "2024-05-31T12:00:00Z"},
      {"2024-06-01T01:02:03-05:00", "06:02 UTC on 1 June 2024", "2024-06-01T06:02:03Z"},
      {"2024-07-04T18:45:00Z", "18:45 UTC on 4 July 2024", "2024-07-04T18:45:00Z"},
      {"2024-08-15T09:00:00Z", "09:00 UTC on 15 August 2024", "2024-08-15T09:00:00Z"},
      {"2024-09-09T09:09:09Z", "09:09 UTC on 9 September 2024", "2024-09-09T09:09:09Z"},
      {"2024-10-20T20:20:00Z", "20:20 UTC on 20 October 2024", "2024-10-20T20:20:00Z"},
      {"2024-11-30T23:00:00-02:00", "01:00 UTC on 1 December 2024", "2024-12-01T01:00:00Z"},
      {"1999-12-31T23:59:00Z", "23:59 UTC on 31 December 1999", "1999-12-31T23:59:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto page = Page({at(c.start), ""});
    ASSERT_TRUE(page) << page.error().message();
    // The sentence people read stops at the minute, while the script's constant keeps the second:
    // 06:02 against 06:02:03Z.
    EXPECT_NE(page->find("<span id=\"elapsed\" hidden></span>Since " + c.since + ".</p>"),
              std::string::npos);
    EXPECT_NE(page->find("const start = new Date(\"" + c.iso + "\");"), std::string::npos);
  }
}

// Runs the page's script under Node with a stand-in browser (testdata/page_script.js).
class PageScriptTest : public testing::Test {
 protected:
  // Without Node the tests are skipped on a developer's machine but fail in CI, where a skip could
  // go unnoticed. In either case the test body does not run.
  void SetUp() override {
    auto node = base::LookPath("node");
    if (!node) {
      if (testutil::InCI()) FAIL() << "node is needed to run the maintenance page's script";
      GTEST_SKIP() << "node is not installed";
    }
    node_ = *node;
    auto page = Page({start_, ""});
    ASSERT_TRUE(page) << page.error().message();
    testutil::WriteTestFile(dir_ / "maintenance.html", *page);
  }

  // now and each tick's time are offsets from the start.
  json run(Duration now, const std::vector<std::pair<Duration, std::string>>& ticks = {}) {
    // Turns an offset into milliseconds since the Unix epoch, the unit Date.now() uses in the
    // page.
    auto ms = [&](Duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>((start_ + d).time_since_epoch())
          .count();
    };
    json plan = {{"now", ms(now)}, {"ticks", json::array()}};
    for (const auto& [t, answer] : ticks)
      plan["ticks"].push_back({{"now", ms(t)}, {"answer", answer}});
    auto out = base::Run(
        Context::Background(),
        {{node_, "testdata/page_script.js", (dir_ / "maintenance.html").string(), plan.dump()}});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only return from a void function.
    // On failure a null value goes back, and the caller's comparisons then fail too.
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return json();
    // With exceptions off, bad output gives a discarded value that the next line reports together
    // with the raw text.
    json result = json::parse(*out, nullptr, false);
    EXPECT_FALSE(result.is_discarded()) << *out;
    return result;
  }

  std::string node_;
  testutil::TempDir dir_;
  TimePoint start_ = at("2025-03-03T09:05:00Z");
};

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST_F(PageScriptTest, ShowsHowLongMaintenanceHasLasted) {
  struct Case {
    Duration since;
    std::string text;
  };
  // Minutes are rounded down and at most two units are shown. 24 h 20 min is 1460 minutes, or 1
  // day, 0 hours and 20 minutes: the hours are zero and minutes are not shown beside days, leaving
  // "1 d". 50 h 59 min gives "2 d 2 h" in the same way.
  std::vector<Case> cases = {
      {seconds(0), "Down for less than a minute. "},
      {seconds(59), "Down for less than a minute. "},
      {seconds(60), "Down for 1 min. "},
      {minutes(59), "Down for 59 min. "},
      {minutes(125), "Down for 2 h 5 min. "},
      {minutes(180), "Down for 3 h. "},
      {hours(24) + minutes(20), "Down for 1 d. "},
      {hours(50) + minutes(59), "Down for 2 d 2 h. "},
      {-minutes(5), "Down for less than a minute. "},  // a clock behind the server's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.since));
    json out = run(c.since);
    EXPECT_EQ(out["start"]["text"], c.text);
    EXPECT_EQ(out["start"]["hidden"], false);
    // Loading the page shows the time at once but asks the site nothing; the first request waits
    // for the timer.
    EXPECT_EQ(out["start"]["fetches"], 0);
  }
}

TEST_F(PageScriptTest, ReloadsOnceMaintenanceIsOver) {
  // The second answer names the same instant with another offset, so comparing times rather than
  // texts keeps the page from reloading. The "error" answer must not reload either, as the next
  // check tries again. A missing header, a later start and a text that is no time each cause a
  // reload; the last because an invalid date yields NaN, which equals nothing.
  json out = run(seconds(59), {
                                  {minutes(125), "2025-03-03T09:05:00Z"},
                                  {minutes(126), "2025-03-03T11:05:00+02:00"},
                                  {minutes(127), "error"},
                                  {minutes(128), "none"},
                                  {minutes(129), "2025-03-03T09:06:00Z"},
                                  {minutes(130), "not a time"},
                              });
  // Two timers of 30 seconds each: one redraws the elapsed time, the other asks the site.
  EXPECT_EQ(out["timers"], json::parse("[30000,30000]"));
  ASSERT_EQ(out["ticks"].size(), 6u);
  struct Want {
    std::string text;
    int reloads;
  };
  // The reloads are counted for each tick on its own, not added up: the last three ticks have one
  // each.
  std::vector<Want> want = {
      {"Down for 2 h 5 min. ", 0}, {"Down for 2 h 6 min. ", 0}, {"Down for 2 h 7 min. ", 0},
      {"Down for 2 h 8 min. ", 1}, {"Down for 2 h 9 min. ", 1}, {"Down for 2 h 10 min. ", 1},
  };
  // The script asks for its own address, query included. Accepting only JSON gets the small answer
  // instead of the page, and "manual" keeps a redirect from being followed, so the header is read
  // from this site's own answer.
  json request = json::parse(
      R"({"url":"https://mail.example.com/inbox?x=1","options":{"headers":{"Accept":"application/json"},"cache":"no-store","redirect":"manual"}})");
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(out["ticks"][i].dump());
    EXPECT_EQ(out["ticks"][i]["text"], want[i].text);
    EXPECT_EQ(out["ticks"][i]["reloads"], want[i].reloads);
    // Exactly one request in each tick, the failed one included.
    EXPECT_EQ(out["ticks"][i]["fetches"], json::array({request}));
  }
}

}  // namespace
}  // namespace zarnu::caddy
