// domain set and domain remove as the binary on the server of a seeded install, against the test
// Docker Engine: the domain served through Caddy, the A record published or listed, a direct
// object store moved along, and the refusals that end the change before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/envfile/envfile.h"
#include "internal/state/state.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ran = testutil::ZarnuRun;

constexpr const char* kPasskeys =
    "Passkeys belong to the address users open, so a new address stops every user's passkeys "
    "working: users sign in with their authenticator app or a backup code, add new passkeys, then "
    "remove the old ones.";

// The public address the trace page names.
constexpr const char* kAddress = "203.0.113.7";

std::string doneLine(const std::string& text) { return ui::Green("✓ ") + text + "\n"; }
std::string warned(const std::string& text) { return ui::Yellow("! ") + text + "\n"; }

bool holdsText(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The message of an error block, its wrapped lines joined again.
std::string joined(const std::string& text) {
  std::string out;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty()) continue;
    if (!out.empty()) out += " ";
    out += l;
  }
  return out;
}

class Domain : public testutil::InstallTest {
 protected:
  void SetUp() override {
    testutil::InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Caddy publishes 80 and 443: on a loopback address of this test's own.
    auto address = testutil::LoopbackNetwork(engine());
    ASSERT_TRUE(address) << address.error().message();
    loopback_ = *address;
    trace_.Handle("GET", "/cdn-cgi/trace", [](const testutil::HTTPFixture::Request&) {
      return testutil::HTTPFixture::Response::Text(200, std::string("ip=") + kAddress + "\n");
    });
  }
  // Runs zarnu on the install's server with the trace page at trace (the fixture's by default)
  // and the Cloudflare token given (none by default).
  Ran run(const Strings& args, const std::string& token = "", std::string trace = "") {
    return Run(args,
               {"ZARNU_IPV4_TRACE_URL=" + (trace.empty() ? trace_.URL("/cdn-cgi/trace") : trace),
                "CLOUDFLARE_API_TOKEN=" + token});
  }
  envfile::File envFile(const fs::path& path) {
    auto f = envfile::Read(path);
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : envfile::File{};
  }

  std::string loopback_;
  testutil::HTTPFixture trace_;
};

const std::string kServed =
    "Zarnu is served on https://example.com once its DNS points at this server";

