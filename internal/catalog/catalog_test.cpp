/*
 * Checks the catalog against the embedded services.yml and against short YAML texts. The usual
 * path is to build a state with withImages or everything, load it with mustLoad and take one
 * service out with configOf; these two record a failure and return an empty value, so the test
 * runs on. loadCatalog and pins take the YAML as an argument, which lets tests feed them input
 * that the embedded file does not contain. The last test runs the loaded health check script
 * against a small local server. The expected tables repeat what services.yml says, so a change
 * there has to be made here too.
 */
#include "internal/catalog/catalog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"
#include "internal/testutil/testutil.h"

namespace zarnu::catalog {

// GoogleTest finds these by argument-dependent lookup and prints values with them when a
// comparison fails. They have to stand in the namespace of the types; inside the unnamed one below
// they would declare different functions.
void PrintTo(const PortConfig& p, std::ostream* os);
void PrintTo(const ServiceVolumeConfig& v, std::ostream* os);
void PrintTo(const EnvFile& f, std::ostream* os);

namespace {

using namespace std::chrono_literals;

// The install folder as text: the tests build and compare paths from it and create nothing there.
const char kDir[] = "/opt/zarnu-suite";
const char kSqldImage[] =
    "ghcr.io/tursodatabase/libsql-server:latest@sha256:"
    "6dd3eb276d9d3604e4a48ac4a999a2e267814732d57d7e94c04ba71482333a67";

// The sqld health check: bash asks for /health over /dev/tcp and wants " 200 " in the status
// line.
const char kSqldCheck[] =
    R"(exec 3<>/dev/tcp/127.0.0.1/8080 && printf "GET /health HTTP/1.0\r\n\r\n" >&3 && )"
    R"(read -r line <&3 && [[ "$line" == *" 200 "* ]])";

// A state without components, which loads as just preflight and app. The three image references
// differ, so a service that got another one's image is noticed.
state::State withImages() {
  state::State st = state::New();
  st.App.Version = "1.4.0";
  st.App.Images = {"r.example/app:1.4.0", "r.example/app:1.4.0-preflight",
                   "r.example/app:1.4.0-worker"};
  return st;
}

// Enables all ten services. Records alone would not do that: the updater needs the mode "docker"
// to become a container, and sqld-resend needs the gateway's database to be "own".
state::State everything() {
  state::State st = withImages();
  auto& c = st.Components;
  c.Sqld = state::Sqld{};
  c.Caddy = state::Caddy{"mail.example.com"};
  c.Updater = state::Updater{"docker"};
  c.Worker = state::Worker{3};
  c.Redis = state::Redis{};
  c.Objstore = state::Objstore{};
  c.GatewayResend = state::GatewayResend{.Domain = "example.com",
                                         .Host = "resend.example.com",
                                         .Database = "own",
                                         .Blobs = "dir",
                                         .Version = "0.3.1"};
  return st;
}

// Uses ADD_FAILURE because the ASSERT macros can leave only a function that returns void. After an
// error the caller goes on with an empty catalog, and the test fails all the same.
Catalog mustLoad(const state::State& st, const std::map<std::string, std::string>& env = {}) {
  auto cat = Load(Context::Background(), st, kDir, env);
  if (!cat) {
    ADD_FAILURE() << cat.error().message();
    return {};
  }
  return std::move(*cat);
}

std::vector<std::string> names(const Catalog& cat) {
  std::vector<std::string> out;
  for (const auto& s : cat.Services) out.push_back(s.Name);
  return out;
}

// Returns a copy, so it may be called on a temporary catalog, and a test may use operator[] on the
// config's maps without changing the catalog.
ServiceConfig configOf(const Catalog& cat, std::string_view name) {
  auto s = cat.Service(name);
  if (!s) {
    ADD_FAILURE() << "no service " << name;
    return {};
  }
  return s->Config;
}

std::optional<ServiceVolumeConfig> mountAt(const ServiceConfig& c, std::string_view target) {
  for (const auto& v : c.Volumes) {
    if (v.Target == target) return v;
  }
  return std::nullopt;
}

// Joins each pair into one text so that a failure shows the whole table at once. Names outside the
// catalog, the empty one included, belong to no component.
TEST(Tables, ComponentOfEveryService) {
  std::vector<std::string> got;
  for (std::string_view s : ServiceOrder) got.push_back(std::string(s) + "=" + ComponentOf(s));
  EXPECT_EQ(got, (std::vector<std::string>{"sqld=sqld", "sqld-resend=gateway-resend", "redis=redis",
                                           "objstore=objstore", "preflight=app", "app=app",
                                           "worker=worker", "gateway-resend=gateway-resend",
                                           "caddy=caddy", "updater=updater"}));
  EXPECT_EQ(ComponentOf("postgres"), "");
  EXPECT_EQ(ComponentOf(""), "");
}

// Each case edits a fresh state, so none depends on another. preflight and app are in every
// expected list because they need no record to be enabled.
TEST(Load, TakesTheEnabledServicesInOrder) {
  struct Case {
    const char* name;
    std::function<void(state::State&)> edit;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing on", [](state::State&) {}, {"preflight", "app"}},
      {"only caddy",
       [](state::State& st) { st.Components.Caddy = state::Caddy{}; },
       {"preflight", "app", "caddy"}},
      {"everything on",
       [](state::State& st) { st = everything(); },
       {"sqld", "sqld-resend", "redis", "objstore", "preflight", "app", "worker", "gateway-resend",
        "caddy", "updater"}},
      {"resend gateway on the stack's sqld",
       [](state::State& st) {
         // Both records are needed: the database "stack" keeps sqld-resend out but does not enable
         // sqld by itself.
         st.Components.Sqld = state::Sqld{};
         st.Components.GatewayResend = state::GatewayResend{.Database = "stack"};
       },
       {"sqld", "preflight", "app", "gateway-resend"}},
      {"resend gateway with its own sqld",
       [](state::State& st) {
         // Here the gateway's record alone brings in two services, and ServiceOrder puts its
         // database ahead of preflight.
         st.Components.GatewayResend = state::GatewayResend{.Database = "own"};
       },
       {"sqld-resend", "preflight", "app", "gateway-resend"}},
      {"updater under systemd",
       [](state::State& st) { st.Components.Updater = state::Updater{"systemd"}; },
       {"preflight", "app"}},
      {"updater in docker",
       [](state::State& st) { st.Components.Updater = state::Updater{"docker"}; },
       {"preflight", "app", "updater"}},
      {"updater of an unknown mode",
       [](state::State& st) { st.Components.Updater = state::Updater{"cron"}; },
       {"preflight", "app"}},
      {"gateways that run elsewhere",
       [](state::State& st) {
         // Indexing creates the entries. These gateways have records in the state but no service
         // in the catalog, so the result is the same as with nothing on.
         st.Components.GatewayCloudflare["example.com"] = {};
         st.Components.GatewaySES["example.org"] = {};
       },
       {"preflight", "app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::State st = withImages();
    c.edit(st);
    Catalog cat = mustLoad(st);
    EXPECT_EQ(names(cat), c.want);
    // Name and OneShot are set by loadCatalog, whereas Config comes from the file; equal names
    // show that the right entry was copied.
    for (const auto& s : cat.Services) {
      EXPECT_EQ(s.Component, ComponentOf(s.Name));
      EXPECT_EQ(s.OneShot, s.Name == "preflight") << s.Name;
      EXPECT_EQ(s.Config.Name, s.Name);
    }
  }
}

// A number below 1 counts as 1, so -1, 0 and 1 expect one worker and 3 expects three. The other
// services stay at 1 whatever the worker has.
TEST(Load, GivesTheWorkerItsReplicas) {
  for (int replicas : {-1, 0, 1, 3}) {
    SCOPED_TRACE(replicas);
    state::State st = everything();
    st.Components.Worker->Replicas = replicas;
    Catalog cat = mustLoad(st);
    for (const auto& s : cat.Services) {
      EXPECT_EQ(s.Replicas, s.Name == "worker" ? std::max(replicas, 1) : 1) << s.Name;
    }
  }
}

// The file gives the app the variable and the mount in any case, and loadCatalog takes both away
// when no updater is recorded. Since the socket is the app's one mount, no volumes are left.
TEST(Load, LeavesTheSocketOutOfAnAppWithoutUpdater) {
  state::State st = withImages();
  st.Components.Caddy = state::Caddy{};
  ServiceConfig app = configOf(mustLoad(st), "app");
  EXPECT_FALSE(app.Environment.contains("ZARNU_UPDATER_SOCKET"));
  EXPECT_EQ(mountAt(app, "/run/zarnu-updater"), std::nullopt);
  EXPECT_TRUE(app.Volumes.empty());
}

// The app sees the socket under the same path in both modes; what is mounted there differs. Under
// systemd it is a folder of the host, and in docker mode a volume that the app shares with the
// updater's container.
TEST(Load, MountsTheUpdaterSocketByMode) {
  const std::optional<std::string> socket = "/run/zarnu-updater/updater.sock";

  state::State st = withImages();
  st.Components.Updater = state::Updater{"systemd"};
  Catalog systemd = mustLoad(st);
  ServiceConfig app = configOf(systemd, "app");
  EXPECT_EQ(app.Environment["ZARNU_UPDATER_SOCKET"], socket);
  EXPECT_EQ(mountAt(app, "/run/zarnu-updater"),
            (ServiceVolumeConfig{"bind", "/run/zarnu-updater", "/run/zarnu-updater", true}));
  EXPECT_FALSE(systemd.Service("updater"));

  st.Components.Updater = state::Updater{"docker"};
  Catalog docker = mustLoad(st);
  app = configOf(docker, "app");
  EXPECT_EQ(app.Environment["ZARNU_UPDATER_SOCKET"], socket);
  EXPECT_EQ(mountAt(app, "/run/zarnu-updater"),
            (ServiceVolumeConfig{"volume", "zarnu-updater", "/run/zarnu-updater", true}));
  // The two mounts of the shared volume differ just in their last field, which is true for the app
  // and false for the updater.
  ServiceConfig updater = configOf(docker, "updater");
  EXPECT_EQ(updater.Environment["ZARNU_UPDATER_SOCKET"], socket);
  EXPECT_EQ(mountAt(updater, "/run/zarnu-updater"),
            (ServiceVolumeConfig{"volume", "zarnu-updater", "/run/zarnu-updater", false}));
  EXPECT_EQ(docker.Volumes.at("zarnu-updater"), "zarnu-updater");
}

// Three of the keys in env are also set by the install and must give way to it; the other two must
// come through untouched.
TEST(Environment, SetsTheInstallValuesOverDotEnv) {
  std::map<std::string, std::string> env = {
      {"APP_PORT", "9999"},     {"APP_IMAGE", "evil/app"}, {"ZARNU_INSTALL_DIR", "/elsewhere"},
      {"SQLD_ADMIN_KEY", "k1"}, {"OTHER", "kept"},
  };
  state::State st = everything();
  st.AppPort = 3100;
  auto got = Environment(st, kDir, env);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"APP_IMAGE", "r.example/app:1.4.0"},
                     {"PREFLIGHT_IMAGE", "r.example/app:1.4.0-preflight"},
                     {"WORKER_IMAGE", "r.example/app:1.4.0-worker"},
                     {"GATEWAY_RESEND_VERSION", "0.3.1"},
                     {"GATEWAY_RESEND_REPOSITORY", settings::ImageRepository() + "-gateway-resend"},
                     {"APP_PORT", "3100"},
                     {"ZARNU_INSTALL_DIR", kDir},
                     {"UPDATER_SOCKET_SOURCE", "zarnu-updater"},
                     {"OBJSTORE_DATA", "zarnu-objstore"},
                     {"SQLD_ADMIN_KEY", "k1"},
                     {"OTHER", "kept"},
                 }));

