/*
 * Runs the shared gateway helpers and the Cloudflare component against a fixture account and a
 * fixture release site, and compares errors and printed output word for word. GatewaysTest sends
 * the ui output to a string and hands tokens over through the environment variable, so a test
 * switches between a working, a refused and no token without touching the client.
 * CloudflareGatewayTest adds the release site and a temporary install folder, on which a test
 * opens a change from a state, runs the component and saves. Streams and environment belong to the
 * whole process, so what a test sets there must be reset before the next one runs.
 */
#include "internal/components/gateways.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/components/parts.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::components {
namespace {

using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using testutil::HTTPFixture;

// The token that the fixture accepts; "cf-expired" is its refused counterpart.
constexpr const char* kToken = "cf-test-token-components";

// The ui package's output captured, no terminal on its streams unless a test gives it one.
class GatewaysTest : public ::testing::Test {
 protected:
  // A token from the shell that runs the tests must not reach them, so the variable is cleared
  // before anything else. TERM is fixed so that the output does not depend on the caller's
  // terminal.
  void SetUp() override {
    ::unsetenv("CLOUDFLARE_API_TOKEN");
    ::setenv("TERM", "xterm", 1);
    // A pipe is no terminal, so a question fails at once with ui::ErrNoTerminal instead of waiting
    // for an answer.
    ASSERT_EQ(::pipe(pipe_), 0);
    ui::SetStreams(ui::Streams{&out_, pipe_[0], pipe_[1], pipe_[1]});
    cf_.AddToken(kToken);
    cf_.AddToken("cf-expired", "expired");
    // The account's one zone; tests that need a missing zone use a domain outside acme.test.
    cf_.AddZone({"z1", "acme.test", "acc1"});
  }
  void TearDown() override {
    // The streams are put back before the pipe is closed, so that ui is not left with closed
    // descriptors or a pointer to out_.
    ui::SetStreams(ui::Streams{});
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    ::unsetenv("CLOUDFLARE_API_TOKEN");
    // Fails a test whose own checks passed if the fixture noted a problem along the way.
    EXPECT_THAT(cf_.Problems(), IsEmpty());
  }
  void setToken(const char* token) { ::setenv("CLOUDFLARE_API_TOKEN", token, 1); }

  CloudflareFixture cf_;
  std::ostringstream out_;
  // Holds no valid descriptor until SetUp has made the pipe.
  int pipe_[2] = {-1, -1};
};

// Both values of AskToken must behave alike once the variable is set, for a good token and for a
// refused one. The empty output at the end shows that no question was printed in any of the four
// calls.
TEST_F(GatewaysTest, CloudflareClientTakesTheEnvironmentsTokenWithoutAsking) {
  setToken(kToken);
  for (AskToken ask : {AskToken::No, AskToken::Yes}) {
    auto c = cloudflareClient(Context::Background(), ask);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_TRUE(c->has_value());
  }
  // A refused token is an error, never a question.
  setToken("cf-expired");
  for (AskToken ask : {AskToken::No, AskToken::Yes}) {
    auto c = cloudflareClient(Context::Background(), ask);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "the Cloudflare API token is expired");
  }
  EXPECT_EQ(out_.str(), "");
}

// Without a token, AskToken::No succeeds with an empty optional, while AskToken::Yes fails because
// the pipe cannot be asked on.
TEST_F(GatewaysTest, CloudflareClientWithoutATokenAsksOnlyWhenAllowed) {
  auto none = cloudflareClient(Context::Background(), AskToken::No);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  auto asked = cloudflareClient(Context::Background(), AskToken::Yes);
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().message(),
            "CLOUDFLARE_API_TOKEN is not set: this needs an answer and there is no terminal to "
            "ask on");
  // The added text must wrap the question's error and not replace it, so that callers can still
  // recognise the missing terminal.
  EXPECT_TRUE(asked.error().Is(ui::ErrNoTerminal));
  // With no token at hand, nothing may be sent to Cloudflare.
  EXPECT_THAT(cf_.Requests(), IsEmpty());
}

