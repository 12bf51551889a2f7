// add gateway-cloudflare --remote and remove gateway-cloudflare --remote, run as the binary
// away from a server against the Cloudflare fixture and a local release site; one run in a
// network namespace of its own, whose source repository sits on an address beyond loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zarnu/printed_testing.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using testutil::ZarnuRun;

constexpr const char* kToken = "cf-test-token-remote";
constexpr const char* kName = "zarnu-mail-acme-test";
// The Worker's name, then the account's subdomain acme-co from SetUp, then workers.dev. It has to
// change together with either of them.
const std::string kEndpoint = "https://zarnu-mail-acme-test.acme-co.workers.dev";
// Compared as text, so the order of the keys counts: domain, endpoint, id, name. It is built from
// kEndpoint, which therefore has to be defined above it.
const std::string kEntry = R"({"domain":"acme.test","endpoint":")" + kEndpoint +
                           R"(","id":"zarnu-cloudflare-acme-test","name":"acme.test"})";

// The requests after the first skip that change something at Cloudflare.
std::vector<std::string> writes(const std::vector<testutil::HTTPFixture::Request>& requests,
                                size_t skip) {
  // skip is the number of requests noted before a run, so that the writes of earlier runs on the
  // same fixture are left out; 0 takes the whole log. If nothing was asked since, the loop does
  // not start and the list is empty.
  std::vector<std::string> out;
  for (size_t i = skip; i < requests.size(); ++i) {
    if (requests[i].method != "GET") out.push_back(requests[i].method + " " + requests[i].path);
  }
  return out;
}

class RemoteCloudflare : public ::testing::Test {
 protected:
  // GoogleTest builds the class anew for each test, so tests do not see each other's gateways,
  // while the runs inside one test share the account and find what the earlier ones left.
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    cf_.AddToken(kToken);
    cf_.AddZone({"z1", "acme.test", "acc1"});
    cf_.SetWorkersSubdomain("acc1", "acme-co");
    site_.SetLatest("gateway-cloudflare", "0.4.2");
    site_.PublishCloudflare("0.4.2");
  }
  // GoogleTest calls this after a fatal failure in the body too, so the fixtures' problems are
  // reported even when a test stopped early.
  void TearDown() override {
    EXPECT_THAT(cf_.Problems(), IsEmpty());
    EXPECT_THAT(site_.Problems(), IsEmpty());
  }

  // zarnu <args> on a machine without an install, with the token in the environment and a
  // temporary folder of the test's own.
  ZarnuRun run(const std::vector<std::string>& args) {
    ZarnuRun r = testutil::RunZarnu(
        {.args = args,
         .env = {std::string("CLOUDFLARE_API_TOKEN=") + kToken, "TMPDIR=" + tmp_.path().string()}});
    // Applies to runs that fail as well. The exit status is left to the caller, since some tests
    // expect 1.
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a temporary folder was left behind";
    return r;
  }

  CloudflareFixture cf_;
  testutil::ReleaseFixture site_;
  testutil::TempDir tmp_;
};

