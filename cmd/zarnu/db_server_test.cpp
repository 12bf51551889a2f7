// The database commands on the server of an install, run as the binary against the test Docker
// Engine: the server export of db export and db move, also interrupted by signals, with the
// install's sqld on the catalog's image (namespaces app, mastra and resend), sqld servers of the
// tests' own as move targets and moto for uploads; and stackClient in process against the same
// stack.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/restore.h"
#include "cmd/zarnu/shared/stack_client.h"
#include "internal/archive/archive.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/envfile/envfile.h"
#include "internal/export/env.h"
#include "internal/export/export_testing.h"
#include "internal/hrana/hrana.h"
#include "internal/http/http.h"
#include "internal/keys/keys.h"
#include "internal/secrets/secrets.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using export_::testing::Dump;
using export_::testing::RunSQL;
using export_::testing::Seal;
using testutil::ZarnuRun;

// The Resend gateway's image as the catalog names it under the repository the runs set.
constexpr const char* kRepository = "zarnu-test/db";
// The name has three parts that must agree with other values here: kRepository as its start, the
// gateway's own suffix, and the 1.0.0 that withResend puts in the state as the gateway's version.
// Changing one of them alone makes the install ask for an image the tests never built.
constexpr const char* kResendImage = "zarnu-test/db-gateway-resend:1.0.0";
// install() writes this key to .env as SQLD_ADMIN_KEY and createNamespace() sends it to sqld's
// admin port, so both have to use this one constant.
constexpr const char* kAdminKey = "db-test-admin-key";
// A container's first process ignores TERM unless it handles it, hence the trap. The shell runs a
// trap when its foreground command ends, so sleeping one second at a time lets the container stop
// within about a second, with status 0.
const char* const kLoop = R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])";

// The Resend gateway's image, built once per program.
Result<void> buildGatewayImage(const testutil::DockerEngine& engine) {
  // The lock is held during the build, so a second caller waits and then finds the image ready.
  // The flag is set after a successful build only, so after a failure the next test tries again.
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  auto id = testutil::BuildImage(engine, {.name = kResendImage, .changes = {kLoop}});
  if (!id) return id.error();
  built = true;
  return Ok();
}