  // Follows the same values through a load: 3100 becomes the host port of the app, whose port in
  // the container stays 3000, and SQLD_ADMIN_KEY reaches sqld under another name.
  Catalog cat = mustLoad(st, env);
  EXPECT_EQ(configOf(cat, "app").Ports,
            (std::vector<PortConfig>{{"127.0.0.1", "3100", 3000, "tcp"}}));
  EXPECT_EQ(configOf(cat, "app").Image, "r.example/app:1.4.0");
  ServiceConfig sqld = configOf(cat, "sqld");
  EXPECT_EQ(sqld.Environment["LIBSQL_ADMIN_AUTH_KEY"], std::optional<std::string>("k1"));
  // Without the key in .env the variable is there, and empty.
  sqld = configOf(mustLoad(st), "sqld");
  EXPECT_EQ(sqld.Environment["LIBSQL_ADMIN_AUTH_KEY"], std::optional<std::string>(""));
  EXPECT_EQ(sqld.Environment["SQLD_AUTH_JWT_KEY"], std::optional<std::string>(""));
}

// Goes from no gateway record to a record without a version and then to one with 0.3.1. The first
// step can be checked on Environment alone, because without a record the catalog has no
// gateway-resend service.
TEST(Environment, TagsTheResendGatewayLatestWithoutAVersion) {
  const std::string repository = settings::ImageRepository() + "-gateway-resend";
  state::State st = withImages();
  EXPECT_EQ(Environment(st, kDir, {})["GATEWAY_RESEND_VERSION"], "latest");
  st.Components.GatewayResend = state::GatewayResend{.Database = "stack"};
  EXPECT_EQ(configOf(mustLoad(st), "gateway-resend").Image, repository + ":latest");
  st.Components.GatewayResend->Version = "0.3.1";
  EXPECT_EQ(configOf(mustLoad(st), "gateway-resend").Image, repository + ":0.3.1");
}

