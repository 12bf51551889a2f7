// Container specs from the test catalog, without an engine: names, labels, binds, published
// ports, the environment's layers and the settings' wire form.
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/text.h"
#include "internal/envfile/envfile.h"
#include "internal/stack/spec.h"
#include "internal/testutil/testutil.h"

namespace zarnu::stack {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Every component on, over the built-in catalog in dir.
state::State everything() {
  // Starts from the default state and switches on each component, so that service() can look up
  // any service by name. The objstore has no DataDir here; the test of its bind sets one.
  state::State st = state::New();
  st.App.Images = {"r.example/app:1.4.0", "r.example/app:1.4.0-preflight",
                   "r.example/app:1.4.0-worker"};
  auto& c = st.Components;
  c.Sqld = state::Sqld{};
  c.Caddy = state::Caddy{"mail.example.com"};
  c.Updater = state::Updater{"docker"};
  c.Worker = state::Worker{3};
  c.Redis = state::Redis{};
  c.Objstore = state::Objstore{};
  c.GatewayResend = state::GatewayResend{.Database = "own", .Version = "0.3.1"};
  return st;
}

class SpecTest : public ::testing::Test {
 protected:
  // Loads the catalog anew at each call, so a test must write its .env before it asks for a
  // service.
  catalog::Service service(std::string_view name, const state::State& st = everything()) {
    // Many tests write no .env and still pass this check: a missing file reads as an empty one.
    auto env = envfile::Read(dir_ / ".env");
    EXPECT_TRUE(env);
    auto cat = catalog::Load(Context::Background(), st, dir_.path(),
                             env ? env->Map() : std::map<std::string, std::string>{});
    EXPECT_TRUE(cat) << cat.error().message();
    if (!cat) return {};
    // Kept for BuildSpec, which needs the volumes of the catalog the service came from; a test
    // that calls BuildSpec itself has to get its service through here first.
    volumes_ = cat->Volumes;
    auto s = cat->Service(name);
    EXPECT_TRUE(s) << "no service " << name;
    return s ? *s : catalog::Service{};
  }
  // Any failure on the way is reported and gives an empty Spec, so that the caller's own checks
  // can go on without reading a missing value.
  Spec build(std::string_view name, int replica = 1,
             const std::map<std::string, std::string>& overrides = {}) {
    auto s = BuildSpec(replica, volumes_, overrides, service(name));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Spec{};
  }