// Text without its terminal styles.
std::string unstyled(const std::string& text) {
  std::string out;
  // Cuts the sequences that start with ESC and "[" up to their closing "m": for
  // "\x1b[32mok\x1b[0m" the index jumps to the first "m", the loop steps past it, and "ok" is what
  // remains. A sequence without an "m" after it drops the rest of the text; an ESC without "[" is
  // kept.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i = text.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The value of key in the container's environment; "(unset)" when it has none.
std::string containerEnv(const testutil::DockerEngine& engine, const std::string& container,
                         const std::string& key) {
  // The template prints one variable per line. The "=" is part of the prefix that is compared, so
  // DATABASE_URL matches neither DATABASE_URL_X nor MASTRA_DATABASE_URL. A variable set to nothing
  // gives "", which differs from "(unset)"; a failed inspect also gives "" but has already failed
  // the test.
  auto out = testutil::RunDocker(
      engine, {"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", container});
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return "";
  for (const auto& line : base::Split(*out, "\n")) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "(unset)";
}

// A target database of the tests' own: a namespace of a sqld server that the binary reaches at
// http://127.0.0.1:PORT, whose host picks the namespace "127".
struct Target {
  // Null when target() could not start a server. URL() and Client() dereference it, so tests
  // assert on it first. The Target owns the server and has to outlive the runs that use its
  // address.
  std::unique_ptr<testutil::SqldServer> server;
  std::string URL() const { return server->URL(); }
  hrana::Client Client() const {
    auto c = hrana::New(server->URL(), server->Token());
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
};

// The Resend gateway in the install, its database on the stack's sqld.
void withResend(state::State& st) {
  // install() looks at whether this component is set to decide if it writes the gateway's env
  // file. Version has to stay the tag of kResendImage.
  st.Components.GatewayResend = state::GatewayResend{.Domain = "mail.example.com",
                                                     .Host = "resend.mail.example.com",
                                                     .Database = "stack",
                                                     .Blobs = "dir",
                                                     .Version = "1.0.0"};
}

// The fixture works in two stages. SetUp() makes the keys and an in-process connection to the
// stack but starts nothing of the install; a test then calls install() for a running one, or
// creates a bare state itself. The binary is run through start() or run(), and its effects are
// read back from the containers' environment, the state file, the install folder and the
// databases.
class DBServer : public testutil::InstallTest {
 protected:
  void SetUp() override {
    testutil::InstallTest::SetUp();
    // A skip or a fatal failure in the base SetUp() returns from that function alone, so it has to
    // be checked here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto built = buildGatewayImage(engine());
    ASSERT_TRUE(built) << built.error().message();
    auto key = keys::Generate();
    ASSERT_TRUE(key) << key.error().message();
    key_.emplace(*key);
    // The public half becomes the install's export recipient in install(); the private half stays
    // in key_, with which opened() decrypts the archives.
    auto pem = keys::MarshalPublic(key_->Public(), std::nullopt);
    ASSERT_TRUE(pem) << pem.error().message();
    pem_ = *pem;
    // Raw key bytes. install() puts them in .env as base64 and also seals the stored settings with
    // them, so the row in instance_config belongs to the key the app is given.
    appKey_.resize(32);
    RAND_bytes(reinterpret_cast<unsigned char*>(appKey_.data()), 32);
    // stack::Connect() below takes no address, so the variable has to name the test engine before
    // that call. Holding it in a member keeps it set while the test body runs.
    dockerHost_ = std::make_unique<testutil::ScopedEnv>("DOCKER_HOST", engine().host);
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    stack_ = stack::New(*e, dir_, [](std::string_view) {});
  }

  // Seeds the install (release 1.4.0 on the test images, sqld, the stored recipient, and what
  // more components sets), brings it up with apply and seeds the three databases.
  void install(const std::function<void(state::State&)>& components = nullptr) {
    // The token and the key come as a pair: the key goes to sqld as SQLD_AUTH_JWT_KEY, and the
    // token is what the app, the gateway and the test's own clients present for all three
    // namespaces.
    auto auth = secrets::NewSqldAuth();
    ASSERT_TRUE(auth) << auth.error().message();
    token_ = auth->token.Reveal();
    // Kept in a member because the tests of failed and interrupted moves compare .env with it byte
    // for byte. The extra lines are appended here, so a test has to set extraEnv_ before it calls
    // install().
    env_ =
        "DATABASE_URL=http://app.sqld:8080\n"
        "DATABASE_AUTH_TOKEN=" +
        token_ +
        "\n"
        "MASTRA_DATABASE_URL=http://mastra.sqld:8080\n"
        "MASTRA_DATABASE_AUTH_TOKEN=" +
        token_ +
        "\n"
        "SQLD_AUTH_JWT_KEY=" +
        auth->key +
        "\n"
        "SQLD_ADMIN_KEY=" +
        kAdminKey +
        "\n"
        "# the app's own settings\n"
        "ZARNU_ENCRYPTION_KEY=" +
        base::EncodeBase64(appKey_) +
        "\n"
        "BETTER_AUTH_SECRET=secret\n"
        "BETTER_AUTH_URL=http://127.0.0.1:" +
        std::to_string(port_) +
        "\n"
        "ZARNU_OWNER_EMAIL=owner@mail.example.com\n" +
        extraEnv_;
    bool gateway = false;
    Seed(
        [&](state::State& st) {
          st.Components.Sqld = state::Sqld{};
          st.ExportRecipients = {pem_};
          if (components) components(st);
          // Read after the test's own callback has run, since that callback is what may add the
          // gateway; the state object is not at hand once Seed() returns.
          gateway = st.Components.GatewayResend.has_value();
        },
        env_);
    if (HasFatalFailure()) return;
    if (gateway) {
      fs::create_directories(dir_ / "env");
      ::chmod((dir_ / "env").c_str(), 0700);
      // The gateway has an env file of its own, with the same token as the app because the same
      // sqld serves its database under the host resend.sqld.
      testutil::WriteTestFile(dir_ / "env" / "gateway-resend.env",
                              "API_TOKEN=admin\nDATABASE_URL=http://resend.sqld:8080\n"
                              "DATABASE_AUTH_TOKEN=" +
                                  token_ + "\n");
      ::chmod((dir_ / "env" / "gateway-resend.env").c_str(), 0600);
    }
    auto network = testutil::LoopbackNetwork(engine());
    ASSERT_TRUE(network) << network.error().message();
    // The apply has to come before the namespaces and the rows: both go through ports that the
    // running zarnu-sqld container publishes.
    ZarnuRun up = run({"apply", "--yes"});
    ASSERT_EQ(up.exitStatus, 0) << up.out << up.err;
    // The resend namespace is made in installs without the gateway too, so the seeding below is
    // the same for every test.
    for (const char* ns : {"app", "mastra", "resend"}) createNamespace(ns);
    app_ = database("app.sqld");
    mastra_ = database("mastra.sqld");
    resend_ = database("resend.sqld");
    // The rows are picked to be hard to copy: a blob with a zero byte, a NULL beside 3000 zero
    // bytes, an empty blob and text outside ASCII. The current instance_config row is what an
    // export needs to go ahead, and the workflow tables start empty so that nothing holds an
    // export up until holdWork() adds a run.
    RunSQL(*app_,
           {"CREATE TABLE instance_config (id INTEGER PRIMARY KEY, servers, is_current INTEGER)",
            "INSERT INTO instance_config (servers, is_current) VALUES ('" + Seal(appKey_, "[]") +
                "', 1)",
            "CREATE TABLE workflow_run (id TEXT PRIMARY KEY, lease_expires_at INTEGER)",
            "CREATE TABLE workflow_tick (id TEXT PRIMARY KEY, lease_expires_at INTEGER)",
            "CREATE TABLE schema_migration (id TEXT PRIMARY KEY)",
            "INSERT INTO schema_migration VALUES ('0041_tags'), ('0042_exports')",
            "CREATE TABLE message (id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT, body BLOB)",
            "INSERT INTO message (subject, body) VALUES ('hello', x'00ff10'), (NULL, "
            "zeroblob(3000)), ('ünï', x'')"});
    // 9223372036854775807 is 2^63-1, the largest SQLite integer; passed through a double it would
    // come back as 2^63, so a copy that treats integers as floating point shows up. 3.25 is exact
    // in binary and compares cleanly.
    RunSQL(*mastra_, {"CREATE TABLE mastra_threads (id TEXT PRIMARY KEY, n INTEGER, r REAL)",
                      "INSERT INTO mastra_threads VALUES ('a', 9223372036854775807, 3.25), ('b', "
                      "-1, NULL)",
                      "CREATE INDEX mastra_threads_n ON mastra_threads (n)"});
    RunSQL(*resend_, {"CREATE TABLE mailbox (token TEXT PRIMARY KEY, address TEXT)",
                      "INSERT INTO mailbox VALUES ('t1', 'a@mail.example.com')"});
  }

  // Namespaces are made on sqld's admin port, 9090, which is apart from the data port 8080 that
  // database() uses. The container has to be running, as its published address is looked up first.
  // Creating a name twice is not provided for: a status other than 200 fails the test.
  void createNamespace(const std::string& name) {
    auto admin = stack_->PublishedPort(Context::Background(), "zarnu-sqld", "9090/tcp");
    ASSERT_TRUE(admin) << admin.error().message();
    auto client = http::Client::New(http::Options{});
    ASSERT_TRUE(client) << client.error().message();
    http::Request req;
    req.method = "POST";
    req.url = "http://" + *admin + "/v1/namespaces/" + name + "/create";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", std::string("Basic ") + kAdminKey);
    req.body = "{}";
    auto resp = client->Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  // A database of the stack's sqld, by the host that picks its namespace.
  std::optional<hrana::Client> database(const std::string& host) {
    // The test runs outside the containers' network, so it connects to the published port and
    // sends the name from .env as the host. All three databases thus share one address and differ
    // by host alone.
    auto data = stack_->PublishedPort(Context::Background(), "zarnu-sqld", "8080/tcp");
    EXPECT_TRUE(data) << data.error().message();
    if (!data) return std::nullopt;
    auto c = hrana::New("http://" + *data, token_);
    EXPECT_TRUE(c) << c.error().message();
    return c->WithHost(host);
  }

  // A sqld server of the test's own with the empty namespace its address picks.
  Target target() {
    Target t;
    auto bin = testutil::SqldBinary();
    EXPECT_FALSE(bin.empty()) << "sqld is missing: run scripts/peers.sh build/peers";
    // Authentication is on, so the tokens that the tests pass to the binary matter and a read-only
    // one can be told from a full one.
    auto started = testutil::SqldServer::Start(bin, {.auth = true});
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return t;
    t.server = std::move(*started);
    auto made = t.server->CreateNamespace("127");
    EXPECT_TRUE(made) << made.error().message();
    return t;
  }

  // Runs the binary on a thread of its own, so that a test can watch the install meanwhile. The
  // arguments are captured by value because callers pass temporaries. The thread also uses the
  // fixture; the future from std::async waits in its destructor, so a test that returns early
  // still does not leave the run behind.
  std::future<ZarnuRun> start(const Strings& args, Strings env = {},
                              std::vector<testutil::SignalAt> signals = {}) {
    env.insert(env.begin(), std::string("ZARNU_IMAGE_REPOSITORY=") + kRepository);
    return std::async(std::launch::async, [this, args, env, signals] {
      ZarnuRun r = Start(args, env, signals).get();
      r.out = unstyled(r.out);
      return r;
    });
  }
  // Waits for the run to end and then checks the records. The tests that send signals use start()
  // and call CheckRecords() themselves.
  ZarnuRun run(const Strings& args, Strings env = {}) {
    ZarnuRun r = start(args, std::move(env)).get();
    CheckRecords();
    return r;
  }

  // A workflow run that holds its lease for an hour: the export's and the move's wait for
  // running work lasts until the test ends it.
  void holdWork() {
    // The column holds milliseconds since the epoch, and an hour ahead is well beyond a test's
    // length. The id 'held' is the primary key, so a test may call this once; one run and no ticks
    // is also what the awaited progress text counts.
    const int64_t hour = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch() + 1h)
                             .count();
    RunSQL(*app_, {"INSERT INTO workflow_run VALUES ('held', " + std::to_string(hour) + ")"});
  }

  // Nothing that an export or a move writes on its way is left anywhere in the install folder:
  // no temporary folder (with its plain copies), no unfinished or finished archive.
  void expectNothingLeftInTheInstall() {
    // Meant for runs that were stopped. After a successful local export the archive itself is in
    // the install folder, so those tests use expectNoWorkFolder() instead, which looks for the
    // temporary folder alone.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      EXPECT_FALSE(name.starts_with(".zarnu-export-tmp-")) << e.path();
      EXPECT_FALSE(name.starts_with("zarnu-export-")) << e.path();
    }
  }

  // An export interrupted once each of the phases shows (DBServer tests below).
  void expectInterruptedAtEveryPhase(const Strings& phases);

  // No temporary export folder in the install folder or its exports folder.
  void expectNoWorkFolder() {
    for (const fs::path& d : {dir_, dir_ / "exports"}) {
      // The exports folder may not exist, and directory_iterator throws on a missing folder.
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) {
        EXPECT_FALSE(e.path().filename().native().starts_with(".zarnu-export-tmp-")) << e.path();
      }
    }
  }

  // The archives in the exports folder.
  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    // No exports folder counts as no archives, which is what a failed export or an upload is
    // expected to leave.
    if (!fs::exists(dir_ / "exports")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "exports")) {
      if (e.path().extension() == ".tar") out.push_back(e.path());
    }
    return out;
  }

  // The archive's entries decrypted with the test's key and loaded into fresh namespaces of a
  // server of the test's own, by entry name.
  std::map<std::string, std::string> opened(const fs::path& archivePath) {
    // Database entries come back as the text of Dump(), to be compared with a dump taken from the
    // source; the others come back as their file's contents. An entry missing from the archive
    // reads as "" through the map's operator[], so comparing it with a real dump fails.
    std::map<std::string, std::string> out;
    const fs::path plain = tmp_.path() / "plain";
    fs::create_directories(plain);
    auto files = archive::Extract(archivePath, key_, keys::Passphrase{}, plain);
    EXPECT_TRUE(files) << files.error().message();
    if (!files) return out;
    auto bin = testutil::SqldBinary();
    // The server lives as long as this call, which is why the databases are dumped to text here
    // and no clients are returned.
    auto server = testutil::SqldServer::Start(bin);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return out;
    for (const auto& [name, path] : *files) {
      if (!name.ends_with(".sqlite.gz.enc")) {
        out[name] = testutil::ReadTestFile(path);
        continue;
      }
      // A database per entry keeps the tables of one from turning up in the dump of another.
      auto host = (*server)->NewDatabase();
      EXPECT_TRUE(host) << host.error().message();
      auto db = hrana::New((*server)->URL(), "")->WithHost(*host);
      auto loaded = dbcopy::Load(Context::Background(), path, db);
      EXPECT_TRUE(loaded) << name << ": " << loaded.error().message();
      out[name] = Dump(db);
    }
    fs::remove_all(plain);
    return out;
  }

  std::optional<keys::PrivateKey> key_;
  std::string pem_;
  std::string appKey_;
  std::string token_;
  std::string env_;
  std::string extraEnv_;  // more .env lines for install()
  std::unique_ptr<testutil::ScopedEnv> dockerHost_;
  std::shared_ptr<stack::Stack> stack_;
  // Empty until install() has run; the tests dereference them without a check after it.
  std::optional<hrana::Client> app_, mastra_, resend_;
};