// The repository holds a port, so its colon must not be mistaken for the start of a tag. The
// variable belongs to the whole process and is removed before the comparison, since other tests
// build their expected names from ImageRepository too.
TEST(Environment, FollowsTheImageRepositorySetting) {
  ASSERT_EQ(setenv("ZARNU_IMAGE_REPOSITORY", "127.0.0.1:5000/maker/suite", 1), 0);
  state::State st = withImages();
  st.Components.GatewayResend = state::GatewayResend{.Database = "stack", .Version = "0.3.1"};
  std::string image = configOf(mustLoad(st), "gateway-resend").Image;
  unsetenv("ZARNU_IMAGE_REPOSITORY");
  EXPECT_EQ(image, "127.0.0.1:5000/maker/suite-gateway-resend:0.3.1");
}

// An empty DataDir gives the named volume, and a path that starts with a slash gives a bind of
// that folder. The target in the container is /data either way.
TEST(Environment, MakesTheObjectStoreDataABindOfItsFolder) {
  state::State st = withImages();
  st.Components.Objstore = state::Objstore{};
  EXPECT_EQ(configOf(mustLoad(st), "objstore").Volumes,
            (std::vector<ServiceVolumeConfig>{{"volume", "zarnu-objstore", "/data", false}}));
  st.Components.Objstore->DataDir = "/srv/objects";
  EXPECT_EQ(configOf(mustLoad(st), "objstore").Volumes,
            (std::vector<ServiceVolumeConfig>{{"bind", "/srv/objects", "/data", false}}));
}