TEST_F(GatewaysTest, CloudflareClientAsksForTheTokenOnATerminal) {
  testutil::Pty pty(200);
  ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
  // Typed ahead of the question, so the call can run on this same thread without blocking. The
  // blanks around the token test the trimming, and the carriage return is the Enter key.
  pty.Type(std::string("  ") + kToken + "  \r");
  auto c = cloudflareClient(Context::Background(), AskToken::Yes);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->has_value());
  // The escape sequences are taken out first, as they could split the texts that are searched for
  // below.
  std::string shown = testutil::StripEscapes(pty.Close());
  EXPECT_NE(shown.find("Cloudflare API token"), std::string::npos);
  EXPECT_NE(shown.find("Needs Account → Workers Scripts Edit, D1 Edit, Workers R2 Storage Edit; "
                       "Zone → Email Routing Edit, DNS Edit, Zone Read. Set CLOUDFLARE_API_TOKEN "
                       "to skip this question."),
            std::string::npos)
      << "the question's description is missing";
  EXPECT_EQ(shown.find(kToken), std::string::npos) << "the token must be masked";
  auto reqs = cf_.Requests();
  // One request is enough to check the token, and it must carry the answer without its blanks.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].HasBearer(kToken)) << "the answer was not sent trimmed";
}

// A typed token that is refused gives the client's plain error. The refused value must not show on
// the terminal either.
TEST_F(GatewaysTest, CloudflareClientRefusesATypedTokenCloudflareRefuses) {
  testutil::Pty pty(200);
  ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
  pty.Type("cf-expired\r");
  auto c = cloudflareClient(Context::Background(), AskToken::Yes);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the Cloudflare API token is expired");
  EXPECT_EQ(testutil::StripEscapes(pty.Close()).find("cf-expired"), std::string::npos);
}