TEST_F(DBServer, StackClientReachesTheNamespaceByHostAndARemoteDatabaseDirectly) {
  install();
  const auto ctx = Context::Background();
  auto published = stack_->PublishedPort(ctx, "zarnu-sqld", "8080/tcp");
  ASSERT_TRUE(published) << published.error().message();
  // The address in .env names a host inside the stack. The client is expected to connect to the
  // published port instead and to keep "app.sqld:8080" as the host, which is what selects the
  // namespace; the three rows seeded in message show that it is the right one.
  auto app = stackClient(ctx, *stack_, "http://app.sqld:8080", token_);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->endpoint(), "http://" + *published + "/v2/pipeline");
  EXPECT_EQ(app->host(), "app.sqld:8080");
  auto rows = app->Query(ctx, "SELECT COUNT(*) FROM message");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->Rows[0][0], hrana::Value(3));

  Target remote = target();
  ASSERT_TRUE(remote.server);
  // An address outside the stack is used as it stands, with no host override. Creating a table
  // shows that the token was passed along and allows writes.
  auto direct = stackClient(ctx, *stack_, remote.URL(), remote.server->Token());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->endpoint(), remote.URL() + "/v2/pipeline");
  EXPECT_EQ(direct->host(), "");
  EXPECT_TRUE(direct->Query(ctx, "CREATE TABLE t (x)"));

  // This host stands for the container zarnu-sqld-resend, which this install does not have, so the
  // error has to name that container.
  auto gone = stackClient(ctx, *stack_, "http://sqld-resend:8080", token_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("reaching zarnu-sqld-resend: "))
      << gone.error().message();
  auto bad = stackClient(ctx, *stack_, "http://app sqld:8080", token_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"http://app sqld:8080\" is not a database URL");
}