// A value that interpolation has put in must not be interpolated again. With the key set to
// "${APP_PORT}" sqld gets that very text and not the port, and "$$" is not shortened to "$". A
// lone "$", which is no valid variable, must not make the load fail either.
TEST(Environment, BringsDotEnvValuesInUnchanged) {
  for (std::string value : {"a$b", "${APP_PORT}", "x$$y", "${X:-d}", "$", "$$", "}{$"}) {
    SCOPED_TRACE(value);
    state::State st = withImages();
    st.Components.Sqld = state::Sqld{};
    ServiceConfig sqld = configOf(mustLoad(st, {{"SQLD_ADMIN_KEY", value}}), "sqld");
    EXPECT_EQ(sqld.Environment["LIBSQL_ADMIN_AUTH_KEY"], std::optional<std::string>(value));
  }
}

// Enables everything and compares the loaded fields service by service. c is used again for each
// one, so a check belongs to the service named in the assignment above it.
TEST(Load, ReadsTheTablesOfTheEmbeddedFile) {
  Catalog cat = mustLoad(everything(), {{"SQLD_AUTH_JWT_KEY", "jwt"}});
  using Env = std::map<std::string, std::optional<std::string>>;
  using Args = std::vector<std::string>;
  using Ports = std::vector<PortConfig>;
  using Mounts = std::vector<ServiceVolumeConfig>;
  using Files = std::vector<EnvFile>;
  using Nets = std::map<std::string, ServiceNetworkConfig>;
  const Nets plain = {{"zarnu", {}}};
  // Env files lie in the install folder, so "/.env" stands for kDir followed by "/.env". In
  // Compose the format "raw" hands the values on without interpolating them.
  auto envFile = [](const std::string& p) { return Files{{kDir + p, true, "raw"}}; };
  // Both sqld services must have this same check. With CMD the script reaches bash as one
  // argument, and no other shell reads it first.
  const HealthCheckConfig check{{"CMD", "bash", "-c", kSqldCheck}, 2s, 2s, std::nullopt, 30};

  ServiceConfig c = configOf(cat, "sqld");
  EXPECT_EQ(c.Image, kSqldImage);
  EXPECT_EQ(c.Command, (Args{"/bin/sqld", "--enable-namespaces"}));
  // Nothing is not the same as an empty list: the file sets no entrypoint, so the image keeps its
  // own.
  EXPECT_EQ(c.Entrypoint, std::nullopt);
  // env holds the JWT key and no admin key, so the latter is present with an empty value.
  EXPECT_EQ(c.Environment, (Env{{"SQLD_AUTH_JWT_KEY", "jwt"},
                                {"SQLD_ADMIN_LISTEN_ADDR", "0.0.0.0:9090"},
                                {"LIBSQL_ADMIN_AUTH_KEY", ""}}));
  EXPECT_EQ(c.EnvFiles, Files{});
  // The empty second field is the host port. Without a fixed one Docker picks a free port on
  // loopback, so these ports cannot clash with others on the server.
  EXPECT_EQ(c.Ports, (Ports{{"127.0.0.1", "", 9090, "tcp"}, {"127.0.0.1", "", 8080, "tcp"}}));
  EXPECT_EQ(c.Volumes, (Mounts{{"volume", "zarnu-sqld", "/var/lib/sqld", false}}));
  // sqld is the one service with names of its own on the network; the loop at the end expects the
  // plain entry for the others.
  EXPECT_EQ(c.Networks, (Nets{{"zarnu", {{"app.sqld", "mastra.sqld", "resend.sqld"}}}}));
  EXPECT_EQ(c.HealthCheck, check);
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));
  EXPECT_EQ(c.Restart, "unless-stopped");

  c = configOf(cat, "sqld-resend");
  EXPECT_EQ(c.Image, kSqldImage);
  EXPECT_EQ(c.Command, (Args{"/bin/sqld"}));
  // No variables are written in the file for this service; its settings come from its own env
  // file.
  EXPECT_EQ(c.Environment, Env{});
  EXPECT_EQ(c.EnvFiles, envFile("/env/sqld-resend.env"));
  EXPECT_EQ(c.Ports, (Ports{{"127.0.0.1", "", 8080, "tcp"}}));
  EXPECT_EQ(c.Volumes, (Mounts{{"volume", "zarnu-sqld-resend", "/var/lib/sqld", false}}));
  EXPECT_EQ(c.Networks, plain);
  EXPECT_EQ(c.HealthCheck, check);
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));

  c = configOf(cat, "redis");
  EXPECT_EQ(c.Image,
            "valkey/valkey:9.0-alpine@sha256:"
            "187679e3bd4036959631e3f03983ab2ba503ab21e6fd0454d508e909db2ee989");
  EXPECT_EQ(c.Command,
            (Args{"valkey-server", "--appendonly", "yes", "--maxmemory-policy", "noeviction"}));
  EXPECT_EQ(c.Environment, Env{});
  EXPECT_EQ(c.Ports, Ports{});
  EXPECT_EQ(c.Volumes, (Mounts{{"volume", "zarnu-redis", "/data", false}}));
  EXPECT_EQ(c.HealthCheck, std::nullopt);
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));

  c = configOf(cat, "objstore");
  EXPECT_EQ(c.Image,
            "rustfs/rustfs:1.0.5@sha256:"
            "b81d16a90ee25bd9511280127ca1471788c6e874cf0f0da759645f46b2dc1d74");
  EXPECT_EQ(c.Command, std::nullopt);
  EXPECT_EQ(c.Environment, (Env{{"RUSTFS_VOLUMES", "/data"}, {"RUSTFS_ADDRESS", "0.0.0.0:9000"}}));
  EXPECT_EQ(c.EnvFiles, envFile("/env/objstore.env"));
  EXPECT_EQ(c.Ports, (Ports{{"127.0.0.1", "", 9000, "tcp"}}));
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));

  c = configOf(cat, "preflight");
  EXPECT_EQ(c.Image, "r.example/app:1.4.0-preflight");
  EXPECT_EQ(c.Command, std::nullopt);
  EXPECT_EQ(c.Environment, Env{});
  EXPECT_EQ(c.EnvFiles, envFile("/.env"));
  EXPECT_EQ(c.Ports, Ports{});
  EXPECT_EQ(c.Volumes, Mounts{});
  EXPECT_EQ(c.Networks, plain);
  EXPECT_EQ(c.HealthCheck, std::nullopt);
  EXPECT_EQ(c.StopGracePeriod, std::nullopt);
  // preflight runs once to its end, so Docker must not start it again as it does the
  // "unless-stopped" services.
  EXPECT_EQ(c.Restart, "no");

  c = configOf(cat, "app");
  EXPECT_EQ(c.Image, "r.example/app:1.4.0");
  EXPECT_EQ(c.Command, std::nullopt);
  // The variable is still there because everything() records an updater.
  EXPECT_EQ(c.Environment, (Env{{"ZARNU_UPDATER_SOCKET", "/run/zarnu-updater/updater.sock"}}));
  EXPECT_EQ(c.EnvFiles, envFile("/.env"));
  // The host port comes from the state's AppPort, which everything() leaves as a new state has it.
  EXPECT_EQ(c.Ports, (Ports{{"127.0.0.1", "3000", 3000, "tcp"}}));
  EXPECT_EQ(c.Networks, plain);
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));
  EXPECT_EQ(c.Restart, "unless-stopped");

  c = configOf(cat, "worker");
  EXPECT_EQ(c.Image, "r.example/app:1.4.0-worker");
  EXPECT_EQ(c.EnvFiles, envFile("/.env"));
  EXPECT_EQ(c.Ports, Ports{});
  EXPECT_EQ(c.Volumes, Mounts{});
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(75s));

  c = configOf(cat, "gateway-resend");
  EXPECT_EQ(c.Image, settings::ImageRepository() + "-gateway-resend:0.3.1");
  EXPECT_EQ(c.EnvFiles, envFile("/env/gateway-resend.env"));
  EXPECT_EQ(c.Ports, Ports{});
  EXPECT_EQ(c.Volumes, (Mounts{{"volume", "zarnu-gateway-resend", "/data", false}}));
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));

  c = configOf(cat, "caddy");
  EXPECT_EQ(c.Image,
            "caddy:2-alpine@sha256:"
            "d8542f48d34a9cf4e4c11a478865229840e87e4c96ea3f439101f31a5d35f75f");
  EXPECT_EQ(c.Command, (Args{"caddy", "run", "--config", "/etc/caddy/Caddyfile"}));
  // The empty address publishes on all interfaces, while the ports of the other services are bound
  // to loopback. 443 is listed for UDP as well because HTTP/3 runs over it.
  EXPECT_EQ(c.Ports,
            (Ports{{"", "80", 80, "tcp"}, {"", "443", 443, "tcp"}, {"", "443", 443, "udp"}}));
  // The third mount is the caddy folder of the install, which is where the command above finds its
  // Caddyfile.
  EXPECT_EQ(c.Volumes, (Mounts{{"volume", "zarnu-caddy-data", "/data", false},
                               {"volume", "zarnu-caddy-config", "/config", false},
                               {"bind", std::string(kDir) + "/caddy", "/etc/caddy", true}}));
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(30s));

  c = configOf(cat, "updater");
  EXPECT_EQ(c.Image,
            "gcr.io/distroless/static-debian12:latest@sha256:"
            "d75cdd72874d4790092fcb1b058493ecf6bb5bf2b2b897045b00ff01d91843f2");
  EXPECT_EQ(c.Command, std::nullopt);
  // The distroless image does not bring this program along: /zarnu is the host's own binary, put
  // there by the first mount below.
  EXPECT_EQ(c.Entrypoint, (Args{"/zarnu", "updater", "serve"}));
  EXPECT_EQ(c.Environment, (Env{{"ZARNU_INSTALL_DIR", kDir},
                                {"ZARNU_UPDATER_SOCKET", "/run/zarnu-updater/updater.sock"}}));
  // The install folder is mounted under its own path. Docker resolves bind sources on the host, so
  // a path inside this folder means the same to the updater and to Docker.
  EXPECT_EQ(c.Volumes, (Mounts{{"bind", "/usr/local/bin/zarnu", "/zarnu", true},
                               {"bind", "/var/run/docker.sock", "/var/run/docker.sock", false},
                               {"bind", kDir, kDir, false},
                               {"volume", "zarnu-updater", "/run/zarnu-updater", false}}));
  EXPECT_EQ(c.StopGracePeriod, std::optional<Duration>(10s));

  for (const auto& s : cat.Services) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Config.User, "");
    EXPECT_TRUE(s.Config.Labels.empty());
    if (s.Name != "sqld") {
      EXPECT_EQ(s.Config.Networks, plain);
    }
  }
  // Each key is also the Docker name, without the project prefix that Compose adds by default.
  EXPECT_EQ(cat.Volumes, (std::map<std::string, std::string>{
                             {"zarnu-sqld", "zarnu-sqld"},
                             {"zarnu-sqld-resend", "zarnu-sqld-resend"},
                             {"zarnu-redis", "zarnu-redis"},
                             {"zarnu-objstore", "zarnu-objstore"},
                             {"zarnu-gateway-resend", "zarnu-gateway-resend"},
                             {"zarnu-caddy-data", "zarnu-caddy-data"},
                             {"zarnu-caddy-config", "zarnu-caddy-config"},
                             {"zarnu-updater", "zarnu-updater"},
                         }));
  // Catalog keeps neither the project's name nor its networks, so they are read from the step
  // before it. With no yaml argument, load takes the embedded file.
  auto project = load(Context::Background(), Environment(everything(), kDir, {}));
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->Name, "zarnu");
  EXPECT_EQ(project->Networks,
            (std::map<std::string, NetworkConfig>{{"zarnu", {"zarnu", "bridge"}}}));
}