TEST_F(Domain, SetServesTheDomainAndRemoveGoesBackToLocalhost) {
  Seed(nullptr, "# kept\nBETTER_AUTH_URL=http://localhost:" + std::to_string(port_) + "\nA=1\n");

  // Without a Cloudflare token the record is listed for the operator.
  Ran set = run({"domain", "set", "Example.COM."});
  ASSERT_EQ(set.exitStatus, 0) << set.out << set.err;
  EXPECT_EQ(LoadState().Components.Caddy, state::Caddy{"example.com"});
  EXPECT_EQ(Read(".env"),
            "# kept\nBETTER_AUTH_URL=https://example.com\nA=1\nZARNU_DOMAIN=example.com\n");
  EXPECT_EQ(Read("caddy/Caddyfile"), "example.com {\n\treverse_proxy app:3000\n}\n");
  EXPECT_TRUE(holdsText(set.out, "  + create   zarnu-caddy\n")) << set.out;
  EXPECT_TRUE(
      holdsText(set.out, "Add these DNS records at your DNS provider:\n  A     example.com → " +
                             std::string(kAddress) + "\n"))
      << set.out;
  EXPECT_TRUE(set.out.ends_with(doneLine(kServed) + warned(kPasskeys))) << set.out;
  EXPECT_EQ(trace_.RequestCount(), 1u);
  auto running = Containers();
  ASSERT_EQ(running.count("zarnu-caddy"), 1u);
  EXPECT_TRUE(running["zarnu-caddy"].ends_with(" running")) << running["zarnu-caddy"];
  EXPECT_EQ(Docker({"exec", "zarnu-caddy", "cat", "/etc/caddy/Caddyfile"}),
            "example.com {\n\treverse_proxy app:3000\n}");
  // Caddy's published ports stay on the test's own loopback address.
  EXPECT_EQ(Docker({"port", "zarnu-caddy", "80/tcp"}), loopback_ + ":80");

  // With a token and the zone on Cloudflare, the A record is created once.
  testutil::CloudflareFixture cf;
  cf.AddToken("cf-test-token-domain");
  cf.AddZone({"z1", "example.com", "acc1"});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "created" : "found");
    Ran published = run({"domain", "set", "example.com", "--yes"}, "cf-test-token-domain");
    ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
    EXPECT_EQ(
        holdsText(published.out, doneLine("DNS A     example.com → " + std::string(kAddress))),
        i == 0)
        << published.out;
    EXPECT_FALSE(holdsText(published.out, "Add these DNS records")) << published.out;
    EXPECT_TRUE(published.out.ends_with(doneLine(kServed) + warned(kPasskeys))) << published.out;
    auto list = cf.Records("z1");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, "A");
    EXPECT_EQ(list[0].name, "example.com");
    EXPECT_EQ(list[0].content, kAddress);
    EXPECT_EQ(list[0].ttl, 1);
  }
  // A token Cloudflare does not take fails the publishing, which is only warned about.
  Ran refused = run({"domain", "set", "example.com"}, "cf-not-a-token");
  ASSERT_EQ(refused.exitStatus, 0) << refused.out << refused.err;
  EXPECT_TRUE(refused.out.starts_with(ui::Yellow("! "))) << refused.out;
  EXPECT_TRUE(refused.out.ends_with(doneLine(kServed) + warned(kPasskeys))) << refused.out;
  EXPECT_FALSE(holdsText(refused.out, "cf-not-a-token")) << refused.out;
  EXPECT_EQ(cf.Records("z1").size(), 1u);
  EXPECT_TRUE(cf.Problems().empty()) << base::Join(cf.Problems(), "\n");
  // Nothing changed: the containers stay as they are.
  EXPECT_EQ(Containers(), running);

  // A trace page that does not answer leaves out every DNS line.
  auto closed = testutil::FreePort();
  ASSERT_TRUE(closed) << closed.error().message();
  Ran quiet = run({"domain", "set", "example.com"}, "",
                  "http://127.0.0.1:" + std::to_string(*closed) + "/cdn-cgi/trace");
  ASSERT_EQ(quiet.exitStatus, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, doneLine(kServed) + warned(kPasskeys));
  EXPECT_EQ(quiet.err, "");

  Ran removed = run({"domain", "remove"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
  EXPECT_TRUE(holdsText(removed.out, "  - remove   zarnu-caddy\n")) << removed.out;
  EXPECT_TRUE(
      removed.out.ends_with(doneLine("Zarnu is reachable on 127.0.0.1 only") + warned(kPasskeys)))
      << removed.out;
  EXPECT_EQ(Read(".env"),
            "# kept\nBETTER_AUTH_URL=http://localhost:" + std::to_string(port_) + "\nA=1\n");
  EXPECT_FALSE(LoadState().Components.Caddy);
  EXPECT_FALSE(fs::exists(dir_ / "caddy" / "Caddyfile"));
  EXPECT_FALSE(fs::exists(dir_ / "caddy" / "maintenance.html"));
  EXPECT_EQ(Containers().count("zarnu-caddy"), 0u);
  // Without --purge Caddy's certificates stay.
  EXPECT_EQ(Docker({"volume", "ls", "-q", "--filter", "name=zarnu-caddy-data"}),
            "zarnu-caddy-data");
}

TEST_F(Domain, SetMovesADirectStoreAndRemoveWaitsForIt) {
  if (!testutil::MotoAvailable()) {
    if (testutil::InCI()) FAIL() << "moto is missing: python3 cannot import moto";
    GTEST_SKIP() << "moto is missing: python3 cannot import moto";
  }
  const std::string access = "0123456789abcdef0123";
  const std::string secret = std::string(40, 's');
  nlohmann::json entry = {
      {"id", "zarnu-objstore"},
      {"name", "Server storage"},
      {"endpoint", "https://storage.old.example"},
      {"accessKeyId", access},
      {"secretAccessKey", secret},
      {"forcePathStyle", true},
      {"transfer", "direct"},
  };
  Seed(
      [](state::State& st) {
        st.Components.Caddy = state::Caddy{"old.example"};
        st.Components.Objstore = state::Objstore{.Direct = true};
      },
      "ZARNU_DOMAIN=old.example\nBETTER_AUTH_URL=https://old.example\nZARNU_S3_SERVERS=" +
          nlohmann::json::array({entry}).dump() + "\n");
  fs::create_directories(dir_ / "env");
  ::chmod((dir_ / "env").c_str(), 0700);
  testutil::WriteTestFile(dir_ / "env" / "objstore.env",
                          "RUSTFS_ACCESS_KEY=" + access + "\nRUSTFS_SECRET_KEY=" + secret +
                              "\nRUSTFS_CORS_ALLOWED_ORIGINS=https://old.example\n");
  ::chmod((dir_ / "env" / "objstore.env").c_str(), 0600);

  // The store is created by this change, and nothing answers S3 in it yet: the domain is moved
  // and saved, and the bucket is left to the next apply.
  Ran set = run({"domain", "set", "Example.COM."});
  EXPECT_EQ(set.exitStatus, 1) << set.out << set.err;
  EXPECT_TRUE(holdsText(joined(set.err), "Creating the bucket drive on objstore: ")) << set.err;
  EXPECT_TRUE(joined(set.err).ends_with("run sudo zarnu apply to finish it.")) << set.err;
  EXPECT_EQ(LoadState().Components.Caddy, state::Caddy{"example.com"});
  EXPECT_EQ(LoadState().Components.Objstore, (state::Objstore{.Direct = true}));
  envfile::File store = envFile(dir_ / "env" / "objstore.env");
  EXPECT_EQ(store.Value("RUSTFS_CORS_ALLOWED_ORIGINS"), "https://example.com");
  EXPECT_EQ(store.Value("RUSTFS_ACCESS_KEY"), access);
  EXPECT_EQ(store.Value("RUSTFS_SECRET_KEY"), secret);
  auto servers = nlohmann::json::parse(Env().Value("ZARNU_S3_SERVERS"), nullptr, false);
  ASSERT_TRUE(servers.is_array() && servers.size() == 1u) << servers.dump();
  entry["endpoint"] = "https://storage.example.com";
  EXPECT_EQ(servers[0], entry);
  EXPECT_EQ(Read("caddy/Caddyfile"),
            "example.com {\n\treverse_proxy app:3000\n}\n\n"
            "storage.example.com {\n\treverse_proxy objstore:9000\n}\n");

  {
    auto moto = testutil::MotoInStore(engine());
    ASSERT_TRUE(moto) << moto.error().message();
    auto before = Containers();
    Ran again = run({"domain", "set", "example.com"});
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err << (*moto)->Log();
    EXPECT_TRUE(again.out.ends_with(doneLine(kServed) + warned(kPasskeys))) << again.out;
    EXPECT_EQ(Containers(), before);
    // Every host the site serves is listed, the store's among them.
    EXPECT_TRUE(
        has(again.out, "Add these DNS records at your DNS provider:\n  A     example.com → " +
                           std::string(kAddress) + "\n  A     storage.example.com → " + kAddress +
                           "\n"))
        << again.out;

    // And published, each once, with a token for the zone.
    testutil::CloudflareFixture cf;
    cf.AddToken("cf-test-token-domain");
    cf.AddZone({"z1", "example.com", "acc1"});
    Ran published = run({"domain", "set", "example.com"}, "cf-test-token-domain");
    ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
    EXPECT_TRUE(
        has(published.out, done("DNS A     storage.example.com → " + std::string(kAddress))))
        << published.out;
    std::map<std::string, std::string> names;
    for (const auto& r : cf.Records("z1")) names[r.name] = r.type + " " + r.content;
    EXPECT_EQ(names, (std::map<std::string, std::string>{
                         {"example.com", std::string("A ") + kAddress},
                         {"storage.example.com", std::string("A ") + kAddress}}));
  }

  // Neither the direct store nor, behind it, the Resend gateway lets the domain go; nothing is
  // touched.
  auto updated = state::Update(Context::Background(), dir_, [](state::State& st) -> Result<void> {
    st.Components.GatewayResend = state::GatewayResend{.Domain = "example.com"};
    return Ok();
  });
  ASSERT_TRUE(updated) << updated.error().message();
  const auto files = Records();
  const auto before = Containers();
  Ran refused = run({"domain", "remove", "--yes"});
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  EXPECT_TRUE(
      holdsText(joined(refused.err),
                "Objstore --direct serves files from a public host on the domain; run zarnu add "
                "objstore without --direct first."))
      << refused.err;
  EXPECT_EQ(Records(), files);
  EXPECT_EQ(Containers(), before);
}

TEST_F(Domain, RefusalsLeaveTheInstallByteForByte) {
  Seed(
      [](state::State& st) {
        st.Components.Caddy = state::Caddy{.Domain = "example.com"};
        st.Components.Objstore = state::Objstore{.Direct = true};
        st.Components.GatewayResend = state::GatewayResend{};
      },
      "# kept\nZARNU_DOMAIN=example.com\nBETTER_AUTH_URL=https://example.com\n");
  const auto before = Records();
  struct Case {
    Strings args;
    std::string message;
  };
  for (const Case& c : {
           Case{{"domain", "remove"}, "--direct serves files from a public host on the domain"},
           Case{{"domain", "set", "https://example.com"}, "host name"},
           // One trailing dot is dropped; the host left still ends with one.
           Case{{"domain", "set", "example.com.."}, "host name"},
           Case{{"domain", "set", "."}, "serves a domain; run zarnu domain set HOST"},
       }) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_NE(joined(r.err).find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Records(), before);
  }
  EXPECT_EQ(trace_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zarnu::cmd
