// The Engine API client: Connect and image pulls against the HTTP fixture, then the operations
// against the real test engine (and the test kit's registry for a pull), as the docker command
// sees their results.
#include "internal/stack/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/text.h"
#include "internal/stack/stack_testing.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/registry_fixture.h"

namespace zarnu::stack {
namespace {

using namespace std::chrono_literals;
using Fixture = testutil::HTTPFixture;
using Strings = std::vector<std::string>;

// The docker command ends its output with a newline, which would break the exact comparisons
// below.
std::string trimmedText(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The Docker client variables cleared, and DOCKER_HOST set, for one test.
struct DockerEnv {
  // A null argument leaves its variable unset. With no version given, the client has to ping the
  // engine to agree on one.
  explicit DockerEnv(const std::string& host, const char* version = nullptr,
                     const char* certPath = nullptr, const char* verify = nullptr)
      : host("DOCKER_HOST", host.c_str()),
        version("DOCKER_API_VERSION", version),
        certPath("DOCKER_CERT_PATH", certPath),
        verify("DOCKER_TLS_VERIFY", verify) {}
  ScopedEnv host, version, certPath, verify;
};

// A function that returns a value cannot use ASSERT, so a failure is recorded here and null is
// returned. Callers have to check the pointer themselves before using it.
std::shared_ptr<Engine> connect() {
  auto e = Connect();
  EXPECT_TRUE(e) << e.error().message();
  return e ? *e : nullptr;
}

// An engine on a Unix socket that answers the ping with version and lists no containers.
Fixture::Response ping(const std::string& version) {
  Fixture::Response r = Fixture::Response::Text(200, "OK");
  // An empty version leaves the header out altogether, which stands for an engine that names no
  // version.
  if (!version.empty()) r.headers.push_back({"Api-Version", version});
  return r;
}

// Connect gives back an engine even when the socket does not exist. The failure belongs to the
// first request, and its message names the host so that the user can tell which setting is at
// fault.
TEST(Connect, SendsNothingAndFailsOnTheFirstRequest) {
  DockerEnv env("unix:///nonexistent/docker.sock");
  auto e = Connect();
  ASSERT_TRUE(e) << e.error().message();
  auto list = (*e)->ContainerList(Context::Background(), {});
  ASSERT_FALSE(list);
  // Just the beginning is compared, since the reason after the colon comes from the failed
  // connection.
  EXPECT_TRUE(list.error().message().starts_with(
      "the Docker Engine at unix:///nonexistent/docker.sock does not answer: "))
      << list.error().message();
}

// A host that cannot be used is refused by Connect itself, before there is an engine to call. The
// message quotes the variable's value unchanged.
TEST(Connect, RefusesHostsItCannotUse) {
  struct Case {
    const char* host;
    // The cases cover a scheme that is not supported, a bare path without a scheme, a unix host
    // without a path, and tcp hosts with the address missing or with a path after the port.
    const char* message;
  } cases[] = {
      {"ssh://me@host",
       R"(DOCKER_HOST "ssh://me@host" is neither unix:///path nor tcp://host:port)"},
      {"/var/run/docker.sock",
       R"(DOCKER_HOST "/var/run/docker.sock" is neither unix:///path nor tcp://host:port)"},
      {"unix://", R"(DOCKER_HOST "unix://" names no socket)"},
      {"tcp://", R"(DOCKER_HOST "tcp://" is not tcp://HOST:PORT)"},
      {"tcp://host:2375/v1", R"(DOCKER_HOST "tcp://host:2375/v1" is not tcp://HOST:PORT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DockerEnv env(c.host);
    auto e = Connect();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
  }
}

// The version in the request path is the lower of the engine's and kMaxAPIVersion: an engine at
// 1.41 is spoken to in 1.41, one at 1.51 in kMaxAPIVersion. An engine that names none gets 1.24. A
// version from the environment is taken without asking, so there is no ping.
TEST(Connect, AgreesOnTheAPIVersionBeforeTheFirstRequest) {
  struct Case {
    const char* name;
    std::string engine;       // the version the ping names
    const char* environment;  // DOCKER_API_VERSION
    std::string want;         // the version of the request
    bool pinged;
  } cases[] = {
      {"older engine", "1.41", nullptr, "1.41", true},
      {"newer engine", "1.51", nullptr, std::string(kMaxAPIVersion), true},
      {"engine that names none", "", nullptr, "1.24", true},
      {"version from the environment", "1.41", "1.40", "1.40", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture::Options o;
    o.unix_socket = true;
    Fixture server(o);
    server.Handle("GET", "/_ping", [&](const auto&) { return ping(c.engine); });
    // The route is the bare start of the path because the version after it is what the test is
    // about; a request in the wrong version is still answered and then shows up in the recorded
    // paths.
    server.Handle("GET", "/v", [](const auto&) { return Fixture::Response::JSON(200, "[]"); });
    DockerEnv env("unix://" + server.SocketPath().string(), c.environment);
    auto e = connect();
    ASSERT_TRUE(e);
    EXPECT_EQ(server.RequestCount(), 0u);
    // Two requests show that the agreed version is kept: a second ping would add an entry to the
    // paths and fail the comparison.
    for (int i = 0; i < 2; ++i) {
      auto list = e->ContainerList(Context::Background(), {});
      ASSERT_TRUE(list) << list.error().message();
    }
    Strings paths;
    for (const auto& r : server.Requests()) paths.push_back(r.method + " " + r.path);
    Strings want = {"GET /v" + c.want + "/containers/json", "GET /v" + c.want + "/containers/json"};
    // For the older engine the full list is the ping followed by two requests for
    // /v1.41/containers/json. The ping has to come first, since its answer decides the path of the
    // others.
    if (c.pinged) want.insert(want.begin(), "GET /_ping");
    EXPECT_EQ(paths, want);
  }
}

// The tcp host is the same kind as for plain HTTP; it is DOCKER_CERT_PATH that makes the client
// speak TLS.
TEST(Connect, SpeaksTLSWithTheFilesOfTheCertPath) {
  Fixture::Options o;
  o.tls = true;
  // The server insists on a client certificate, so a successful list proves that the client sent
  // one and not merely that it encrypted the connection.
  o.require_client_cert = true;
  Fixture server(o);
  server.Handle("GET", "/_ping", [](const auto&) { return ping("1.41"); });
  server.Handle("GET", "/v1.41/containers/json",
                [](const auto&) { return Fixture::Response::JSON(200, "[]"); });
  // The client looks for these three file names in the directory, so the fixture's files are
  // copied under them.
  testutil::TempDir certs;
  testutil::WriteTestFile(certs / "ca.pem", testutil::ReadTestFile(server.CAFile()));
  testutil::WriteTestFile(certs / "cert.pem", testutil::ReadTestFile(server.ClientCertFile()));
  testutil::WriteTestFile(certs / "key.pem", testutil::ReadTestFile(server.ClientKeyFile()));
  // Despite its name this directory holds the CA file. The server can then be verified, and the
  // lack of a client certificate is what makes that case fail.
  testutil::TempDir empty;
  testutil::WriteTestFile(empty / "ca.pem", testutil::ReadTestFile(server.CAFile()));

  struct Case {
    const char* name;
    std::string certPath;
    const char* verify;
    bool ok;
  } cases[] = {
      {"verified", certs.path(), "1", true},
      {"not verified", certs.path(), nullptr, true},
      {"no client certificate", empty.path(), "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerEnv env("tcp://" + server.Address(), nullptr, c.certPath.c_str(), c.verify);
    auto e = connect();
    // Even the case without a client certificate gets its engine; the failure appears when the
    // list request is made.
    ASSERT_TRUE(e);
    auto list = e->ContainerList(Context::Background(), {});
    EXPECT_EQ(list.ok(), c.ok) << (list ? "" : list.error().message());
  }
}

// The engine starts its answer to a pull before the outcome is known, so a failure can arrive as a
// line of the progress stream after a good status. The client has to read the stream to its end
// before it may report success.
TEST(ImagePull, FailsOnAnErrorInsideTheProgressStream) {
  Fixture::Options o;
  o.unix_socket = true;
  Fixture server(o);
  server.Handle("GET", "/_ping", [](const auto&) { return ping("1.41"); });
  // The handler refers to this flag, so changing it between the two pulls changes the answer
  // without a new route or engine.
  bool fail = true;
  server.Handle("POST", "/v1.41/images/create", [&](const auto&) {
    Fixture::Response r;
    r.headers = {{"Content-Type", "application/json"}};
    // The chunks do not follow the lines: the second ends inside the "Verifying" object and the
    // third brings its closing brace. Parsing chunk by chunk would fail on progress that is valid.
    r.chunks = {R"({"status":"Pulling from app","id":"1.4"})"
                "\n",
                R"({"status":"Downloading","progressDetail":{"current":1,"total":2},"id":"ab"})"
                "\n{\"status\":\"Verifying\"",
                "}\n"};
    if (fail) {
      r.chunks.push_back(R"({"errorDetail":{"message":"unauthorized: authentication required"},)"
                         R"("error":"unauthorized: authentication required"})"
                         "\n");
    } else {
      // The last object has no newline after it, so the end of the stream has to close a line as
      // well.
      r.chunks.push_back(R"({"status":"Status: Downloaded newer image for app:1.4"})");
    }
    return r;
  });
  DockerEnv env("unix://" + server.SocketPath().string());
  auto e = connect();
  ASSERT_TRUE(e);
  auto r = e->ImagePull(Context::Background(), "app:1.4");
  ASSERT_FALSE(r);
  // The message is the one from the stream, without the "Error response from daemon" prefix that a
  // refusal by status gets.
  EXPECT_EQ(r.error().message(), "unauthorized: authentication required");
  fail = false;
  EXPECT_TRUE(e->ImagePull(Context::Background(), "app:1.4"));
}

// The create request has one field for the image and one for the tag, and a digest travels in the
// tag field. The test reads back the recorded queries to see how a reference was divided.
TEST(ImagePull, PullsADigestAsTheTag) {
  Fixture::Options o;
  o.unix_socket = true;
  Fixture server(o);
  server.Handle("GET", "/_ping", [](const auto&) { return ping("1.41"); });
  server.Handle("POST", "/v1.41/images/create",
                [](const auto&) { return Fixture::Response::JSON(200, R"({"status":"done"})"); });
  DockerEnv env("unix://" + server.SocketPath().string());
  auto e = connect();
  ASSERT_TRUE(e);
  const char* digest = "sha256:6dd3eb276d9d3604e4a48ac4a999a2e267814732d57d7e94c04ba71482333a67";
  // The first reference has both a tag and a digest, and the digest wins. The next two have a
  // port, whose colon must not be taken for the start of a tag. The third names no tag and has to
  // get "latest", because Docker pulls all tags of an image when none is given.
  for (std::string ref : {std::string("ghcr.io/tursodatabase/libsql-server:latest@") + digest,
                          std::string("127.0.0.1:5000/test/app:1.4.0-worker"),
                          std::string("127.0.0.1:5000/test/app"), std::string("caddy@") + digest}) {
    ASSERT_TRUE(e->ImagePull(Context::Background(), ref)) << ref;
  }
  Strings queries;
  for (const auto& r : server.Requests()) {
    // The ping is left out, so that one query remains for each pull, in the order of the
    // references.
    if (r.path != "/_ping") queries.push_back(r.query);
  }
  // The slashes and colons inside the values have to be escaped. Adding 7 to the digest skips
  // "sha256:", which the expected text already holds with its colon written as %3A.
  EXPECT_EQ(queries,
            (Strings{
                std::string("fromImage=ghcr.io%2Ftursodatabase%2Flibsql-server&tag=sha256%3A") +
                    (digest + 7),
                "fromImage=127.0.0.1%3A5000%2Ftest%2Fapp&tag=1.4.0-worker",
                "fromImage=127.0.0.1%3A5000%2Ftest%2Fapp&tag=latest",
                std::string("fromImage=caddy&tag=sha256%3A") + (digest + 7),
            }));
}

// The real engine.
class EngineTest : public StackTest {};

// Callers tell refusals apart by kind, not by wording, so a missing object has to be ErrNotFound
// whichever operation met it, and a name already in use has to be ErrConflict.
TEST_F(EngineTest, RefusalsAreRecognisable) {
  auto inspect = engine_->ContainerInspect(ctx, "zarnu-nothing");
  ASSERT_FALSE(inspect);
  EXPECT_TRUE(inspect.error().Is(ErrNotFound));
  EXPECT_EQ(inspect.error().message(),
            "Error response from daemon: No such container: zarnu-nothing");
  ASSERT_TRUE(inspect.error().Find<EngineError>());
  EXPECT_EQ(inspect.error().Find<EngineError>()->Status, 404);

  // The operations return results of different types, hence the generic parameter. Success is
  // ruled out first, because an error can be read just from a failed result.
  auto notFound = [](const auto& r) {
    if (r) return ::testing::AssertionFailure() << "it succeeded";
    if (!r.error().Is(ErrNotFound)) return ::testing::AssertionFailure() << r.error().message();
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(notFound(engine_->ContainerStop(ctx, "zarnu-nothing")));
  EXPECT_TRUE(notFound(engine_->ContainerStart(ctx, "zarnu-nothing")));
  EXPECT_TRUE(notFound(engine_->ContainerRemove(ctx, "zarnu-nothing", Force::Yes)));
  EXPECT_TRUE(notFound(engine_->VolumeRemove(ctx, "zarnu-nothing", Force::No)));
  // The engine itself takes a forced removal of a missing volume as done.
  EXPECT_TRUE(engine_->VolumeRemove(ctx, "zarnu-nothing", Force::Yes));
  EXPECT_TRUE(notFound(engine_->NetworkInspect(ctx, "zarnu-nothing")));
  EXPECT_TRUE(notFound(engine_->ImageInspect(ctx, "zarnu-test/nothing:1")));
  EXPECT_TRUE(notFound(engine_->ContainerLogs(ctx, "zarnu-nothing", {})));
  EXPECT_TRUE(notFound(engine_->ContainerWait(ctx, "zarnu-nothing", "next-exit")));

  Spec s;
  s.Name = "zarnu-conflict";
  s.Config.Image = testutil::kBusyboxImage;
  // An ASSERT inside the helper leaves the helper alone, so the wrapper is needed to end the test
  // when the container could not be created.
  ASSERT_NO_FATAL_FAILURE(create(s));
  // The same spec is used again, which makes the name the cause of the refusal.
  auto again = engine_->ContainerCreate(ctx, s.Config, s.Host, s.Network, s.Name);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrConflict)) << again.error().message();
  EXPECT_FALSE(again.error().Is(ErrNotFound));

  // Starting a running container and stopping a stopped one are no errors (304).
  EXPECT_TRUE(engine_->ContainerStart(ctx, s.Name));
  EXPECT_TRUE(engine_->ContainerStop(ctx, s.Name));
  EXPECT_TRUE(engine_->ContainerStop(ctx, s.Name));
  // The removal needs no force because the container has been stopped by now.
  EXPECT_TRUE(engine_->ContainerRemove(ctx, s.Name, Force::No));
}

// A version from the environment is sent unchanged even when the engine cannot speak it. The
// engine's refusal then reaches the caller, where a negotiated version would have hidden the
// setting.
TEST_F(EngineTest, APIVersionFromTheEnvironmentIsSpokenAsItIs) {
  {
    // The inner scope ends this setting before the next one is made. The version is beyond the
    // 1.41 that the test engine supports, as its answer says.
    ScopedEnv v("DOCKER_API_VERSION", "1.99");
    auto e = connect();
    ASSERT_TRUE(e);
    auto list = e->ContainerList(ctx, {});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(),
              "Error response from daemon: client version 1.99 is too new. Maximum supported API "
              "version is 1.41");
  }
  ScopedEnv v("DOCKER_API_VERSION", "1.40");
  auto e = connect();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ContainerList(ctx, {}));
}

// The container is built from the real catalog and looked at from two sides: through the docker
// command, which shows what the engine understood, and through ContainerInspect, which shows what
// the client reads back.
TEST_F(EngineTest, CreatedContainerAsTheDockerCommandSeesIt) {
  state::State st = testState();
  st.Components.Sqld = state::Sqld{};
  auto cat = stack_->Catalog(ctx, st);
  ASSERT_TRUE(cat) << cat.error().message();
  auto spec = BuildSpec(1, cat->Volumes, {}, *cat->Service("sqld"));
  ASSERT_TRUE(spec) << spec.error().message();
  // The network and the volume are made before the container that refers to them. Docker creates a
  // missing named volume by itself, but that one would lack the label checked below.
  ASSERT_TRUE(engine_->NetworkCreate(ctx, "zarnu", "bridge", {{"email.brennock.managed", "true"}}));
  ASSERT_TRUE(engine_->VolumeCreate(ctx, "zarnu-sqld", {{"email.brennock.managed", "true"}}));
  // With false the container is created and not started, which the state "created" further down
  // relies on.
  ASSERT_NO_FATAL_FAILURE(create(*spec, false));

  // The docker command is asked instead of the client under test, so a field that the client
  // writes and reads wrongly in the same way would still be noticed.
  auto field = [&](const std::string& format) {
    return trimmedText(docker({"inspect", "--format", format, "zarnu-sqld"}));
  };
  EXPECT_EQ(field("{{json .Config.Labels}}"),
            R"({"email.brennock.component":"sqld","email.brennock.managed":"true"})");
  // The comparison is with the exact JSON, including what is left out: the data volume is writable
  // and has no ReadOnly field, while the certificate bundle is bound read-only.
  EXPECT_EQ(field("{{json .HostConfig.Mounts}}"),
            R"([{"Type":"volume","Source":"zarnu-sqld","Target":"/var/lib/sqld"},)"
            R"({"Type":"bind","Source":"/etc/ssl/certs/ca-certificates.crt",)"
            R"("Target":"/etc/ssl/certs/ca-certificates.crt","ReadOnly":true}])");
  EXPECT_EQ(field("{{json .HostConfig.RestartPolicy}}"),
            R"({"Name":"unless-stopped","MaximumRetryCount":0})");
  // The API carries these times in nanoseconds, so one second is sent as 1000000000. Docker prints
  // them as durations, where a wrong unit would be plain to see.
  EXPECT_EQ(field("{{.Config.Healthcheck.Interval}} {{.Config.Healthcheck.Timeout}} "
                  "{{.Config.Healthcheck.Retries}} {{index .Config.Healthcheck.Test 0}}"),
            "1s 2s 30 CMD");
  EXPECT_EQ(field("{{.Config.StopTimeout}}"), "30");
  // An empty host port lets the engine choose a free one at the start, and the address keeps both
  // ports on the loopback interface.
  EXPECT_EQ(field("{{json .HostConfig.PortBindings}}"),
            R"({"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":""}],)"
            R"("9090/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]})");
  EXPECT_EQ(field("{{json .Config.Cmd}} {{.HostConfig.NetworkMode}}"),
            R"(["/bin/sqld","--enable-namespaces"] zarnu)");
  EXPECT_EQ(field("{{json .NetworkSettings.Networks.zarnu.Aliases}}"),
            R"(["sqld","app.sqld","mastra.sqld","resend.sqld"])");
  EXPECT_EQ(
      trimmedText(docker({"volume", "inspect", "--format", "{{json .Labels}}", "zarnu-sqld"})),
      R"({"email.brennock.managed":"true"})");
  EXPECT_EQ(trimmedText(docker(
                {"network", "inspect", "--format", "{{.Driver}} {{json .Labels}}", "zarnu"})),
            R"(bridge {"email.brennock.managed":"true"})");

  // And as inspecting it through the engine gives it back.
  auto c = engine_->ContainerInspect(ctx, "zarnu-sqld");
  ASSERT_TRUE(c) << c.error().message();
  // The engine puts a slash before a container's name, and the client passes it on; code that
  // compares names has to allow for it.
  EXPECT_EQ(c->Name, "/zarnu-sqld");
  // These must compare equal to the spec they came from. A field lost on the way out or back would
  // make an unchanged container look different.
  EXPECT_EQ(c->HostConfig.Mounts, spec->Host.Mounts);
  EXPECT_EQ(c->HostConfig.PortBindings, spec->Host.PortBindings);
  EXPECT_EQ(c->Config.Healthcheck, spec->Config.Healthcheck);
  // The state is optional, so it is checked before it is read.
  ASSERT_TRUE(c->State);
  EXPECT_EQ(c->State->Status, "created");
  EXPECT_FALSE(c->State->Running);
  auto net = engine_->NetworkInspect(ctx, "zarnu");
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_EQ(net->Name, "zarnu");
  EXPECT_EQ(net->Labels, (std::map<std::string, std::string>{{"email.brennock.managed", "true"}}));
  // Creating an existing volume is no error.
  EXPECT_TRUE(engine_->VolumeCreate(ctx, "zarnu-sqld", {{"email.brennock.managed", "true"}}));
}

// The list is not filtered by label: the volume made by the docker command without one has to
// appear too.
TEST_F(EngineTest, ListsEveryVolumeByName) {
  auto none = engine_->VolumeList(ctx);
  ASSERT_TRUE(none) << none.error().message();
  // This holds just when the engine has no volumes at the start, so the test depends on a clean
  // engine.
  EXPECT_EQ(*none, Strings{});
  ASSERT_TRUE(engine_->VolumeCreate(ctx, "zarnu-sqld", {{"email.brennock.managed", "true"}}));
  docker({"volume", "create", "other"});
  auto list = engine_->VolumeList(ctx);
  ASSERT_TRUE(list) << list.error().message();
  // The engine promises no order for volumes, so the names are sorted before the comparison.
  std::sort(list->begin(), list->end());
  EXPECT_EQ(*list, (Strings{"other", "zarnu-sqld"}));
  docker({"volume", "rm", "other"});
}

TEST_F(EngineTest, ListsByLabelWithStoppedContainers) {
  Spec managed;
  managed.Name = "zarnu-listed";
  managed.Config.Image = testutil::kBusyboxImage;
  managed.Config.Labels = {{"email.brennock.managed", "true"}};
  ASSERT_NO_FATAL_FAILURE(create(managed, false));
  // This container has no label, so a list that ignored the filter would return two entries
  // instead of one.
  docker({"run", "-d", "--name", "zarnu-other", testutil::kBusyboxImage});
  auto list = engine_->ContainerList(ctx, {true, {"email.brennock.managed=true"}});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Names, Strings{"/zarnu-listed"});
  EXPECT_EQ((*list)[0].State, "created");
  // The same filter without the stopped ones finds nothing, because the labelled container was
  // created and not started.
  auto running = engine_->ContainerList(ctx, {false, {"email.brennock.managed=true"}});
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
}

// Reads a log to its end and gives back runs of output, so that tests can compare whole texts
// however the engine cut them: "ou" and "t1\n" from one stream become "out1\n". Order between the
// streams is kept, since just neighbours are joined.
std::vector<LogChunk> readLog(LogStream& log) {
  std::vector<LogChunk> out;
  for (;;) {
    auto c = log.Next();
    EXPECT_TRUE(c) << c.error().message();
    // Two things end the loop: a failed read, which the line above has recorded, and an empty
    // value, which marks the end of the log. What was read so far is returned in both cases.
    if (!c || !*c) return out;
    // The engine may split or join writes; join neighbours of one stream.
    if (!out.empty() && out.back().Stream == (*c)->Stream) {
      out.back().Data += (*c)->Data;
    } else {
      out.push_back(std::move(**c));
    }
  }
}

TEST_F(EngineTest, WaitIsInPlaceBeforeTheStartAndLogsComeApart) {
  Spec s;
  s.Name = "zarnu-quick";
  s.Config.Image = testutil::kBusyboxImage;
  // Standard output and standard error reach the engine through separate pipes. The pauses keep
  // the three writes apart in time; without them the lines could be recorded in another order and
  // the chunks below would not match.
  s.Config.Cmd =
      Strings{"sh", "-c", "echo out1; sleep 0.3; echo err1 >&2; sleep 0.3; echo out2; exit 7"};
  ASSERT_NO_FATAL_FAILURE(create(s, false));
  // The wait has to be accepted before the start. Asked for afterwards it could miss the exit of a
  // quick container and then wait for another one that does not come.
  auto w = engine_->ContainerWait(ctx, s.Name, "next-exit");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(engine_->ContainerStart(ctx, s.Name));
  auto exit = (*w)->Wait();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->StatusCode, 7);
  EXPECT_EQ(exit->Error, "");

  auto log = engine_->ContainerLogs(ctx, s.Name, {});
  ASSERT_TRUE(log) << log.error().message();
  auto chunks = readLog(**log);
  // There are three chunks and not two because the error line stands between the two output lines,
  // so readLog does not join them. Stream 1 is standard output and 2 is standard error.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Stream, 1);
  EXPECT_EQ(chunks[0].Data, "out1\n");
  EXPECT_EQ(chunks[1].Stream, 2);
  EXPECT_EQ(chunks[1].Data, "err1\n");
  EXPECT_EQ(chunks[2].Stream, 1);
  EXPECT_EQ(chunks[2].Data, "out2\n");

  // A quick exit right after the start is not missed.
  Spec fast = s;
  fast.Name = "zarnu-quicker";
  fast.Config.Cmd = Strings{"sh", "-c", "exit 4"};
  ASSERT_NO_FATAL_FAILURE(create(fast, false));
  // The same container is started three times, with a new wait for each run. Before the later
  // rounds it has already exited, so the condition has to be "next-exit"; waiting for it to be not
  // running would be met at once, before the start.
  for (int i = 0; i < 3; ++i) {
    auto wf = engine_->ContainerWait(ctx, fast.Name, "next-exit");
    ASSERT_TRUE(wf) << wf.error().message();
    ASSERT_TRUE(engine_->ContainerStart(ctx, fast.Name));
    auto e = (*wf)->Wait();
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->StatusCode, 4);
  }
}

TEST_F(EngineTest, LogOfATerminalIsOneStream) {
  Spec s;
  s.Name = "zarnu-tty";
  s.Config.Image = testutil::kBusyboxImage;
  // With a terminal both outputs go through one device, and the engine sends the log as raw bytes
  // without the headers that tell streams apart. The client must not look for headers here, or it
  // would take text for a length.
  s.Config.Tty = true;
  s.Config.Cmd = Strings{"sh", "-c", "echo out; echo err >&2"};
  ASSERT_NO_FATAL_FAILURE(create(s, false));
  auto w = engine_->ContainerWait(ctx, s.Name, "next-exit");
  ASSERT_TRUE(w);
  ASSERT_TRUE(engine_->ContainerStart(ctx, s.Name));
  ASSERT_TRUE((*w)->Wait());
  auto log = engine_->ContainerLogs(
      ctx, s.Name, {.ShowStdout = true, .ShowStderr = true, .Tail = "all", .Follow = false});
  ASSERT_TRUE(log) << log.error().message();
  auto chunks = readLog(**log);
  // Whatever pieces arrive, readLog joins them as long as they carry one stream number, so a
  // single chunk shows that nothing was split by stream.
  ASSERT_EQ(chunks.size(), 1u);
  // The terminal turns each newline into a carriage return and a newline, and the client leaves
  // that as it is.
  EXPECT_EQ(chunks[0].Data, "out\r\nerr\r\n");
}

// ExecStart returns without waiting for the command, so the exit code has to be fetched by asking
// again until the command has ended.
TEST_F(EngineTest, ExecRunsDetachedAndReportsItsExitCode) {
  Spec s;
  s.Name = "zarnu-exec";
  s.Config.Image = testutil::kBusyboxImage;
  ASSERT_NO_FATAL_FAILURE(create(s));
  // The short sleep makes it likely that the command is still running at the first look, and exit
  // code 3 cannot be mistaken for the default of a fresh result.
  auto id = engine_->ExecCreate(ctx, s.Name, {"sh", "-c", "sleep 0.2; echo hidden; exit 3"});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(engine_->ExecStart(ctx, *id));
  ExecInspectResult r;
  // A hundred rounds of 50 ms give the command about 5 s. If that is not enough, the last result
  // still says Running and the check after the loop fails, instead of the test hanging.
  for (int i = 0; i < 100; ++i) {
    auto got = engine_->ExecInspect(ctx, *id);
    ASSERT_TRUE(got) << got.error().message();
    r = *got;
    if (!r.Running) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_TRUE(engine_->ContainerRestart(ctx, s.Name));
  auto c = engine_->ContainerInspect(ctx, s.Name);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->State->Running);
}

// The image is pushed to a registry of the test's own and then pulled back by tag and by digest,
// which tries the reference handling against a real engine.
TEST_F(EngineTest, PullsFromARegistry) {
  auto reg = testutil::RegistryServer::Start();
  ASSERT_TRUE(reg) << reg.error().message();
  auto ref =
      testutil::PushImage(engine(), (*reg)->Address(), testutil::kBusyboxImage, "test/pull:1");
  ASSERT_TRUE(ref) << ref.error().message();
  std::string digest =
      trimmedText(docker({"image", "inspect", "--format", "{{index .RepoDigests 0}}", *ref}));
  ASSERT_TRUE(base::Contains(digest, "@sha256:")) << digest;
  // The digest is appended to the tagged reference, giving a name of the form
  // address/test/pull:1@sha256:..., so this pull has both a tag and a digest to deal with.
  std::string pinned = *ref + digest.substr(digest.find('@'));
  // The local image has to go first, otherwise the inspection after the pull would succeed even if
  // the pull had fetched nothing. The next line confirms that it is gone.
  docker({"rmi", *ref});
  ASSERT_FALSE(engine_->ImageInspect(ctx, *ref));

  ASSERT_TRUE(engine_->ImagePull(ctx, *ref));
  EXPECT_TRUE(engine_->ImageInspect(ctx, *ref));
  // Removed again for the same reason, before the pull by digest.
  docker({"rmi", *ref});
  auto byDigest = engine_->ImagePull(ctx, pinned);
  ASSERT_TRUE(byDigest) << byDigest.error().message();
  EXPECT_TRUE(engine_->ImageInspect(ctx, pinned));
  // A "#" in a reference stays part of it instead of cutting the path after the image.
  EXPECT_FALSE(engine_->ImageInspect(ctx, pinned + "/json#"));

  // Tag 2 was not pushed, so the registry is reached but has nothing to give. Just part of the
  // message is compared, as the rest is worded by the engine.
  auto missing = engine_->ImagePull(ctx, (*reg)->Address() + "/test/pull:2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Contains(missing.error().message(), "not found")) << missing.error().message();
}

}  // namespace
}  // namespace zarnu::stack