// sqld is a catalog name but is not enabled in this state, so it gives nothing, just as an unknown
// name does.
TEST(Load, ServiceFindsTheFirstOfAName) {
  Catalog cat = mustLoad(withImages());
  auto app = cat.Service("app");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Name, "app");
  EXPECT_FALSE(cat.Service("sqld"));
  EXPECT_FALSE(cat.Service("postgres"));
}

TEST(Load, ReportsLoaderFailures) {
  state::State st = withImages();
  // Without a leading slash "objects" is read as the name of a volume, and the file declares no
  // such volume.
  st.Components.Objstore = state::Objstore{.DataDir = "objects"};
  auto cat = Load(Context::Background(), st, kDir, {});
  ASSERT_FALSE(cat);
  // The expected text holds a line number of services.yml, so adding or removing lines above the
  // objstore volumes changes it.
  EXPECT_EQ(cat.error().message(),
            "[catalog] services.yml:70: services.objstore.volumes[0]: the volume \"objects\" is "
            "not declared under the top-level volumes");

  // A key the loader does not know is an error and is not passed over. It stands on the fourth
  // line of this text, which is the line reported.
  cat = loadCatalog(Context::Background(), withImages(), kDir, {},
                    "services:\n  app:\n    image: x\n    scale: 2\n");
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().message(), "[catalog] services.yml:4: services.app: unknown key \"scale\"");
}