  testutil::TempDir dir_;
  std::map<std::string, std::string> volumes_;
};

// A worker has its number even when it is the first; for the other services the replica does not
// show in the name.
TEST(ContainerName, ServiceOrNumberedWorker) {
  EXPECT_EQ(ContainerName("sqld", 1), "zarnu-sqld");
  EXPECT_EQ(ContainerName("gateway-resend", 1), "zarnu-gateway-resend");
  EXPECT_EQ(ContainerName("worker", 1), "zarnu-worker-1");
  EXPECT_EQ(ContainerName("worker", 12), "zarnu-worker-12");
}

TEST_F(SpecTest, SqldContainer) {
  testutil::WriteTestFile(dir_ / ".env", "SQLD_AUTH_JWT_KEY=pub\nSQLD_ADMIN_KEY=admin\n");
  Spec s = build("sqld");
  EXPECT_EQ(s.Name, "zarnu-sqld");
  EXPECT_EQ(s.Service, "sqld");
  EXPECT_EQ(s.Component, "sqld");
  EXPECT_FALSE(s.OneShot);
  // Sqld gets its values through the environment its service declares, not through an env file, so
  // no file is listed.
  EXPECT_TRUE(s.EnvFiles.empty());

  const Config& c = s.Config;
  EXPECT_EQ(c.Image, service("sqld").Config.Image);
  EXPECT_EQ(c.Cmd, (Strings{"/bin/sqld", "--enable-namespaces"}));
  // Unset, which leaves the image's own entrypoint in force; an empty list would be a different
  // setting.
  EXPECT_FALSE(c.Entrypoint);
  // The admin key from .env reaches the container under another name, LIBSQL_ADMIN_AUTH_KEY. The
  // entries are sorted by key, so equal settings give equal lists.
  EXPECT_EQ(c.Env, (Strings{"LIBSQL_ADMIN_AUTH_KEY=admin", "SQLD_ADMIN_LISTEN_ADDR=0.0.0.0:9090",
                            "SQLD_AUTH_JWT_KEY=pub"}));
  EXPECT_EQ(c.Labels, (std::map<std::string, std::string>{{"email.brennock.component", "sqld"},
                                                          {"email.brennock.managed", "true"}}));
  EXPECT_EQ(c.ExposedPorts, (std::set<std::string>{"8080/tcp", "9090/tcp"}));
  ASSERT_TRUE(c.Healthcheck);
  EXPECT_EQ(c.Healthcheck->Test.size(), 4u);
  EXPECT_EQ(c.Healthcheck->Test[0], "CMD");
  // Thirty tries two seconds apart, with no start period, give sqld about a minute before it
  // counts as unhealthy.
  EXPECT_EQ(c.Healthcheck->Interval, 2s);
  EXPECT_EQ(c.Healthcheck->Timeout, 2s);
  EXPECT_EQ(c.Healthcheck->StartPeriod, 0s);
  EXPECT_EQ(c.Healthcheck->Retries, 30);
  EXPECT_EQ(c.StopTimeout, 30);

  const HostConfig& h = s.Host;
  // The empty host port lets the engine choose a free one, and the loopback address keeps both
  // ports off the machine's other interfaces.
  EXPECT_EQ(h.PortBindings,
            (PortMap{{"8080/tcp", {{"127.0.0.1", ""}}}, {"9090/tcp", {{"127.0.0.1", ""}}}}));
  EXPECT_EQ(h.Mounts, (std::vector<Mount>{{"volume", "zarnu-sqld", "/var/lib/sqld", false}}));
  EXPECT_EQ(h.RestartPolicy.Name, "unless-stopped");
  EXPECT_EQ(h.NetworkMode, "zarnu");
  // Each alias resolves to this same container on the zarnu network, the dotted ones included.
  EXPECT_EQ(s.Network.EndpointsConfig,
            (std::map<std::string, EndpointSettings>{
                {"zarnu", {{"sqld", "app.sqld", "mastra.sqld", "resend.sqld"}}}}));
}

TEST_F(SpecTest, CaddyKeepsItsBindAndPublishesOnEveryAddress) {
  Spec s = build("caddy");
  // The volumes are writable, but the bind of the stack's own caddy folder is read-only: the
  // configuration is written on the host, not in the container.
  EXPECT_EQ(s.Host.Mounts, (std::vector<Mount>{
                               {"volume", "zarnu-caddy-data", "/data", false},
                               {"volume", "zarnu-caddy-config", "/config", false},
                               {"bind", (dir_ / "caddy").string(), "/etc/caddy", true},
                           }));
  // An empty host address means every address. Port 443 is published twice because a TCP and a UDP
  // port are separate bindings.
  EXPECT_EQ(
      s.Host.PortBindings,
      (PortMap{{"443/tcp", {{"", "443"}}}, {"443/udp", {{"", "443"}}}, {"80/tcp", {{"", "80"}}}}));
  EXPECT_FALSE(s.Config.Healthcheck);
  EXPECT_EQ(s.Network.EndpointsConfig.at("zarnu").Aliases, (Strings{"caddy"}));
}

TEST_F(SpecTest, PreflightIsOneShotAndReadsDotEnv) {
  testutil::WriteTestFile(dir_ / ".env", "B=2\nA=1\n");
  Spec s = build("preflight");
  EXPECT_EQ(s.Name, "zarnu-preflight");
  // The preflight is a service of its own but belongs to the app component.
  EXPECT_EQ(s.Component, "app");
  EXPECT_TRUE(s.OneShot);
  // A container that is to run once and end must not be started again by the engine when it exits.
  EXPECT_EQ(s.Host.RestartPolicy.Name, "no");
  EXPECT_FALSE(s.Config.StopTimeout);
  // Sorted by key, although the file has B first.
  EXPECT_EQ(s.Config.Env, (Strings{"A=1", "B=2"}));
  EXPECT_EQ(s.EnvFiles, (Strings{(dir_ / ".env").string()}));
}

TEST_F(SpecTest, WorkersAreNumberedAndStopWithinTheirGracePeriod) {
  // The replica goes into the name; the stop time-out of 75 seconds comes from the catalog's grace
  // period for workers.
  Spec s = build("worker", 3);
  EXPECT_EQ(s.Name, "zarnu-worker-3");
  EXPECT_EQ(s.Config.StopTimeout, 75);
  // Whole seconds, cut off.
  catalog::Service svc = service("redis");
  svc.Config.StopGracePeriod = 1500ms;
  auto short_ = BuildSpec(1, volumes_, {}, svc);
  ASSERT_TRUE(short_);
  EXPECT_EQ(short_->Config.StopTimeout, 1);
}

TEST_F(SpecTest, DataFolderOfTheObjectStoreIsABind) {
  state::State st = everything();
  st.Components.Objstore->DataDir = "/srv/objects";
  // Passes a state of its own to service(), which build() cannot do, as it uses everything().
  auto s = BuildSpec(1, volumes_, {}, service("objstore", st));
  ASSERT_TRUE(s) << s.error().message();
  // The folder takes the place of a named volume at /data and stays writable.
  EXPECT_EQ(s->Host.Mounts, (std::vector<Mount>{{"bind", "/srv/objects", "/data", false}}));
}

// A label the service declares wins over the stack's own of the same name, while the managed
// label, which it does not declare, is still added.
TEST_F(SpecTest, DeclaredLabelsJoinTheStacksOwn) {
  catalog::Service svc = service("redis");
  svc.Config.Labels = {{"email.brennock.component", "other"}, {"team", "mail"}};
  auto s = BuildSpec(1, volumes_, {}, svc);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Config.Labels,
            (std::map<std::string, std::string>{{"email.brennock.component", "other"},
                                                {"email.brennock.managed", "true"},
                                                {"team", "mail"}}));
}