// Covers the path with no client. The second case shows that the heading is printed even when
// there is nothing to list, and the MX line shows the priority in front of the target.
TEST_F(GatewaysTest, PublishRecordsWithoutATokenListsTheRecords) {
  struct Case {
    std::string name;
    std::vector<cloudflare::Record> records;
    std::string want;
  } cases[] = {
      {"records",
       {{"A", "app.acme.test", "203.0.113.7"}, {"MX", "acme.test", "mx.acme.test", 10}},
       "Add these DNS records at your DNS provider:\n"
       "  A     app.acme.test → 203.0.113.7\n"
       "  MX    acme.test → 10 mx.acme.test\n"},
      {"none", {}, "Add these DNS records at your DNS provider:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the captured output, so that a case is compared with its own lines only.
    out_.str("");
    auto r = PublishRecords(Context::Background(), "acme.test", c.records);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(out_.str(), c.want);
  }
  EXPECT_THAT(cf_.Requests(), IsEmpty());
}

TEST_F(GatewaysTest, PublishRecordsCreatesWhatIsMissing) {
  setToken(kToken);
  // The zone already has this MX record with priority 10 while the call asks for 20; it still
  // counts as there, so just the A record is new.
  cf_.AddRecord("z1", {"MX", "acme.test", "mx.acme.test", 10});
  // The domain is given below the zone, in mixed case and with a trailing dot, and must still lead
  // to the zone acme.test. The relative names then hang on the zone, not on the domain: "app"
  // becomes app.acme.test.
  auto r = PublishRecords(Context::Background(), "Mail.Acme.Test.",
                          {{"MX", "@", "mx.acme.test", 20}, {"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(), "\x1b[32m✓ \x1b[0mDNS A     app → 203.0.113.7\n");
  auto records = cf_.Records("z1");
  ASSERT_EQ(records.size(), 2u);
  // Index 1 is the record just created, after the one put there by the test. Both sides are
  // parsed, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(records[1].sent),
            nlohmann::json::parse(
                R"({"name":"app.acme.test","type":"A","ttl":1,"content":"203.0.113.7"})"));

  // Again: everything is there, nothing is printed or created.
  out_.str("");
  r = PublishRecords(Context::Background(), "acme.test",
                     {{"MX", "@", "mx.acme.test", 20}, {"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(cf_.Records("z1").size(), 2u);
}

// The token works but the account has no such zone. That is a warning and a list to add by hand,
// not a failure.
TEST_F(GatewaysTest, PublishRecordsListsTheRecordsWhenTheZoneIsMissing) {
  setToken(kToken);
  auto r = PublishRecords(Context::Background(), "other.test", {{"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(),
            "\x1b[33m! \x1b[0mno zone for other.test is on this Cloudflare account; add the "
            "records yourself\n"
            "Add these DNS records at your DNS provider:\n"
            "  A     app → 203.0.113.7\n");
}

TEST_F(GatewaysTest, PublishRecordsListsTheRecordsWhenTheZonesCannotBeListed) {
  setToken(kToken);
  // Even a server error on the zone listing takes the path of the missing zone: warning, list,
  // success.
  cf_.Fail("GET", "zones", 500, 10001, "Internal error");
  auto r = PublishRecords(Context::Background(), "acme.test", {{"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(), "\x1b[33m! \x1b[0mlisting Cloudflare zones: GET " + cf_.BaseURL() +
                            "/zones: HTTP 500: Internal error (10001); add the records yourself\n"
                            "Add these DNS records at your DNS provider:\n"
                            "  A     app → 203.0.113.7\n");
  EXPECT_THAT(cf_.Records("z1"), IsEmpty());
}

// The counterpart of the two tests above: a refused token ends the call before the zone lookup,
// with neither a warning nor a list.
TEST_F(GatewaysTest, PublishRecordsFailsOnARefusedTokenAndPrintsNothing) {
  setToken("cf-expired");
  auto r = PublishRecords(Context::Background(), "acme.test", {{"A", "app", "203.0.113.7"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the Cloudflare API token is expired");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(GatewaysTest, PublishRecordsStopsAtTheFirstFailure) {
  setToken(kToken);
  // The order is the point: the A record is created, the CAA value is malformed and stops the run,
  // and the TXT record after it is not tried.
  auto r = PublishRecords(
      Context::Background(), "acme.test",
      {{"A", "app", "203.0.113.7"}, {"CAA", "@", "0 issue"}, {"TXT", "@", "v=spf1 -all"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the CAA value \"0 issue\" is not FLAGS TAG VALUE");
  EXPECT_EQ(out_.str(), "\x1b[32m✓ \x1b[0mDNS A     app → 203.0.113.7\n");
  auto records = cf_.Records("z1");
  ASSERT_EQ(records.size(), 1u) << "the record made before the failure stays";
  EXPECT_EQ(records[0].name, "app.acme.test");

  // Here the zone is found but its records cannot be listed. Unlike a failed zone lookup this is
  // returned as an error, and no list is printed.
  cf_.Fail("GET", "zones/z1/dns_records", 500, 10001, "Internal error");
  out_.str("");
  r = PublishRecords(Context::Background(), "acme.test", {{"TXT", "@", "v=spf1 -all"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "listing DNS records for acme.test: GET " + cf_.BaseURL() +
                                     "/zones/z1/dns_records: HTTP 500: Internal error (10001)");
  EXPECT_EQ(out_.str(), "");
}

TEST(GatewayEnvFiles, AreNamedByTheSlugOfTheNormalisedDomain) {
  // Blanks, letter case and the trailing dot vanish, and the dots inside become dashes.
  EXPECT_EQ(CloudflareEnvFile(" Mail.Acme.Test. "), "gateway-cloudflare-mail-acme-test.env");
  EXPECT_EQ(SESEnvFile("acme.test"), "gateway-ses-acme-test.env");
}

// Runs the lookup on a state built by hand and env files written by hand, so no deploy takes part.
TEST(FindGateway, TakesCloudflareThenSESThenResendAndTheLastAdminToken) {
  testutil::TempDir dir;
  state::State st = state::New();
  st.Components.GatewayCloudflare["acme.test"].Endpoint = "https://cf.acme.test";
  // acme.test has a Cloudflare and an SES record with different endpoints and tokens, so a wrong
  // order of lookup would show in both values.
  st.Components.GatewaySES["acme.test"].Endpoint = "https://ses-both.example";
  st.Components.GatewaySES["ses.test"].Endpoint = "https://abc.lambda-url.test";
  st.Components.GatewayCloudflare["bare.test"].Endpoint = "https://bare.example";
  st.Components.GatewayCloudflare["broken.test"].Endpoint = "https://broken.example";
  st.Components.GatewayResend =
      state::GatewayResend{.Domain = "resend.test", .Host = "mail.resend.test"};
  auto env = [&](const std::string& name, const std::string& text) {
    testutil::WriteTestFile(dir / "env" / name, text);
  };
  // Two API_TOKEN lines with another key between them: the last one must win.
  env("gateway-cloudflare-acme-test.env", "API_TOKEN=first\nMAIL_DOMAIN=acme.test\nAPI_TOKEN=cf\n");
  env("gateway-ses-acme-test.env", "API_TOKEN=ses-both\n");
  env("gateway-ses-ses-test.env", "# the gateway's admin token\nAPI_TOKEN=ses\n");
  env("gateway-resend.env", "API_TOKEN=resend\n");
  // A line without an equals sign makes the file unreadable, which must come out as an error and
  // not as an empty token. bare.test, by contrast, has no file at all, and that is a success with
  // an empty token.
  env("gateway-cloudflare-broken-test.env", "API_TOKEN\n");

  // A case with an error text expects failure, the others success. mail.resend.test is the Resend
  // gateway's host but not its domain, so it must not be found.
  struct Case {
    std::string name, domain, endpoint, token, error;
  } cases[] = {
      {"cloudflare, written loosely", " ACME.Test. ", "https://cf.acme.test", "cf", ""},
      {"ses", "ses.test", "https://abc.lambda-url.test", "ses", ""},
      {"resend", "Resend.Test", "https://mail.resend.test", "resend", ""},
      {"no env file", "bare.test", "https://bare.example", "", ""},
      {"unreadable env file", "broken.test", "", "",
       (dir / "env" / "gateway-cloudflare-broken-test.env").string() + ": line 1 is not KEY=VALUE"},
      {"a sub-domain", "mail.resend.test", "", "",
       "no gateway on this server serves mail.resend.test"},
      {"none", "Other.Test.", "", "", "no gateway on this server serves other.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case, so that no env file read by an earlier case is carried over.
    auto install = NewInstall(dir.path(), st);
    ASSERT_TRUE(install.ok()) << install.error().message();
    auto found = FindGateway(**install, c.domain);
    if (!c.error.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->Endpoint, c.endpoint);
    // Compared inside EXPECT_TRUE, so a failure prints the note and not the two tokens.
    EXPECT_TRUE(found->AdminToken.Reveal() == c.token) << "not the env file's last API_TOKEN";
  }
}

// The last two kinds have neither id nor key. "gateway-other" still counts as a gateway for
// IsGateway, which looks at the prefix alone.
TEST(GatewayEntries, AreNamedByKindAndSlug) {
  struct Case {
    std::string kind, id, key;
  } cases[] = {
      {"gateway-cloudflare", "zarnu-cloudflare-mail-acme-test", "ZARNU_CLOUDFLARE_SERVERS"},
      {"gateway-ses", "zarnu-ses-mail-acme-test", "ZARNU_SES_SERVERS"},
      {"gateway-resend", "zarnu-resend-mail-acme-test", "ZARNU_RESEND_SERVERS"},
      {"sqld", "", ""},
      {"gateway-other", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ServerID(c.kind, "mail.acme.test"), c.id);
    EXPECT_EQ(ServerKey(c.kind), c.key);
    EXPECT_EQ(IsGateway(c.kind), c.kind.starts_with("gateway-"));
  }

  std::ostringstream out;
  ui::SetStreams(ui::Streams{&out});
  PrintEntry("ZARNU_CLOUDFLARE_SERVERS",
             GatewayEntry("gateway-cloudflare", "acme.test", "https://w.acme.workers.test"));
  // Reset before the comparison and before out goes out of scope, since ui holds a pointer to it.
  ui::SetStreams(ui::Streams{});
  // The keys come out in alphabetical order and not in the order GatewayEntry lists them, because
  // nlohmann::json keeps its objects sorted. The second line holds the same entry in a list of
  // one.
  EXPECT_EQ(out.str(),
            "\nAdd this server under Dashboard → System, or store it with zarnu config set "
            "--env-file:\n"
            "  {\"domain\":\"acme.test\",\"endpoint\":\"https://w.acme.workers.test\","
            "\"id\":\"zarnu-cloudflare-acme-test\",\"name\":\"acme.test\"}\n"
            "  ZARNU_CLOUDFLARE_SERVERS=[{\"domain\":\"acme.test\",\"endpoint\":"
            "\"https://w.acme.workers.test\",\"id\":\"zarnu-cloudflare-acme-test\",\"name\":"
            "\"acme.test\"}]\n");
}

// The errors must quote the value as it was given, with a line break shown as \n, while a success
// returns the normalised name. "localhost" is refused for being a single label.
TEST(GatewayDomain, IsAHostNameOnceNormalised) {
  struct Case {
    std::string given, want, error;
  } cases[] = {
      {" Acme.TEST. ", "acme.test", ""},
      {"mail.acme.test", "mail.acme.test", ""},
      {"  ", "", "pass --domain example.com"},
      {"acme.test\nAPI_TOKEN=x", "",
       "--domain \"acme.test\\nAPI_TOKEN=x\" is not a domain name such as example.com"},
      {"https://acme.test", "",
       "--domain \"https://acme.test\" is not a domain name such as example.com"},
      {"localhost", "", "--domain \"localhost\" is not a domain name such as example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto d = gatewayDomain(c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

// The latest release is 0.10.0, so 0.9.3 gets the note only if the numbers are compared as
// numbers. 0.11.0 is ahead of the release site and stands alone, and "dev" orders below any
// release.
TEST(VersionNote, NamesOnlyANewerRelease) {
  testutil::ReleaseFixture site;
  site.SetLatest("gateway-cloudflare", "0.10.0");
  struct Case {
    std::string kind, version, want;
  } cases[] = {
      {"gateway-cloudflare", "", ""},
      {"gateway-cloudflare", "0.10.0", "0.10.0"},
      {"gateway-cloudflare", "0.9.3", "0.9.3, 0.10.0 is out: run zarnu add again to move it"},
      {"gateway-cloudflare", "0.11.0", "0.11.0"},
      {"gateway-cloudflare", "dev", "dev, 0.10.0 is out: run zarnu add again to move it"},
      // The site has no release of the kind: no note.
      {"gateway-ses", "0.1.0", "0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Counted per case, as the site keeps the fetches of all cases: an empty version must add
    // none, any other exactly one, even for the kind that has no release.
    size_t before = site.Fetched().size();
    EXPECT_EQ(versionNote(Context::Background(), c.kind, c.version), c.want);
    EXPECT_EQ(site.Fetched().size() - before, c.version.empty() ? 0u : 1u);
  }
}

// The Cloudflare component against the fixture's account and a release site.
class CloudflareGatewayTest : public GatewaysTest {
 protected:
  void SetUp() override {
    // Must come first: it clears the token variable that setToken fills at the end.
    GatewaysTest::SetUp();
    cf_.SetWorkersSubdomain("acc1", "acme-co");
    site_.SetLatest("gateway-cloudflare", "0.4.2");
    // The version named as latest must also be published, as Add resolves the first and then
    // downloads its files.
    site_.PublishCloudflare("0.4.2");
    setToken(kToken);
  }
  void TearDown() override {
    // Checked before the base class runs its own checks and puts the streams back.
    EXPECT_THAT(site_.Problems(), IsEmpty());
    GatewaysTest::TearDown();
  }
  // Starts a new change from the given state. The files in dir_ stay from one call to the next, so
  // a test can save with one install and continue with another. A failure is recorded and gives
  // nullptr.
  std::unique_ptr<Install> open(const state::State& st) {
    auto in = NewInstall(dir_.path(), st);
    EXPECT_TRUE(in.ok()) << in.error().message();
    return in ? std::move(*in) : nullptr;
  }
  // Fetched by name from the registry, so the tests also cover that the component is registered.
  const Component& gateway() {
    auto c = Get("gateway-cloudflare");
    EXPECT_TRUE(c.ok());
    return **c;
  }

  testutil::ReleaseFixture site_;
  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
};

// Follows one gateway through its life in four changes: added, added again, added with an emptied
// token, removed. Each change starts from the state that the one before left.
TEST_F(CloudflareGatewayTest, AddRecordsTheGatewayAndKeepsItsTokenRemoveDropsIt) {
  testutil::WriteTestFile(dir_ / ".env", "BETTER_AUTH_URL=https://mail.acme.test\n");
  auto in = open(state::New());
  ASSERT_TRUE(gateway().Add(ctx_, *in, {.Domain = " Acme.Test. ", .Addresses = {"Ann@acme.test"}}));
  ASSERT_TRUE(in->save());
  const auto& rec = in->State.Components.GatewayCloudflare.at("acme.test");
  // The domain is recorded normalised, but the address keeps its capital letter. The database id
  // is taken from the fixture, which made it during the deploy.
  EXPECT_EQ(rec, (state::GatewayCloudflare{"acc1",
                                           "z1",
                                           cf_.D1("acc1").at(0).uuid,
                                           "https://zarnu-mail-acme-test.acme-co.workers.dev",
                                           {"Ann@acme.test"},
                                           "0.4.2"}));
  auto envPath = dir_ / "env" / "gateway-cloudflare-acme-test.env";
  std::string token = testutil::ReadTestFile(envPath);
  ASSERT_TRUE(token.starts_with("API_TOKEN=")) << "no admin token";
  // The key with its equals sign, 64 hex characters and the line break.
  EXPECT_EQ(token.size(), std::string("API_TOKEN=").size() + 64 + 1);
  EXPECT_EQ(in->Env.Value("ZARNU_CLOUDFLARE_SERVERS"),
            "[{\"domain\":\"acme.test\",\"endpoint\":\"https://"
            "zarnu-mail-acme-test.acme-co.workers.dev\",\"id\":\"zarnu-cloudflare-acme-test\","
            "\"name\":\"acme.test\"}]");
  EXPECT_THAT(out_.str(), ::testing::StartsWith(
                              "Needs: the domain's zone on this Cloudflare account, Workers Paid "
                              "(Email Sending to any recipient), and Email Sending, which is in "
                              "beta.\n\x1b[32m✓ \x1b[0mDownloaded the gateway for 0.4.2\n"));
  // The recorded version is also the latest on the site, so the status line carries no note.
  EXPECT_EQ(gateway().Status(ctx_, in->State), (ComponentStatus{"acme.test 0.4.2", true}));

  // Again, in a new change: the token stays; an empty token is replaced.
  auto again = open(in->State);
  ASSERT_TRUE(gateway().Add(ctx_, *again, {.Domain = "acme.test"}));
  ASSERT_TRUE(again->save());
  EXPECT_TRUE(testutil::ReadTestFile(envPath) == token) << "the admin token changed";
  // The second add named no addresses, and the new record replaces the old list with an empty one.
  EXPECT_TRUE(again->State.Components.GatewayCloudflare.at("acme.test").Addresses.empty());
  // A key without a value counts as no token, so the next add must fill it. Only the length can be
  // checked, because the new token is random.
  testutil::WriteTestFile(envPath, "API_TOKEN=\n");
  auto emptied = open(again->State);
  ASSERT_TRUE(gateway().Add(ctx_, *emptied, {.Domain = "acme.test"}));
  ASSERT_TRUE(emptied->save());
  EXPECT_EQ(testutil::ReadTestFile(envPath).size(), token.size());

  auto gone = open(emptied->State);
  // An unknown domain fails without touching the gateway that is there, which the next call then
  // removes.
  auto missing = gateway().Remove(ctx_, *gone, {.Domain = "other.test"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no Cloudflare gateway serves other.test; pass --domain");
  // The domain is matched in another letter case. With purge, the database and the bucket must go
  // along with the Worker, the record, the env file and the server entry.
  ASSERT_TRUE(gateway().Remove(ctx_, *gone, {.Domain = "ACME.test", .Purge = true}));
  ASSERT_TRUE(gone->save());
  EXPECT_TRUE(gone->State.Components.GatewayCloudflare.empty());
  EXPECT_FALSE(gateway().Status(ctx_, gone->State).On);
  EXPECT_FALSE(std::filesystem::exists(envPath));
  EXPECT_FALSE(gone->Env.Get("ZARNU_CLOUDFLARE_SERVERS"));
  EXPECT_FALSE(cf_.Worker("acc1", "zarnu-mail-acme-test"));
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
  EXPECT_THAT(cf_.Buckets("acc1"), IsEmpty());
}

// A gateway whose zone has left the account: nothing of it can be reached through the zone, so
// its records go with a warning that says what was not checked. A refused token is no such
// case: the records stay and the error names the variable to mend.
TEST_F(CloudflareGatewayTest, RemoveOfAGatewayWhoseZoneLeftTheAccountDropsItsRecords) {
  testutil::WriteTestFile(dir_ / ".env",
                          "ZARNU_CLOUDFLARE_SERVERS=[{\"domain\":\"gone.test\",\"endpoint\":"
                          "\"https://w.example\",\"id\":\"zarnu-cloudflare-gone-test\","
                          "\"name\":\"gone.test\"}]\n");
  const auto envPath = dir_ / "env" / "gateway-cloudflare-gone-test.env";
  testutil::WriteTestFile(envPath, "API_TOKEN=" + std::string(64, 'a') + "\n");
  state::State st = state::New();
  // Built by hand with a zone that the fixture does not know, so the zone lookup finds nothing for
  // gone.test.
  st.Components.GatewayCloudflare["gone.test"] =
      state::GatewayCloudflare{"acc1", "z9", "d1-uuid", "https://w.example", {}, "0.4.2"};

  setToken("cf-expired");
  // The refused token must stop the removal before it touches anything: the record is still there
  // and no warning was printed.
  auto refused = open(st);
  auto r = gateway().Remove(ctx_, *refused, {.Domain = "gone.test"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "CLOUDFLARE_API_TOKEN was refused: the Cloudflare API token is expired; set it to an "
            "active token of the account and run the same command again");
  EXPECT_EQ(refused->State.Components.GatewayCloudflare.count("gone.test"), 1u);
  EXPECT_EQ(out_.str(), "");

  setToken(kToken);
  struct Case {
    std::string name;
    bool purge;
    std::string checked;
  } cases[] = {
      {"kept data", false, "the Worker zarnu-mail-gone-test could not be checked; delete it"},
      {"purged", true,
       "the Worker zarnu-mail-gone-test, the D1 database zarnu-mail-gone-test and the R2 bucket "
       "zarnu-mail-gone-test-raw could not be checked; delete them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    // Both cases start from the same state. The first is not saved, so the env file is still on
    // disk for the second.
    auto in = open(st);
    auto removed = gateway().Remove(ctx_, *in, {.Domain = "Gone.Test", .Purge = c.purge});
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    // The account in the warning is the one of the record, acc1. Purge adds the database and the
    // bucket and turns the sentence to the plural.
    EXPECT_EQ(out_.str(), "\x1b[33m! \x1b[0mno zone for gone.test is on this Cloudflare account: " +
                              c.checked + " in the Cloudflare dashboard of account acc1 if " +
                              (c.purge ? "they are" : "it is") + " still there\n");
    EXPECT_TRUE(in->State.Components.GatewayCloudflare.empty());
    EXPECT_FALSE(in->Env.Get("ZARNU_CLOUDFLARE_SERVERS"));
    // Saved in the last case only, as saving deletes the env file from the folder that the cases
    // share.
    if (c.purge) {
      ASSERT_TRUE(in->save());
      EXPECT_FALSE(std::filesystem::exists(envPath));
    }
  }
}

TEST_F(CloudflareGatewayTest, AddRefusesASharedSlugOrABadDomainBeforeAnything) {
  state::State st = state::New();
  // Has the same slug, acme-mail-test, as the domain of the first case, though the two names
  // differ.
  st.Components.GatewayCloudflare["acme-mail.test"].Endpoint = "https://a.example";
  struct Case {
    std::string name, domain, error;
  } cases[] = {
      {"shared slug", "acme.mail.test",
       "acme.mail.test and acme-mail.test would share the name zarnu-mail-acme-mail-test; remove "
       "the gateway of acme-mail.test first"},
      {"no domain", " . ", "pass --domain example.com"},
      {"a line break", "acme.test\nX=1",
       "--domain \"acme.test\\nX=1\" is not a domain name such as example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = open(st);
    // Taken before the call, so that the comparison below shows that a refused add sent nothing to
    // the account.
    size_t requests = cf_.Requests().size();
    auto r = gateway().Add(ctx_, *in, {.Domain = c.domain});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(in->State, st);
    // Saving after the refusal shows that no env file was waiting to be written: the folder is not
    // even created.
    ASSERT_TRUE(in->save());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "env"));
    EXPECT_EQ(cf_.Requests().size(), requests);
  }
  // No release was looked up or downloaded either, and the note on what a gateway needs was not
  // printed.
  EXPECT_THAT(site_.Fetched(), IsEmpty());
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace zarnu::components