// preflight is enabled without a record and comes before app in ServiceOrder, so its absence is
// what gets reported, although the text does have an app.
TEST(Load, ReportsAMissingService) {
  auto cat = loadCatalog(Context::Background(), withImages(), kDir, {},
                         "services:\n  app:\n    image: ${APP_IMAGE}\n");
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().message(), "[catalog] services.yml has no preflight service");

  // A service that the state does not enable may be missing.
  cat = loadCatalog(Context::Background(), withImages(), kDir, {},
                    "services:\n  app: {image: a}\n  preflight: {image: p}\n");
  ASSERT_TRUE(cat) << cat.error().message();
  // app is written first in the text, but the result follows ServiceOrder.
  EXPECT_EQ(names(*cat), (std::vector<std::string>{"preflight", "app"}));
}

// Six services have a fixed image, and sqld and sqld-resend share theirs, which leaves five. The
// images of app, preflight, worker and gateway-resend are given by variables.
TEST(Pins, ListsTheFiveOutsideImagesInOrder) {
  auto pinned = Pins();
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(*pinned, (std::vector<std::string>{
                         kSqldImage,
                         "valkey/valkey:9.0-alpine@sha256:"
                         "187679e3bd4036959631e3f03983ab2ba503ab21e6fd0454d508e909db2ee989",
                         "rustfs/rustfs:1.0.5@sha256:"
                         "b81d16a90ee25bd9511280127ca1471788c6e874cf0f0da759645f46b2dc1d74",
                         "caddy:2-alpine@sha256:"
                         "d8542f48d34a9cf4e4c11a478865229840e87e4c96ea3f439101f31a5d35f75f",
                         "gcr.io/distroless/static-debian12:latest@sha256:"
                         "d75cdd72874d4790092fcb1b058493ecf6bb5bf2b2b897045b00ff01d91843f2",
                     }));
}