TEST_F(SpecTest, EnvironmentLayers) {
  testutil::WriteTestFile(dir_ / "a.env", "A=file-a\nB=file-a\nA=file-a-again\n");
  testutil::WriteTestFile(dir_ / "b.env", "B=file-b\nC=file-b\n# a comment\n");
  catalog::ServiceConfig svc;
  // The second member marks a file as optional: missing.env does not exist and must not make the
  // read fail.
  svc.EnvFiles = {{(dir_ / "a.env").string()},
                  {(dir_ / "missing.env").string(), true},
                  {(dir_ / "b.env").string()}};
  // E has no value, which is not the same as an empty one: it is left out of the result.
  svc.Environment = {{"C", "declared"}, {"D", "declared"}, {"E", std::nullopt}};
  auto r = readEnv({{"D", "override"}, {"F", "x=y"}}, svc);
  ASSERT_TRUE(r) << r.error().message();
  // Later layers win. A is set twice in a.env and the last line counts; B comes from the later
  // file; C is declared over b.env; D is overridden over its declaration; F exists only as an
  // override and keeps the second "=" in its value.
  EXPECT_EQ(r->Env, (Strings{"A=file-a-again", "B=file-b", "C=declared", "D=override", "F=x=y"}));
  // The missing file is listed as well, in the declared order.
  EXPECT_EQ(r->Files, (Strings{(dir_ / "a.env").string(), (dir_ / "missing.env").string(),
                               (dir_ / "b.env").string()}));

  testutil::WriteTestFile(dir_ / "bad.env", "A=1\nnot a line\n");
  svc.EnvFiles = {{(dir_ / "bad.env").string()}};
  auto bad = readEnv({}, svc);
  ASSERT_FALSE(bad);
  // Lines are counted from 1, and the message names the line without quoting it.
  EXPECT_EQ(bad.error().message(), (dir_ / "bad.env").string() + ": line 2 is not KEY=VALUE");

  // The engine reads JSON, which cannot carry a byte that is not UTF-8.
  testutil::WriteTestFile(dir_ / "latin1.env", "A=1\nPASSWORD=caf\xe9\n");
  svc.EnvFiles = {{(dir_ / "latin1.env").string()}};
  auto latin1 = readEnv({}, svc);
  ASSERT_FALSE(latin1);
  // The message names the file and the key but leaves out the value, which may be a secret.
  EXPECT_EQ(latin1.error().message(),
            (dir_ / "latin1.env").string() + ": the value of PASSWORD is not valid UTF-8");
  // A declared value has no file to name, so the error names the service instead.
  svc.Name = "app";
  svc.EnvFiles.clear();
  svc.Environment = {{"SECRET", "caf\xe9"}};
  latin1 = readEnv({}, svc);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(),
            "the environment of app: the value of SECRET is not valid UTF-8");

  // Nor can a process environment carry a NUL; the value stays out of the message.
  testutil::WriteTestFile(dir_ / "nul.env", std::string("A=1\nPASSWORD=s3cr\0et\n", 21));
  svc.EnvFiles = {{(dir_ / "nul.env").string()}};
  svc.Environment.clear();
  auto nul = readEnv({}, svc);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            (dir_ / "nul.env").string() + ": the value of PASSWORD holds a NUL byte");
  svc.EnvFiles.clear();
  // The length is given because a string built from the literal alone would end at the NUL:
  // "s3cr", the NUL and "et" make 7 bytes.
  svc.Environment = {{"SECRET", std::string("s3cr\0et", 7)}};
  nul = readEnv({}, svc);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "the environment of app: the value of SECRET holds a NUL byte");
}