TEST_F(DBServer, ExportWritesTheInstallsDatabasesAndBringsTheAppBack) {
  install(withResend);
  // The dumps are taken before the export starts, so that the archive is held against the data as
  // it was.
  const std::string wantApp = Dump(*app_), wantMastra = Dump(*mastra_);
  const std::string wantResend = Dump(*resend_);
  std::future<ZarnuRun> running = start({"db", "export"});
  // While it runs, the lock is held and the state names the export.
  bool seen = false;
  // Polls every 20 ms for at most a minute and stops early when the binary ends. A state that
  // cannot be read or has no running record yet just means another round; the flag checked after
  // the loop makes sure the record was seen at all.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !seen && std::chrono::steady_clock::now() < until;) {
    if (running.wait_for(20ms) == std::future_status::ready) break;
    auto st = state::Load(dir_);
    if (!st || !st->Running) continue;
    // The record has been seen, so the lock must be taken: acquiring it from this process has to
    // fail with ErrBusy rather than with some other error.
    auto busy = state::TryAcquire(dir_);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Is(state::ErrBusy)) << busy.error().message();
    auto op = st->RunningOperation();
    ASSERT_TRUE(op);
    EXPECT_EQ(op->Label, "An export");
    seen = true;
  }
  EXPECT_TRUE(seen) << "the running record was never seen";
  ZarnuRun r = running.get();
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  auto found = archives();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(r.out.find("✓ Exported " + found[0].native() + " ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("taking the app out of maintenance"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::FileMode(dir_ / "exports"), 0700u);
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
  EXPECT_FALSE(LoadState().Running);
  expectNoWorkFolder();

  auto entries = opened(found[0]);
  EXPECT_EQ(entries["app.sqlite.gz.enc"], wantApp);
  EXPECT_EQ(entries["mastra.sqlite.gz.enc"], wantMastra);
  EXPECT_EQ(entries["gateway-resend.sqlite.gz.enc"], wantResend);
  EXPECT_NE(entries["boot.env.gz.enc"].find("ZARNU_OWNER_EMAIL=owner@mail.example.com\n"),
            std::string::npos);
  // Takes no key: the metadata can be read from the archive without decrypting it.
  auto meta = archive::ReadMetadata(found[0]);
  ASSERT_TRUE(meta) << meta.error().message();
}

// The stack hands .env to the app as it stands, quotes included; the export carries that value,
// and a load for a deployment elsewhere or setup's restore gives the app the same value again.
TEST_F(DBServer, ExportCarriesTheValuesTheAppSees) {
  // Set before install(), which builds .env from it. The quotes are part of the values: the app
  // gets "x" with its double quotes, three characters.
  extraEnv_ = "QUOTEDVAL=\"x\"\nSINGLE='y'\n";
  install();
  ASSERT_EQ(containerEnv(engine(), "zarnu-app", "QUOTEDVAL"), "\"x\"");
  ZarnuRun r = run({"db", "export"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  auto found = archives();
  ASSERT_EQ(found.size(), 1u);
  const std::string boot = opened(found[0])["boot.env.gz.enc"];
  // The export wraps such a value in single quotes and leaves its inside alone: "x" becomes '"x"',
  // and 'y' becomes ''y'', where the outer pair is the wrapping and the inner pair belongs to the
  // value. The leading line break ties the match to the start of a line.
  EXPECT_NE(boot.find("\nQUOTEDVAL='\"x\"'\nSINGLE=''y''\n"), std::string::npos) << boot;

  // setup's restore writes the value into the new server's .env as the app is to get it.
  testutil::WriteTestFile(tmp_ / "me.key", *keys::MarshalPrivate(*key_));
  auto ex = openExport(Context::Background(), found[0],
                       identityFlags{.file = (tmp_ / "me.key").native()}, tmp_ / "restore");
  ASSERT_TRUE(ex) << ex.error().message();
  envfile::File restored;
  ASSERT_TRUE(ex->applyTo(restored));
  EXPECT_EQ(restored.Value("QUOTEDVAL"), "\"x\"");
  EXPECT_EQ(restored.Value("SINGLE"), "'y'");
  ex->close();

  // db load writes it for a deployment elsewhere in a form its reader gives back.
  Target toApp = target(), toMastra = target();
  ASSERT_TRUE(toApp.server && toMastra.server);
  const fs::path next = tmp_ / "next.env";
  ZarnuRun loaded = run({"db", "load", found[0].native(), "--identity", (tmp_ / "me.key").native(),
                         "--database-url", toApp.URL(), "--database-token", toApp.server->Token(),
                         "--mastra-url", toMastra.URL(), "--mastra-token", toMastra.server->Token(),
                         "--write-env", next.native()});
  ASSERT_EQ(loaded.exitStatus, 0) << loaded.out << loaded.err;
  // Compared by value through the reader, not as text, so the test does not fix how the load
  // quotes the file.
  auto written = export_::ReadEnv(next);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->Get("QUOTEDVAL"), "\"x\"") << testutil::ReadTestFile(next);
  EXPECT_EQ(written->Get("SINGLE"), "'y'");
}

TEST_F(DBServer, ExportWithKeepDownLeavesTheAppInMaintenance) {
  install();
  ZarnuRun r = run({"db", "export", "--keep-down"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("The app stays in maintenance; sudo zarnu apply brings it back.\n"))
      << r.out;
  // In maintenance the variable is present; its value is left open here.
  EXPECT_NE(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
  EXPECT_EQ(archives().size(), 1u);
}

TEST_F(DBServer, ExportUploadsToS3AndKeepsNoLocalArchive) {
  // Comes before install(), so that a machine without moto skips the test without bringing an
  // install up first.
  ZARNU_MOTO_OR_SKIP(moto);
  install();
  auto client = http::Client::New(http::Options{});
  ASSERT_TRUE(client);
  http::Request req;
  // The bucket has to exist before the export uploads to it; "nightly" in the target below is a
  // prefix inside the bucket.
  req.method = "PUT";
  req.url = moto->URL() + "/exports";
  auto made = client->Do(Context::Background(), std::move(req));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body;
  ZarnuRun r = run({"db", "export", "--out", "s3://exports/nightly", "--s3-endpoint", moto->URL(),
                    "--s3-region", "us-east-1"},
                   {"AWS_ACCESS_KEY_ID=" + moto->AccessKeyID(),
                    "AWS_SECRET_ACCESS_KEY=" + moto->SecretAccessKey()});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Exported s3://exports/nightly/zarnu-export-"), std::string::npos)
      << r.out;
  // With an S3 target the output must not mention a second place, and the exports folder must hold
  // no archive.
  EXPECT_EQ(r.out.find("Also at"), std::string::npos) << r.out;
  EXPECT_TRUE(archives().empty());
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
}

TEST_F(DBServer, AFailedExportBringsTheAppBack) {
  install();
  // Without its settings row the app database is refused. The refusal comes after the app has gone
  // into maintenance, as the output check below shows, so this run really has something to undo.
  RunSQL(*app_, {"DELETE FROM instance_config"});
  ZarnuRun r = run({"db", "export"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(testutil::BlockMessage(r.err),
            "The app database has no stored settings yet; run preflight against it before "
            "exporting.");
  EXPECT_NE(r.out.find("putting the app in maintenance"), std::string::npos) << r.out;
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
  EXPECT_FALSE(LoadState().Running);
  EXPECT_TRUE(archives().empty());
  expectNoWorkFolder();
}

// An interrupt while the export waits for running work, with the Resend gateway's plain copy
// already in its temporary folder: the app comes back, the record and the copy go, and the exit
// status names the signal. A second SIGINT while the app comes back only says so.
TEST_F(DBServer, AnInterruptedExportBringsTheAppBackAndLeavesNothing) {
  install(withResend);
  holdWork();
  // The exact text that holdWork() leads to, one run and no ticks. It is what triggers the signal,
  // so a change in the wording means that the signal is not sent.
  const std::string waiting = "waiting for 1 running workflow runs and 0 ticks to finish";
  struct Case {
    std::string name;
    std::vector<testutil::SignalAt> signals;
    int status;
    std::string message;
  } cases[] = {
      {"SIGINT", {{waiting, SIGINT}}, 130, "SIGINT"},
      {"SIGHUP", {{waiting, SIGHUP}}, 129, "SIGHUP"},
      {"SIGTERM", {{waiting, SIGTERM}}, 143, "SIGTERM"},
      {"SIGINT twice",
       {{waiting, SIGINT}, {"taking the app out of maintenance", SIGINT}},
       130,
       "SIGINT"},
  };
  // The cases share one install, so each also relies on the one before it having left the app, the
  // lock and the folder in order. The statuses are 128 plus the signal's number: 2 gives 130, 1
  // gives 129 and 15 gives 143.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnuRun r = start({"db", "export"}, {}, c.signals).get();
    CheckRecords();
    // Makes sure that the awaited texts did appear and the signals went out; without it a run that
    // failed by itself could be taken for an interrupted one.
    EXPECT_EQ(r.signalled, c.signals.size()) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
    EXPECT_EQ(testutil::BlockMessage(r.err),
              "Stopped by " + c.message + "; the app is out of maintenance again.");
    EXPECT_NE(r.out.find("copying the Resend gateway database"), std::string::npos) << r.out;
    const std::string line = "  cleaning up; one moment\n";
    const size_t once = r.out.find(line);
    // The line is expected in the case with two signals and in no other, and there exactly once.
    EXPECT_EQ(once != std::string::npos, c.signals.size() == 2) << r.out;
    if (once != std::string::npos) {
      EXPECT_EQ(r.out.find(line, once + line.size()), std::string::npos) << r.out;
    }
    EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
    EXPECT_FALSE(LoadState().Running);
    expectNothingLeftInTheInstall();
  }
}

// A SIGINT at each phase of an export: the app runs again out of maintenance (behind Caddy: its
// stop included, the site handed back), the record goes and nothing is left behind.
void DBServer::expectInterruptedAtEveryPhase(const Strings& phases) {
  for (const std::string& phase : phases) {
    SCOPED_TRACE(phase);
    ZarnuRun r = start({"db", "export"}, {}, {{phase, SIGINT}}).get();
    CheckRecords();
    EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
    // Late phases leave little time, so the export may win the race against the signal. Its
    // archive is then legitimate, but it has to be removed or the check at the end of this round
    // would count it as a leftover.
    if (r.exitStatus == 0) {
      // The export ended before the signal came; it is no less whole.
      for (const auto& a : archives()) fs::remove(a);
    } else {
      EXPECT_EQ(r.exitStatus, 130) << r.out << r.err;
      EXPECT_EQ(testutil::BlockMessage(r.err),
                "Stopped by SIGINT; the app is out of maintenance again.");
    }
    EXPECT_EQ(Docker({"inspect", "--format", "{{.State.Status}}", "zarnu-app"}), "running");
    EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
    EXPECT_FALSE(caddy::Frozen(dir_));
    // Replacing the app can involve other containers beside zarnu-app. None may be left under a
    // name that ReplacedName() recognises, nor the preflight container.
    for (const auto& [name, _] : Containers()) {
      EXPECT_TRUE(stack::ReplacedName(name).empty()) << name;
      EXPECT_NE(name, "zarnu-preflight");
    }
    EXPECT_FALSE(LoadState().Running);
    expectNothingLeftInTheInstall();
  }
}

TEST_F(DBServer, AnExportInterruptedAtAnyPhaseBringsTheAppBack) {
  install();
  // No work is held here, so the export passes the wait and reaches the copying and encrypting
  // phases. Removing and creating zarnu-app belong to the switch into maintenance.
  expectInterruptedAtEveryPhase({"putting the app in maintenance", "removing zarnu-app",
                                 "creating zarnu-app", "copying the app database",
                                 "copying the Mastra database", "encrypting the archive"});
}

TEST_F(DBServer, AnExportInterruptedWhileItStopsTheAppBringsTheAppBack) {
  // With Caddy in front the export begins by putting the site in maintenance and stops the app as
  // a step of its own, phases which the test above does not cover. The callback needs the fixture
  // for the name of the serving image.
  install([this](state::State& st) {
    st.Components.Caddy = state::Caddy{"mail.example.com"};
    st.App.Images.App = images_.servingApp;
  });
  expectInterruptedAtEveryPhase({"putting the site in maintenance", "stopping zarnu-app"});
}

TEST_F(DBServer, AnInterruptedMoveBringsTheAppBackOnItsDatabases) {
  install();
  holdWork();
  Target toApp = target(), toMastra = target();
  ASSERT_TRUE(toApp.server && toMastra.server);
  const Strings move = {"db",
                        "move",
                        "--to",
                        toApp.URL(),
                        "--token",
                        toApp.server->Token(),
                        "--mastra-url",
                        toMastra.URL(),
                        "--mastra-token",
                        toMastra.server->Token(),
                        "--yes"};
  // The signal comes while the move still waits for the held run, so the same two targets can
  // serve all three rounds.
  for (auto [signal, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    ZarnuRun r = start(move, {}, {{"waiting for 1 running workflow runs", signal}}).get();
    CheckRecords();
    EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 128 + signal) << r.out << r.err;
    EXPECT_EQ(testutil::BlockMessage(r.err),
              std::string("Stopped by ") + name + "; the app is out of maintenance again.");
    // Byte for byte the seeded file: the interrupted move has neither changed a value nor added a
    // key.
    EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), env_);
    EXPECT_EQ(containerEnv(engine(), "zarnu-app", "DATABASE_URL"), "http://app.sqld:8080");
    EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
    EXPECT_FALSE(LoadState().Running);
    expectNothingLeftInTheInstall();
  }
}

TEST_F(DBServer, MoveRunsTheAppOnTheNewDatabases) {
  install(withResend);
  const std::string wantApp = Dump(*app_), wantMastra = Dump(*mastra_);
  Target toApp = target(), toMastra = target();
  ASSERT_TRUE(toApp.server && toMastra.server);
  ZarnuRun r =
      run({"db", "move", "--to", toApp.URL(), "--token", toApp.server->Token(), "--mastra-url",
           toMastra.URL(), "--mastra-token", toMastra.server->Token(), "--yes"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Copied both databases\n"), std::string::npos) << r.out;
  // The gateway's database is not part of the move, so sqld has to stay and the closing text says
  // why.
  EXPECT_TRUE(
      r.out.ends_with("✓ Zarnu runs on the new databases\n"
                      "sqld keeps the old copy and still serves the Resend gateway.\n"))
      << r.out;
  EXPECT_EQ(Dump(toApp.Client()), wantApp);
  EXPECT_EQ(Dump(toMastra.Client()), wantMastra);

  auto env = envfile::Read(dir_ / ".env");
  ASSERT_TRUE(env) << env.error().message();
  // Keys() is compared as a list: the ten seeded keys keep their places, with the four database
  // values replaced where they stood, and ZARNU_DB_DRIVER is added at the end.
  EXPECT_EQ(env->Keys(), (Strings{"DATABASE_URL", "DATABASE_AUTH_TOKEN", "MASTRA_DATABASE_URL",
                                  "MASTRA_DATABASE_AUTH_TOKEN", "SQLD_AUTH_JWT_KEY",
                                  "SQLD_ADMIN_KEY", "ZARNU_ENCRYPTION_KEY", "BETTER_AUTH_SECRET",
                                  "BETTER_AUTH_URL", "ZARNU_OWNER_EMAIL", "ZARNU_DB_DRIVER"}));
  EXPECT_EQ(env->Value("ZARNU_DB_DRIVER"), "sqld");
  EXPECT_EQ(env->Value("DATABASE_URL"), toApp.URL());
  EXPECT_EQ(env->Value("DATABASE_AUTH_TOKEN"), toApp.server->Token());
  EXPECT_EQ(env->Value("MASTRA_DATABASE_URL"), toMastra.URL());
  EXPECT_EQ(env->Value("MASTRA_DATABASE_AUTH_TOKEN"), toMastra.server->Token());
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "DATABASE_URL"), toApp.URL());
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
  // The old copy stays as it was.
  EXPECT_EQ(Dump(*app_), wantApp);
  EXPECT_FALSE(LoadState().Running);
  expectNoWorkFolder();
}

TEST_F(DBServer, AFailedMoveLeavesTheAppOnItsDatabases) {
  install();
  Target toApp = target(), toMastra = target();
  ASSERT_TRUE(toApp.server && toMastra.server);
  // The Mastra target lets the emptiness test read and refuses the load's writes.
  ZarnuRun r =
      run({"db", "move", "--to", toApp.URL(), "--token", toApp.server->Token(), "--mastra-url",
           toMastra.URL(), "--mastra-token", toMastra.server->ReadOnlyToken(), "--yes"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  // The app database is copied first, so the failure falls between the two copies. The checks
  // below show that .env and the app still hold the old address at that point, although one target
  // is already filled.
  EXPECT_TRUE(testutil::BlockMessage(r.err).starts_with(
      "Copying the Mastra database (the app database is already copied): "))
      << r.err;
  EXPECT_NE(r.out.find("taking the app out of maintenance"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), env_);
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "DATABASE_URL"), "http://app.sqld:8080");
  EXPECT_EQ(containerEnv(engine(), "zarnu-app", "ZARNU_MAINTENANCE"), "(unset)");
  EXPECT_FALSE(LoadState().Running);
  expectNoWorkFolder();
}

// The refusals come before the engine is asked anything: the runs name an engine that is not
// there.
TEST_F(DBServer, RefusalsComeBeforeAnyEngineCall) {
  // A state file alone is enough here, so install() is not called. The version is set so that the
  // first refusals are about the user and the recipients and not about the release.
  state::State st = state::New();
  st.App.Version = "1.4.0";
  ASSERT_TRUE(state::Create(Context::Background(), dir_, st));
  const Strings noEngine = {"DOCKER_HOST=unix://" + (tmp_.path() / "no-engine.sock").native()};
  // Calls RunZarnu directly rather than run(), because the engine address has to be the missing
  // one and there are no containers whose records could be checked.
  auto refusal = [&](const Strings& args, bool nobody = false) {
    return testutil::RunZarnu(
        {.args = args, .env = noEngine, .installDir = dir_, .nobody = nobody});
  };
  ZarnuRun asUser = refusal({"db", "export"}, true);
  EXPECT_EQ(testutil::BlockMessage(asUser.err),
            "On the server, db export changes the install; run it as root: sudo zarnu db export.");
  ZarnuRun none = refusal({"db", "export"});
  EXPECT_EQ(testutil::BlockMessage(none.err),
            "This install has no export recipients; add one with sudo zarnu export recipients "
            "add zarnu-export.pub, or pass --recipient.");
  // Swaps one reason for another: the recipient is added so that the earlier refusal no longer
  // applies, and the version is cleared so that the next export is refused for its images.
  ASSERT_TRUE(state::Update(Context::Background(), dir_, [&](state::State& s) -> Result<void> {
    s.App.Version.clear();
    s.ExportRecipients = {pem_};
    return Ok();
  }));
  ZarnuRun unpinned = refusal({"db", "export"});
  EXPECT_EQ(testutil::BlockMessage(unpinned.err),
            "This install runs images that are not a release, so an export could not name the "
            "release to restore it on.");
  ZarnuRun missingToken = refusal({"db", "move", "--to", "http://127.0.0.1:1", "--token", "t",
                                   "--mastra-url", "http://127.0.0.1:2", "--yes"});
  EXPECT_NE(testutil::BlockMessage(missingToken.err).find("--mastra-token"), std::string::npos)
      << missingToken.err;
  // One target is a libsql address and the other plain http. The wording is left open, so status
  // and output are checked here and the run is not in the list at the end.
  ZarnuRun twoKinds =
      refusal({"db", "move", "--to", "libsql://a.turso.io", "--token", "t", "--mastra-url",
               "http://127.0.0.1:2", "--mastra-token", "t", "--yes"});
  EXPECT_EQ(twoKinds.exitStatus, 1);
  EXPECT_EQ(twoKinds.out, "");
  // Nothing is missing but the consent: there is no terminal to ask on and no --yes. The targets
  // need not exist, as the refusal comes before they are contacted.
  ZarnuRun unasked = refusal({"db", "move", "--to", "http://127.0.0.1:1", "--token", "t",
                              "--mastra-url", "http://127.0.0.1:2", "--mastra-token", "t"});
  EXPECT_EQ(testutil::BlockMessage(unasked.err),
            "Move both databases? Pass --yes to go ahead without a terminal.");
  // Empty output shows that no progress line was printed, so the refusals came before any work had
  // started.
  for (const ZarnuRun* r : {&asUser, &none, &unpinned, &missingToken, &unasked}) {
    EXPECT_EQ(r->exitStatus, 1) << r->err;
    EXPECT_EQ(r->out, "");
  }
}

}  // namespace
}  // namespace zarnu::cmd