TEST(Pins, ReadsTheFileAsWritten) {
  // Catalog order, not file order; each once; images given by a variable left out.
  auto pinned = pins(
      "services:\n"
      "  caddy: {image: c}\n"
      "  app: {image: '${APP_IMAGE}'}\n"
      "  worker: {image: 'w$$x'}\n"
      "  redis: {image: r}\n"
      "  updater: {image: r}\n"
      "  other: {image: o}\n"
      "  sqld: {image: ''}\n");
  ASSERT_TRUE(pinned) << pinned.error().message();
  // redis and updater share r, which is listed once, at the place of redis and so before caddy's
  // c. The worker drops out for its "$$", sqld for its empty image, and "other" because it is no
  // catalog service.
  EXPECT_EQ(*pinned, (std::vector<std::string>{"r", "c"}));

  auto broken = pins("services: [\n");
  ASSERT_FALSE(broken);
  // The list is still open when the input ends after the newline, which is the start of the second
  // line.
  EXPECT_EQ(broken.error().message(), "services.yml:2:1: end of sequence flow not found");
}

// A one-connection HTTP server on loopback that answers with status and records the request.
class OneShotServer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns,
  // even if accept has not been reached yet.
  explicit OneShotServer(std::string status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 here, which lets the system choose a free one. getsockname then
    // writes the chosen port back, so it has to come after bind.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    // The status is moved into the thread's own function, because the parameter is gone once the
    // constructor returns.
    thread_ = std::thread([this, status = std::move(status)] {
      int c = ::accept(fd_, nullptr, nullptr);
      // This is the way out when no client came: Finish shuts the socket down, and accept fails.
      if (c < 0) return;
      char buf[512];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. It also stops when the client closes or the read fails.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // With "200 OK" the status line is "HTTP/1.0 200 OK", which has the number between spaces,
      // as the health check wants it.
      std::string answer = "HTTP/1.0 " + status + "\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~OneShotServer() { Finish(); }
  int port() const { return port_; }
  // Stops the server; the request it read, if any.
  std::string Finish() {
    // A test may call Finish and the destructor calls it again; after the join the thread is no
    // longer joinable, so the second call just returns the text.
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      // The join comes before the close, so the thread cannot use a descriptor number that has
      // been given out anew. It also makes request_ ready to read, as the thread writes it without
      // a lock.
      thread_.join();
      ::close(fd_);
    }
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Takes the script out of the loaded catalog, so what runs here is the text from services.yml with
// nothing but its port changed.
TEST(HealthCheck, TheSqldCheckWantsStatus200) {
  if (!base::LookPath("bash")) {
    if (testutil::InCI()) FAIL() << "bash is missing";
    GTEST_SKIP() << "no bash";
  }
  auto hc = configOf(mustLoad(everything()), "sqld").HealthCheck;
  ASSERT_TRUE(hc);
  // The parts are CMD, bash, -c and the script. The indexes 1 to 3 used below rely on that.
  ASSERT_EQ(hc->Test.size(), 4u);
  struct Case {
    const char* status;
    bool healthy;
  } cases[] = {{"200 OK", true}, {"503 Service Unavailable", false}, {"404 Not Found", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    OneShotServer server(c.status);
    // The same script against the test server's port.
    std::string script = hc->Test[3];
    std::size_t at = script.find("/8080");
    ASSERT_NE(at, std::string::npos);
    // Five is the length of "/8080": for a server on port 41234 that part becomes "/41234".
    script.replace(at, 5, "/" + std::to_string(server.port()));
    // Limits a script that waits for an answer which does not come.
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    auto r = base::Run(ctx, {.argv = {hc->Test[1], hc->Test[2], script}});
    cancel();
    // The script ends with its test of the status line, so 503 and 404 give a failing exit status,
    // and Run returns an error.
    EXPECT_EQ(r.ok(), c.healthy) << (r ? *r : r.error().message());
    // The same request is expected in each case, also when the check then finds the server
    // unhealthy. Finish waits for the thread, so the text is complete when it is compared.
    EXPECT_EQ(server.Finish(), "GET /health HTTP/1.0\r\n\r\n");
  }
}

}  // namespace
}  // namespace zarnu::catalog