TEST(Ports, ParsesTargetsAndHostAddresses) {
  catalog::ServiceConfig svc;
  // Each entry is the host address, the host port, the container port and the protocol.
  svc.Ports = {{"127.0.0.1", "", 8080, "tcp"},
               {"0:0::1", "9000", 9000, "tcp"},
               {"", "53", 53, "udp"},
               {"", "54", 53, "udp"}};
  auto r = ports(svc);
  ASSERT_TRUE(r) << r.error().message();
  // Both 53/udp entries share one container port, so it is exposed once, while its bindings below
  // hold both host ports.
  EXPECT_EQ(r->Exposed, (std::set<std::string>{"53/udp", "8080/tcp", "9000/tcp"}));
  // The address is parsed and written back in its shortest form: "0:0::1" becomes "::1".
  EXPECT_EQ(r->Bindings, (PortMap{{"8080/tcp", {{"127.0.0.1", ""}}},
                                  {"9000/tcp", {{"::1", "9000"}}},
                                  {"53/udp", {{"", "53"}, {"", "54"}}}}));

  // Only a literal IP address is taken; a host name is refused and not looked up.
  svc.Ports = {{"localhost", "", 80, "tcp"}};
  auto bad = ports(svc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid IP address \"localhost\"");
  svc.Ports = {{"", "", 80, "icmp"}};
  bad = ports(svc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid port \"80/icmp\"");
}

TEST(ParsePort, Forms) {
  // A failed parse gives the empty string here, which then fails the comparison instead of reading
  // a missing value.
  EXPECT_EQ(ParsePort("9000/tcp").value_or(""), "9000/tcp");
  // Without a protocol a port is TCP.
  EXPECT_EQ(ParsePort("9000").value_or(""), "9000/tcp");
  EXPECT_EQ(ParsePort("443/udp").value_or(""), "443/udp");
  // Ports run from 1 to 65535, so 0 and 65536 lie just outside. An empty protocol, capitals and a
  // space are refused rather than repaired.
  for (const char* bad : {"", "0/tcp", "65536", "80/", "x/tcp", "80/TCP", "80 /tcp"}) {
    SCOPED_TRACE(bad);
    auto r = ParsePort(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid port " + base::Quote(bad));
  }
}

TEST_F(SpecTest, WireFormOfTheSettings) {
  Spec s = build("sqld");
  // A short command and environment keep the expected text readable; the rest is the real sqld
  // spec.
  s.Config.Healthcheck->Test = {"CMD", "true"};
  s.Config.Env = {"A=1"};
  // Compared as text, so the order counts: the keys come out ascending. Durations are in
  // nanoseconds, 2 s being 2000000000. The start period is zero and is therefore left out, as are
  // the unset entrypoint and user.
  EXPECT_EQ(ConfigJSON(s.Config),
            R"({"Cmd":["/bin/sqld","--enable-namespaces"],"Env":["A=1"],)"
            R"("ExposedPorts":{"8080/tcp":{},"9090/tcp":{}},)"
            R"("Healthcheck":{"Interval":2000000000,"Retries":30,"Test":["CMD","true"],)"
            R"("Timeout":2000000000},"Image":")" +
                s.Config.Image +
                R"(","Labels":{"email.brennock.component":"sqld","email.brennock.managed":"true"},)"
                R"("StopTimeout":30})");
  // The empty host port is written out, unlike the empty fields of the configuration.
  EXPECT_EQ(HostConfigJSON(s.Host),
            R"({"Mounts":[{"ReadOnly":false,"Source":"zarnu-sqld","Target":"/var/lib/sqld",)"
            R"("Type":"volume"}],"NetworkMode":"zarnu",)"
            R"("PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}],)"
            R"("9090/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]},)"
            R"("RestartPolicy":{"MaximumRetryCount":0,"Name":"unless-stopped"}})");
  EXPECT_EQ(NetworkingConfigJSON(s.Network),
            R"({"EndpointsConfig":{"zarnu":{"Aliases":["sqld","app.sqld","mastra.sqld",)"
            R"("resend.sqld"]}}})");
  // A byte that is not UTF-8 never throws: it goes out as U+FFFD.
  s.Config.Env = {"A=caf\xe9"};
  EXPECT_TRUE(base::Contains(ConfigJSON(s.Config), "\"Env\":[\"A=caf\xef\xbf\xbd\"]"));
}