// Three runs on one account: add, add again, remove. The domain is given as " Acme.TEST. " and has
// to come out as acme.test, without the spaces, the capitals and the final dot, in all names and
// lines.
TEST_F(RemoteCloudflare, AddPrintsTheTokenAndTheEntryAndRemoveTakesTheGatewayAway) {
  ZarnuRun first = run({"add", "gateway-cloudflare", "--remote", "--domain", " Acme.TEST. ",
                        "--addresses", "a@acme.test"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // The admin token is new on every run: read it from its line.
  auto lines = base::Split(first.out, "\n");
  // Finds the heading and takes the line after it. The fatal check that follows keeps the end of
  // the list from being read when the heading is missing.
  auto at = std::find(lines.begin(), lines.end(),
                      "The gateway's admin token (API_TOKEN), shown once; zarnu gateway token "
                      "needs it:");
  ASSERT_NE(at, lines.end()) << first.out;
  std::string token = std::string(base::TrimSpace(*(at + 1)));
  // 64 digits of lowercase hex stand for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The whole output is compared, so the order of the steps is part of the test: database and
  // bucket before the Worker, the Worker before routing, and the token and entry last, once all
  // steps are done.
  EXPECT_EQ(
      first.out,
      "Needs: the domain's zone on this Cloudflare account, Workers Paid (Email Sending to "
      "any recipient), and Email Sending, which is in beta.\n" +
          done("Downloaded the gateway for 0.4.2") + done("D1 database " + std::string(kName)) +
          done("R2 bucket zarnu-mail-acme-test-raw") + done("Worker " + kEndpoint) +
          done("Email Routing to the Worker for a@acme.test") + done("DNS TXT acme.test") +
          done("DNS MX cf-bounce.acme.test") + done("DNS TXT cf-bounce._domainkey.acme.test") +
          done("Email Sending for acme.test") +
          "\nThe gateway's admin token (API_TOKEN), shown once; zarnu gateway token needs "
          "it:\n  " +
          token +
          "\n\nAdd this server under Dashboard → System, or store it with zarnu config set "
          "--env-file:\n  " +
          kEntry + "\n  ZARNU_CLOUDFLARE_SERVERS=[" + kEntry + "]\n");
  ASSERT_EQ(cf_.RoutingRules("z1").size(), 1u);
  ASSERT_TRUE(cf_.Worker("acc1", kName));
  // The token shown is the one uploaded with the Worker; a different one would lock the operator
  // out of the admin API.
  EXPECT_NE(cf_.Worker("acc1", kName)->metadata.find(token), std::string::npos);

  // The address now has a capital A. It has to be taken for the same address, so there is still
  // one rule. The admin token is replaced, and the one from the first run must not be printed
  // again.
  ZarnuRun second = run({"add", "gateway-cloudflare", "--remote", "--domain", "acme.test",
                         "--addresses", "A@acme.test"});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out.find(token), std::string::npos) << "the admin token was not made anew";
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 1u);

  ZarnuRun removed =
      run({"remove", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--purge"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  // The rule goes before the Worker it points to, then the database and the bucket. The server
  // entry is beyond the command's reach, so the last line asks the operator to remove it.
  EXPECT_EQ(removed.out,
            done("Deleted the routing rule Zarnu a@acme.test") +
                done("Deleted the Worker " + std::string(kName)) +
                done("Deleted the D1 database " + std::string(kName)) +
                done("Deleted the R2 bucket zarnu-mail-acme-test-raw") +
                "Remove the server zarnu-cloudflare-acme-test from Dashboard → System, or drop it "
                "from ZARNU_CLOUDFLARE_SERVERS.\n");
  EXPECT_THAT(cf_.RoutingRules("z1"), IsEmpty());
  EXPECT_FALSE(cf_.Worker("acc1", kName));
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
  EXPECT_THAT(cf_.Buckets("acc1"), IsEmpty());
}

// Bad input is refused before any request. The release that does not exist is noticed after the
// zone lookup but before anything is created. The line break in the domain is shown as \n in the
// message, and of two addresses only the bad one is named.
TEST_F(RemoteCloudflare, FailuresNameTheCauseAndLeaveNoFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    // Also says whether the release site is asked, since a run gets there only after the zone
    // lookup.
    bool asksCloudflare;
  } cases[] = {
      {"no domain", {"add", "gateway-cloudflare", "--remote"}, "Pass --domain example.com.", false},
      {"a line in the domain",
       {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test\nX=1"},
       "--domain \"acme.test\\nX=1\" is not a domain name such as example.com.",
       false},
      {"remove without a domain",
       {"remove", "gateway-cloudflare", "--remote"},
       "Pass --domain example.com.",
       false},
      {"a release that is not published",
       {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--version", "9.9.9"},
       "GET " + site_.server().URL("/releases") +
           "/gateway-cloudflare/v9.9.9/SHA256SUMS: HTTP 404.",
       true},
      {"a value that is no address",
       {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--addresses",
        "a@acme.test,Ann <b@acme.test>"},
       "--addresses \"Ann <b@acme.test>\" is not an e-mail address.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixtures are shared by the rows, so growth during this run is what counts and not the
    // totals.
    size_t before = cf_.Requests().size(), fetched = site_.Fetched().size();
    ZarnuRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), c.error);
    EXPECT_EQ(cf_.Requests().size() > before, c.asksCloudflare);
    // Only a refusal after the zone lookup has asked the release site.
    EXPECT_EQ(site_.Fetched().size() > fetched, c.asksCloudflare);
  }
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
}

// Dots become dashes in the name, so mail-acme.test and mail.acme-test both give mail-acme-test.
// Without the refusal the second install would overwrite the Worker and share the database of the
// first.
TEST_F(RemoteCloudflare, ADomainWhoseSlugAnotherDomainHoldsIsRefusedBeforeAnyChange) {
  cf_.AddZone({"z2", "mail-acme.test", "acc1"});
  cf_.AddZone({"z3", "mail.acme-test", "acc1"});
  ZarnuRun installed = run({"add", "gateway-cloudflare", "--remote", "--domain", "mail-acme.test"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  // Kept to compare with the Worker after the refused run.
  auto worker = cf_.Worker("acc1", "zarnu-mail-mail-acme-test");
  ASSERT_TRUE(worker);

  size_t before = cf_.Requests().size();
  ZarnuRun r = run({"add", "gateway-cloudflare", "--remote", "--domain", "mail.acme-test"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(r.err),
            "mail.acme-test and mail-acme.test would share the name zarnu-mail-mail-acme-test; "
            "remove the gateway of mail-acme.test first.");
  // Lookups are allowed, as the run needs them to learn which domain holds the name; a change is
  // not.
  EXPECT_THAT(writes(cf_.Requests(), before), IsEmpty());
  EXPECT_EQ(cf_.Worker("acc1", "zarnu-mail-mail-acme-test")->metadata, worker->metadata);
  EXPECT_THAT(cf_.RoutingRules("z3"), IsEmpty());
  EXPECT_THAT(cf_.SendingSubdomains("z3"), IsEmpty());
  ASSERT_EQ(cf_.D1("acc1").size(), 1u);
  // The one query is from the first install. A second would mean that the refused run had touched
  // the other domain's database.
  EXPECT_EQ(cf_.D1("acc1")[0].queries.size(), 1u);
}

TEST_F(RemoteCloudflare, AddressesLeaveWhatRoutesElsewhere) {
  cf_.AddRoutingRule("z1", {"",
                            "Bob's inbox",
                            {{"literal", "to", "bob@acme.test"}},
                            {{"forward", {"bob@elsewhere.test"}}},
                            true});
  CloudflareFixture::RoutingRule elsewhere{
      "catch_all", "Everyone", {{"all", "", ""}}, {{"forward", {"ops@elsewhere.test"}}}, true};
  cf_.SetCatchAll("z1", elsewhere);

  ZarnuRun r = run({"add", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--addresses",
                    "NEW@acme.test,new@acme.test", "--addresses", " Bob@acme.test"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // One unbroken block, so both warnings have to come after the Worker's line and before the line
  // for the new rule.
  EXPECT_THAT(r.out, HasSubstr(done("Worker " + kEndpoint) +
                               warned("bob@acme.test keeps its rule Bob's inbox") +
                               warned("The catch-all rule of acme.test routes elsewhere; mail to "
                                      "other addresses keeps going there") +
                               done("Email Routing to the Worker for new@acme.test")));
  EXPECT_EQ(cf_.CatchAll("z1"), elsewhere);
  auto rules = cf_.RoutingRules("z1");
  // Bob's old rule and one new rule. Fatal, because the lines below index both.
  ASSERT_EQ(rules.size(), 2u) << "NEW@ and new@ make one rule";
  EXPECT_EQ(rules[0].actions,
            (std::vector<CloudflareFixture::Action>{{"forward", {"bob@elsewhere.test"}}}));
  EXPECT_EQ(rules[1].name, "Zarnu new@acme.test");
  EXPECT_EQ(rules[1].matchers,
            (std::vector<CloudflareFixture::Matcher>{{"literal", "to", "new@acme.test"}}));
}

TEST_F(RemoteCloudflare, AReleaseFileThatFailsItsSumChangesNothing) {
  site_.PublishCloudflare("0.5.0", {}, testutil::ReleaseFixture::Listed::Yes);
  const std::string base = site_.server().URL("");
  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"the zip", "/releases/gateway-cloudflare/v0.5.0/gateway-cloudflare.zip",
       base + "/releases/gateway-cloudflare/v0.5.0/gateway-cloudflare.zip does not match its "
              "SHA256SUMS entry."},
      {"the schema at the tag", "/raw/gateway-cloudflare-v0.5.0/apps/gateway-cloudflare/schema.sql",
       base + "/raw/gateway-cloudflare-v0.5.0/apps/gateway-cloudflare/schema.sql does not match "
              "its SHA256SUMS entry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Published again for each row, which takes back what the row before tampered with; otherwise
    // the second row could fail on the zip and not on the schema.
    site_.PublishCloudflare("0.5.0", {}, testutil::ReleaseFixture::Listed::Yes);
    // Replaces the file but not its entry in SHA256SUMS. As a schema the new text is valid SQL, so
    // only the comparison of sums can stop it from being run.
    site_.Tamper(c.path, "CREATE TABLE IF NOT EXISTS t (a);\nCREATE TABLE stolen (b);");
    size_t before = cf_.Requests().size();
    ZarnuRun r = run(
        {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--version", "0.5.0"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), c.error);
    // The files are checked before the first change at Cloudflare, so a bad one leaves nothing to
    // undo.
    EXPECT_THAT(writes(cf_.Requests(), before), IsEmpty());
  }
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
  EXPECT_FALSE(cf_.Worker("acc1", kName));
}

// Runs fn on a thread of its own inside a network namespace of its own: its loopback, and a veth
// pair whose ends both stay inside, one holding 10.203.0.1/24. Nothing there reaches beyond this
// machine: no other interface, no route out. The namespace goes with the thread and what fn
// started in it.
void inOwnNetwork(const std::function<void()>& fn) {
  // unshare changes the network of the calling thread alone, so the rest of the test process keeps
  // its own. Sockets opened and processes started by fn belong to the new namespace, which is why
  // fn has to build its fixtures itself.
  std::thread t([&fn] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    // A new namespace starts with its loopback down, and the fixtures need it. The pair has to
    // exist before it gets an address, and both ends have to be up before the link carries
    // anything.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "zarnu0", "type", "veth", "peer", "name", "zarnu1"},
             {"ip", "addr", "add", "10.203.0.1/24", "dev", "zarnu0"},
             {"ip", "link", "set", "zarnu0", "up"},
             {"ip", "link", "set", "zarnu1", "up"}}) {
      auto r = base::Run(Context::Background(), {.argv = argv});
      if (!r) {
        // A failed step fails the test and leaves fn out, so that a half-built network cannot pass
        // for a result.
        ADD_FAILURE() << base::Join(argv, " ") << ": " << r.error().message();
        return;
      }
    }
    fn();
  });
  // fn is captured by reference, so the thread must end before this function returns.
  t.join();
}

// Not a test of the class above: its fixtures would open their sockets on the test's main thread,
// in the outer network, where the command run inside the namespace could not reach them.
TEST(RemoteCloudflareSource, PlainHTTPFromAnAddressBeyondLoopbackIsRefused) {
  if (!testutil::NeedRoot()) GTEST_SKIP();
  inOwnNetwork([] {
    CloudflareFixture cf;
    cf.AddToken(kToken);
    cf.AddZone({"z1", "acme.test", "acc1"});
    testutil::ReleaseFixture site;
    site.SetLatest("gateway-cloudflare", "0.4.2");
    site.PublishCloudflare("0.4.2");
    // The source repository on an address of the namespace that is not loopback.
    testutil::HTTPFixture raw(testutil::HTTPFixture::Options{.address = "10.203.0.1"});
    // Gives the same text for any path below /raw/; the request is not looked at.
    raw.Handle("GET", "/raw/", [](const testutil::HTTPFixture::Request&) {
      return testutil::HTTPFixture::Response::Text(200, testutil::CloudflareRelease{}.wrangler);
    });
    const std::string wrangler =
        raw.URL("/raw/gateway-cloudflare-v0.4.2/apps/gateway-cloudflare/wrangler.jsonc");
    // It is served there.
    auto served = base::Run(Context::Background(), {.argv = {"curl", "-sf", wrangler}});
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(*served, testutil::CloudflareRelease{}.wrangler);

    testutil::TempDir tmp;
    // The tests' loopback guard would stop a connection there too, but only when connecting and
    // with a message of its own: the refusal asserted is the tool's, before any connection.
    ZarnuRun r = testutil::RunZarnu(
        {.args = {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test"},
         .env = {std::string("CLOUDFLARE_API_TOKEN=") + kToken, "TMPDIR=" + tmp.path().string(),
                 "ZARNU_SOURCE_RAW_URL=" + raw.URL("/raw")}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err),
              wrangler + " is not https; release files are fetched only over https.");
    EXPECT_EQ(raw.RequestCount(), 1u) << "a request beyond the check's own";
    // The fixture is new in this test, so the whole log is looked at. This check and the two after
    // it do by hand what RemoteCloudflare does in TearDown and run.
    EXPECT_THAT(writes(cf.Requests(), 0), IsEmpty());
    EXPECT_THAT(cf.Problems(), IsEmpty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  });
}

}  // namespace
}  // namespace zarnu::cmd