TEST_F(SpecTest, HashFollowsEverythingThatDefinesTheContainer) {
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "RUSTFS_ACCESS_KEY=a\n");
  Spec base = build("objstore");
  auto h0 = Hash("sha256:1", base);
  ASSERT_TRUE(h0) << h0.error().message();
  EXPECT_EQ(h0->size(), 64u);
  // The same image and spec must hash alike each time, or containers that match would look
  // changed.
  EXPECT_EQ(Hash("sha256:1", base).value_or(""), *h0);

  // The recorded hash does not feed the next one.
  Spec labelled = base;
  // The hash is stored as a label on the container it describes. If that label were hashed too, a
  // labelled spec would no longer give the value it carries.
  labelled.Config.Labels[std::string(kLabelSpec)] = *h0;
  EXPECT_EQ(Hash("sha256:1", labelled).value_or(""), *h0);

  // Each edit alters one part of a fresh copy, so a part left out of the hash fails under its own
  // name. A new field of the spec that matters to the container needs a case here.
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
  } cases[] = {
      {"image reference", [](Spec& s) { s.Config.Image += "x"; }},
      {"command", [](Spec& s) { s.Config.Cmd = Strings{"sh"}; }},
      {"entrypoint", [](Spec& s) { s.Config.Entrypoint = Strings{}; }},
      {"environment value", [](Spec& s) { s.Config.Env.push_back("X=1"); }},
      {"user", [](Spec& s) { s.Config.User = "1000"; }},
      {"label", [](Spec& s) { s.Config.Labels["x"] = "y"; }},
      {"exposed port", [](Spec& s) { s.Config.ExposedPorts.insert("1/tcp"); }},
      {"health check",
       [](Spec& s) {
         // Replaces the whole check; the intervals and the retries fall back to their defaults.
         s.Config.Healthcheck = HealthConfig{{"CMD", "true"}};
       }},
      {"stop time-out", [](Spec& s) { s.Config.StopTimeout = 31; }},
      {"port binding", [](Spec& s) { s.Host.PortBindings["9000/tcp"][0].HostPort = "9000"; }},
      {"mount", [](Spec& s) { s.Host.Mounts[0].ReadOnly = true; }},
      {"restart policy", [](Spec& s) { s.Host.RestartPolicy.Name = "no"; }},
      {"alias", [](Spec& s) { s.Network.EndpointsConfig["zarnu"].Aliases.push_back("s3"); }},
      {"env file path", [](Spec& s) { s.EnvFiles.push_back("/nowhere.env"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = base;
    c.edit(s);
    auto h = Hash("sha256:1", s);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_NE(*h, *h0);
  }
  // The image id counts beside the reference in the spec, so new content under an unchanged tag
  // gives another hash.
  EXPECT_NE(Hash("sha256:2", base).value_or(""), *h0);
  EXPECT_NE(Hash("", base).value_or(""), *h0);

  // The env file's bytes, even where only a comment changes.
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "RUSTFS_ACCESS_KEY=a\n# note\n");
  // The spec is still the one built before the file changed, so Hash itself must read the files
  // listed in EnvFiles.
  EXPECT_NE(Hash("sha256:1", base).value_or(""), *h0);
}

}  // namespace
}  // namespace zarnu::stack
