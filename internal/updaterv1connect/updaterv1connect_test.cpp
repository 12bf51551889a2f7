// The Connect handler on the real rpc server over a Unix socket, called with the pinned Connect
// client for Node.js (testdata/client/, installed by scripts/peers.sh, run through
// rpc_client_fixture.h) and with curl: the procedures, the protocols' answers, a blocked call and
// a shutdown.
#include "internal/updaterv1connect/updaterv1connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/testutil/rpc_client_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::updaterv1connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::TempDir;

// Canned answers. StartUpgrade does what its version says: "code:NAME" fails with that code and
// a message naming it ("empty:NAME" without a message), "plain" fails without a code, "block"
// waits until its context ends, "slow:MS" takes that long; anything else starts a run.
class ScriptedHandler : public UpdaterServiceHandler {
 public:
  // The answer is the same for each call, so a test can compare it whole, whatever the transport.
  Result<v1::GetStatusResponse> GetStatus(const Context&, const v1::GetStatusRequest&) override {
    v1::GetStatusResponse r;
    r.set_current_version("1.4.0");
    auto* a = r.add_releases();
    a->set_version("1.5.0");
    // Long enough that the answer is gzipped for a client that takes gzip.
    a->set_notes(std::string(1500, 'n') + " – « notes » ✓");
    // With its notes left unset, this release has only a version in the JSON.
    r.add_releases()->set_version("1.4.1");
    r.set_rollback_version("1.3.2");
    r.set_snapshots(true);
    // These seconds are 2026-12-01T10:00:00Z; with the 500000000 nanoseconds the JSON reads
    // 10:00:00.500Z.
    r.mutable_rollback_snapshot_at()->set_seconds(1796119200);
    r.mutable_rollback_snapshot_at()->set_nanos(500000000);
    return r;
  }

  // An answer with no field set: {} in JSON, zero bytes in protobuf.
  Result<v1::GetUpgradeResponse> GetUpgrade(const Context&, const v1::GetUpgradeRequest&) override {
    return v1::GetUpgradeResponse();
  }

  // A failed rollback, so that the fields StartUpgrade leaves unset (from_version, restored,
  // error, finished_at) cross the wire too. Only requested_by is taken from the request.
  Result<v1::RollbackResponse> Rollback(const Context&, const v1::RollbackRequest& req) override {
    v1::RollbackResponse r;
    auto* u = r.mutable_upgrade();
    u->set_id("00112233aabbccdd");
    u->set_kind(v1::UPGRADE_KIND_ROLLBACK);
    u->set_from_version("1.5.0");
    u->set_to_version("1.4.0");
    u->set_state(v1::UPGRADE_STATE_FAILED);
    u->set_step(v1::UPGRADE_STEP_RESTORE);
    u->set_restored(true);
    u->set_error("the snapshot is gone");
    u->mutable_started_at()->set_seconds(1796119200);
    u->mutable_finished_at()->set_seconds(1796119260);
    u->set_requested_by(req.requested_by());
    return r;
  }

  // Records the request before it looks at the version, so a call told to fail or block still
  // shows up in TakeRequests.
  Result<v1::StartUpgradeResponse> StartUpgrade(const Context& ctx,
                                                const v1::StartUpgradeRequest& req) override {
    {
      // The lock covers the recording alone: calls come in on several threads, and one that
      // blocked or slept with mu_ held would stall the others and the test's own queries.
      std::lock_guard lock(mu_);
      requests_.emplace_back(req.version(), req.requested_by());
    }
    std::string_view v = req.version();
    if (v.starts_with("code:") || v.starts_with("empty:")) {
      // For "code:aborted" the colon is at 4, so the name is "aborted", from 5 on.
      auto name = v.substr(v.find(':') + 1);
      // The error codes of gRPC and Connect run from 1 to 16; 0 means success. A name that matches
      // none of them drops out of the loop and ends as an ordinary run.
      for (int c = 1; c <= 16; ++c) {
        auto code = static_cast<rpc::Code>(c);
        if (rpc::CodeName(code) == name) {
          return rpc::NewError(code, v.starts_with("empty:")
                                         ? ""
                                         : fmt::format("the updater says {}: 100% ü ✓", name));
        }
      }
    }
    if (v == "plain") return Error("a failure without a code");
    if (v == "block") {
      // Counted before the wait, so a test that sees Blocked() reach 1 knows that a call is inside
      // the handler.
      blocked_.fetch_add(1);
      while (!ctx.Done()) (void)ctx.Sleep(std::chrono::seconds(5));
      std::lock_guard lock(mu_);
      // The error is kept so that a test can tell a cancelled call from one past its deadline. The
      // same error is the call's answer.
      ended_.push_back(*ctx.Err());
      cv_.notify_all();
      return *ctx.Err();
    }
    if (v.starts_with("slow:")) {
      // "slow:500" leaves "500" after the five characters of the prefix: a sleep of 500 ms that
      // does not watch ctx, followed by the ordinary answer below.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(v.substr(5)))));
    }
    v1::StartUpgradeResponse r;
    auto* u = r.mutable_upgrade();
    u->set_id("0123456789abcdef");
    u->set_kind(v1::UPGRADE_KIND_UPGRADE);
    // The version comes back as sent, even "slow:500", which lets a test match an answer to its
    // request.
    u->set_to_version(req.version());
    u->set_state(v1::UPGRADE_STATE_RUNNING);
    u->set_step(v1::UPGRADE_STEP_PULL);
    u->mutable_started_at()->set_seconds(1796119200);
    u->mutable_started_at()->set_nanos(123000000);
    u->set_requested_by(req.requested_by());
    return r;
  }

  // The version and requested_by of every StartUpgrade request since the last call.
  std::vector<std::pair<std::string, std::string>> TakeRequests() {
    // Takes the list and leaves an empty one under a single lock, so no request is lost or given
    // twice.
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

  // The number of blocking calls begun so far; it does not go down when they end.
  int Blocked() const { return blocked_.load(); }

  // Waits until n blocked calls have seen their context end; gives how they ended.
  std::vector<Error> WaitEnded(size_t n) {
    // The condition is checked before the first wait, so calls that ended earlier count. After 20
    // seconds the list is returned as it is, so the caller must check its size. Unlike
    // TakeRequests, this does not clear it.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_.size() >= n; });
    return ended_;
  }

 private:
  // Guards requests_ and ended_. blocked_ is atomic instead, so polling it takes no lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<Error> ended_;
  std::atomic<int> blocked_{0};
};

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one; after a failed bind or listen the descriptor is still returned.
int listenUnix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and one byte is held back from the copy, so sun_path ends in a NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  return fd;
}

// The real server with the scripted handler on a socket of its own.
class ServerFixture {
 public:
  // The socket listens before the server's thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues it until it is accepted. The thread starts in the body,
  // not in the initialiser list, because it writes served_, which is declared after it and must
  // exist first.
  explicit ServerFixture(rpc::ServerOptions options = {}) {
    socket_ = dir_ / "updater.sock";
    rpc::Router router;
    // The procedures keep a pointer to handler_. It is declared before server_, so it is destroyed
    // after it; keep that order.
    RegisterUpdaterServiceHandler(router, handler_);
    server_ = std::make_unique<rpc::Server>(std::move(router), options);
    int fd = listenUnix(socket_);
    thread_ = std::thread([this, fd] { served_ = server_->Serve(fd); });
  }
  ~ServerFixture() {
    // Calls still running get up to five seconds. The join then waits for Serve to return, and
    // must come before the members that the thread uses are destroyed. In a test that has already
    // shut the server down, this is a second Shutdown.
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
    cancel();
    thread_.join();
  }
  Result<void> Shutdown(const Context& ctx) { return server_->Shutdown(ctx); }
  const fs::path& socket() const { return socket_; }
  const fs::path& dir() const { return dir_.path(); }
  ScriptedHandler& handler() { return handler_; }
  // Serve's result, once it has returned.
  Result<void> Served() {
    // The join also orders the server thread's write of served_ before the read below. Shut the
    // server down first, or this waits for a Serve that has no reason to return.
    thread_.join();
    // The destructor joins thread_ again, and joining a thread twice throws, so an empty one takes
    // its place.
    thread_ = std::thread([] {});
    return served_;
  }

 private:
  // Declared first and so destroyed last, after the server whose socket lies in it.
  TempDir dir_;
  fs::path socket_;
  ScriptedHandler handler_;
  std::unique_ptr<rpc::Server> server_;
  std::thread thread_;
  Result<void> served_;
};

// Describes one run of the client, still without its calls, which the test adds under "calls".
// Since each inner list is a pair that begins with a string, the JSON library makes an object of
// them, not an array.
json transportOf(const ServerFixture& f, std::string protocol, std::string http, std::string codec,
                 bool gzip) {
  return {{"socket", f.socket().string()},
          {"protocol", protocol},
          {"http", http},
          {"codec", codec},
          {"gzip", gzip}};
}

// Needs no server, only the router. The paths that describe builds from the schema must equal the
// header's constants, and ElementsAre also holds them to this order and number.
TEST(UpdaterServiceTest, RegistersTheFourProceduresInOrder) {
  ScriptedHandler h;
  rpc::Router router;
  RegisterUpdaterServiceHandler(router, h);
  EXPECT_THAT(router.Paths(), testing::ElementsAre(kGetStatusProcedure, kStartUpgradeProcedure,
                                                   kGetUpgradeProcedure, kRollbackProcedure));
  // The mark decides whether a procedure may be called by GET: the curl test below gets 200 for
  // GetStatus and 405 for StartUpgrade.
  EXPECT_EQ(router.Find(kGetStatusProcedure)->idempotency, rpc::Idempotency::NoSideEffects);
  EXPECT_EQ(router.Find(kGetUpgradeProcedure)->idempotency, rpc::Idempotency::NoSideEffects);
  EXPECT_EQ(router.Find(kStartUpgradeProcedure)->idempotency, rpc::Idempotency::Unknown);
  EXPECT_EQ(router.Find(kRollbackProcedure)->idempotency, rpc::Idempotency::Unknown);
}

// Every protocol, codec and HTTP version the runtime serves, seen from the real client.
TEST(UpdaterServiceTest, TheRealClientSeesTheHandlersAnswers) {
  // One server takes all the runs, so its handler's list of requests spans them.
  ServerFixture f;
  struct Transport {
    std::string protocol, http, codec;
  };
  // gRPC itself needs HTTP/2, hence no 1.1 entry for it. Nine transports, each with and without
  // gzip, make 18 runs.
  const Transport transports[] = {
      {"connect", "1.1", "proto"}, {"connect", "1.1", "json"}, {"connect", "2", "proto"},
      {"connect", "2", "json"},    {"grpc", "2", "proto"},     {"grpc", "2", "json"},
      {"grpcweb", "1.1", "proto"}, {"grpcweb", "2", "proto"},  {"grpcweb", "2", "json"},
  };
  const std::vector<std::string> codes = {"invalid_argument",    "not_found", "already_exists",
                                          "failed_precondition", "aborted",   "internal",
                                          "unavailable"};
  // The checks below find answers by position: these seven fixed calls are out[0] to out[6], and
  // the calls for codes follow from out[7]. A call added here moves the ones after it.
  json calls = json::array({
      {{"method", "getStatus"}},
      {{"method", "getUpgrade"}},
      {{"method", "startUpgrade"}},
      {{"method", "startUpgrade"},
       {"request", {{"version", "1.5.0"}, {"requestedBy", "admin@example.org"}}}},
      {{"method", "rollback"}, {"request", {{"requestedBy", "ops"}}}},
      {{"method", "startUpgrade"}, {"request", {{"version", "plain"}}}},
      {{"method", "startUpgrade"}, {"request", {{"version", "empty:aborted"}}}},
  });
  for (const auto& c : codes) {
    calls.push_back({{"method", "startUpgrade"}, {"request", {{"version", "code:" + c}}}});
  }
  json runs = json::array();
  std::vector<std::string> names;
  for (const auto& t : transports) {
    for (bool gzip : {false, true}) {
      // Kept in step with runs, so that names[run] labels the failures of that run.
      names.push_back(t.protocol + " " + t.codec + " over HTTP/" + t.http + (gzip ? " gzip" : ""));
      auto run = transportOf(f, t.protocol, t.http, t.codec, gzip);
      run["calls"] = calls;
      runs.push_back(run);
    }
  }
  auto all = testutil::RunRPCClient(f.dir(), runs);
  ASSERT_EQ(all.size(), runs.size()) << all.dump();
  // An empty request reaches the handler as empty strings.
  auto requests = f.handler().TakeRequests();
  // Four of the fixed calls are StartUpgrade (no request, "1.5.0", "plain", "empty:aborted"), and
  // there is one more per code: 18 runs of 11 make 198. A call lost or sent twice would change the
  // count.
  ASSERT_EQ(requests.size(), runs.size() * (4 + codes.size()));
  // The first run's calls arrive in the order of the list, so its two plain starts come first.
  EXPECT_EQ(requests[0], std::make_pair(std::string(), std::string()));
  EXPECT_EQ(requests[1], std::make_pair(std::string("1.5.0"), std::string("admin@example.org")));
  for (size_t run = 0; run < runs.size(); ++run) {
    {
      SCOPED_TRACE(names[run]);
      const auto& out = all[run];
      ASSERT_EQ(out.size(), calls.size()) << out.dump();
      ASSERT_EQ(out[0]["ok"], true) << out[0].dump();
      // Compared as parsed JSON, so member order and spacing do not matter, while an extra or
      // missing member fails.
      EXPECT_EQ(
          out[0]["response"],
          json::parse(R"({"currentVersion":"1.4.0","releases":[{"version":"1.5.0","notes":")" +
                      std::string(1500, 'n') +
                      R"( – « notes » ✓"},{"version":"1.4.1"}],"rollbackVersion":"1.3.2",
                            "snapshots":true,"rollbackSnapshotAt":"2026-12-01T10:00:00.500Z"})"));
      ASSERT_EQ(out[1]["ok"], true) << out[1].dump();
      EXPECT_EQ(out[1]["response"], json::object());
      EXPECT_EQ(out[1]["bytes"], 0);
      ASSERT_EQ(out[2]["ok"], true) << out[2].dump();
      EXPECT_EQ(out[2]["response"]["upgrade"]["id"], "0123456789abcdef");
      // The request had no version, so to_version was set to the empty string, its default, which
      // the JSON form leaves out.
      EXPECT_FALSE(out[2]["response"]["upgrade"].contains("toVersion"));
      ASSERT_EQ(out[3]["ok"], true) << out[3].dump();
      // The handler's 123000000 nanoseconds show as .123Z.
      EXPECT_EQ(out[3]["response"],
                json::parse(R"({"upgrade":{"id":"0123456789abcdef","kind":"UPGRADE_KIND_UPGRADE",
                  "toVersion":"1.5.0","state":"UPGRADE_STATE_RUNNING","step":"UPGRADE_STEP_PULL",
                  "startedAt":"2026-12-01T10:00:00.123Z","requestedBy":"admin@example.org"}})"));
      ASSERT_EQ(out[4]["ok"], true) << out[4].dump();
      // finished_at is 60 seconds after started_at, hence 10:01:00Z. "ops" has come from the
      // request through the handler and back.
      EXPECT_EQ(out[4]["response"],
                json::parse(R"({"upgrade":{"id":"00112233aabbccdd","kind":"UPGRADE_KIND_ROLLBACK",
                  "fromVersion":"1.5.0","toVersion":"1.4.0","state":"UPGRADE_STATE_FAILED",
                  "step":"UPGRADE_STEP_RESTORE","restored":true,"error":"the snapshot is gone",
                  "startedAt":"2026-12-01T10:00:00Z","finishedAt":"2026-12-01T10:01:00Z",
                  "requestedBy":"ops"}})"));
      // The duration differs from call to call, so it is copied from the answer itself; the
      // comparison then pins the other members and shows that there are no more.
      EXPECT_EQ(out[5], json({{"ok", false},
                              {"code", "unknown"},
                              {"message", "a failure without a code"},
                              {"ms", out[5]["ms"]}}));
      EXPECT_EQ(out[6]["code"], "aborted");
      // An error without a message must stay so: neither the server nor the client may fill in a
      // text of its own.
      EXPECT_EQ(out[6]["message"], "");
      for (size_t i = 0; i < codes.size(); ++i) {
        // The calls for codes begin after the seven fixed ones, in the order of codes. The message
        // holds a percent sign and letters beyond ASCII, which gRPC must escape in its
        // grpc-message header and the client must restore.
        const auto& r = out[7 + i];
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["code"], codes[i]);
        EXPECT_EQ(r["message"], "the updater says " + codes[i] + ": 100% ü ✓");
      }
    }
  }
}

struct CurlResult {
  std::string version;  // "1.1", "2"
  // Stays 0 when curl itself fails, which matches no status a case expects.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, the last block's
  std::string body;
};

// One request with curl on the fixture's socket; args follow the options that give the
// socket and where the answer goes.
CurlResult curl(const ServerFixture& f, const std::vector<std::string>& args) {
  // Gives each request files of its own, curl0.head and curl0.body, then curl1 and so on, so one
  // answer is not mistaken for another's.
  static std::atomic<int> n{0};
  auto base = f.dir() / ("curl" + std::to_string(n++));
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "--unix-socket",
                                   f.socket().string(),
                                   "-D",
                                   base.string() + ".head",
                                   "-o",
                                   base.string() + ".body"};
  argv.insert(argv.end(), args.begin(), args.end());
  // An HTTP error status is no failure to curl without its --fail option, so 4xx and 5xx answers
  // are read below like the rest. An error here means that curl could not be run or could not
  // complete the exchange.
  auto r = base::Run(Context::Background(), {.argv = argv});
  CurlResult out;
  if (!r) {
    const auto* e = r.error().Find<base::ExitError>();
    // ADD_FAILURE records the failure and lets the function return a value, which FAIL would not.
    ADD_FAILURE() << "curl: " << r.error().message() << "\n" << (e ? e->output : "");
    return out;
  }
  std::string head = testutil::ReadTestFile(base.string() + ".head");
  // Only the last header block counts (a 100 Continue comes first).
  for (const auto& line : base::Split(head, "\r\n")) {
    if (line.starts_with("HTTP/")) {
      // A status line opens a new block, so what an earlier one left is dropped.
      out.headers.clear();
      auto parts = base::Split(line, " ");
      // "HTTP/1.1 200 OK" gives "1.1" and 200; "HTTP/2 200" gives "2" and 200.
      out.version = parts[0].substr(5);
      out.status = std::stoi(parts[1]);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      // Names are lowered because HTTP/1.1 servers may write them in any case, and the cases look
      // them up in lower case. A repeated header keeps its last value.
      out.headers[base::ToLower(line.substr(0, colon))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  out.body = testutil::ReadTestFile(base.string() + ".body");
  return out;
}

// curl connects to the Unix socket whatever the URL says; the host here only fills the Host
// header.
constexpr std::string_view kURL = "http://localhost/zarnu.updater.v1.UpdaterService/";

std::string url(std::string_view rest) { return std::string(kURL) + std::string(rest); }

TEST(UpdaterServiceTest, AnswersCurlAsTheProtocolsSay) {
  ServerFixture f;
  std::string gz = (f.dir() / "request.gz").string();
  {
    // Written through gzip itself, so the server has to unpack what another implementation packed.
    auto r = base::Run(Context::Background(),
                       {.argv = {"sh", "-c", "printf '{\"version\":\"2.0.0\"}' | gzip > " + gz}});
    ASSERT_TRUE(r) << r.error().message();
  }
  // gRPC's length-prefixed messages: an empty GetStatusRequest, a StartUpgradeRequest that
  // blocks.
  std::string emptyFrame = (f.dir() / "empty.grpc").string();
  // A frame is one flag byte, four bytes of length with the highest first, then the message. Five
  // zero bytes are thus an uncompressed message of length 0.
  testutil::WriteTestFile(emptyFrame, std::string(5, '\0'));
  std::string blockFrame = (f.dir() / "block.grpc").string();
  // Length 7, then a protobuf field: its tag 0x0a, its length 5 and "block"; 5 + 7 gives 12 bytes.
  // The count is passed because the text begins with a NUL, and the literal is split because the b
  // of "block" would otherwise be read as part of the \x05 escape.
  testutil::WriteTestFile(blockFrame, std::string("\0\0\0\0\x07\x0a\x05"
                                                  "block",
                                                  12));
  std::string big = (f.dir() / "big").string();
  // 4194305 bytes, one above the limit of 4194304: the case expects the exact size in the message.
  testutil::WriteTestFile(big, std::string((4u << 20) + 1, 'x'));
  std::string huge = (f.dir() / "huge").string();
  // 5242880 bytes, so far above the limit that the cases expect a message without the size.
  testutil::WriteTestFile(huge, std::string(5u << 20, 'x'));
  // This variable hides the JSON type of the same name for the rest of the test, yet json::parse
  // below still compiles, because a name before :: is looked up among types and namespaces only.
  const std::string json = "Content-Type: application/json";
  // What StartUpgrade answers for version 2.0.0. requestedBy is missing because none of the
  // requests compared with it gives one.
  const std::string upgradeAnswer =
      R"({"upgrade":{"id":"0123456789abcdef","kind":"UPGRADE_KIND_UPGRADE","toVersion":"2.0.0","state":"UPGRADE_STATE_RUNNING","step":"UPGRADE_STEP_PULL","startedAt":"2026-12-01T10:00:00.123Z"}})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::map<std::string, std::string> headers;
    std::string body;  // compared as JSON when it starts with "{"; "*" for any
  };
  // %7B%7D is {} escaped for a URL. Connect reports an error by HTTP status with a JSON body; gRPC
  // answers 200 and puts it in grpc-status, where 12 is unimplemented and 4 is deadline exceeded.
  // The text for "proto that is none" is the one decode builds. The gRPC-Web body is an empty
  // message in five zero bytes, then a trailer frame: flag 0x80, length 0x10 and 16 bytes of text,
  // so 5 + 5 + 16 = 26 bytes.
  const std::vector<Case> cases = {
      {"GetStatus by GET in JSON",
       {url("GetStatus?encoding=json&message=%7B%7D&connect=v1")},
       200,
       {{"content-type", "application/json"}},
       "*"},
      {"GetStatus by GET over h2c",
       {"--http2-prior-knowledge", url("GetStatus?encoding=json&message=%7B%7D")},
       200,
       {{"content-type", "application/json"}},
       "*"},
      {"GetUpgrade by GET in base64 proto (an unknown field)",
       {url("GetUpgrade?encoding=proto&base64=1&message=mAYB")},
       200,
       {{"content-type", "application/proto"}},
       ""},
      {"GET with a message that is no base64",
       {url("GetUpgrade?encoding=proto&base64=1&message=*")},
       400,
       {{"content-type", "application/json"}},
       R"({"code":"invalid_argument","message":"message is not valid URL-safe base64"})"},
      {"GET of StartUpgrade",
       {url("StartUpgrade?encoding=json&message=%7B%7D")},
       405,
       {{"allow", "POST"}},
       ""},
      {"PUT of GetStatus",
       {"-X", "PUT", "-H", json, "-d", "{}", url("GetStatus")},
       405,
       {{"allow", "GET, POST"}},
       ""},
      {"text/plain",
       {"-H", "Content-Type: text/plain", "-d", "{}", url("StartUpgrade")},
       415,
       {},
       ""},
      {"gRPC-Web text",
       {"-H", "Content-Type: application/grpc-web-text", "-d", "AAAAAAA=", url("StartUpgrade")},
       415,
       {},
       ""},
      {"an unknown procedure in Connect",
       {"-H", json, "-d", "{}", url("Nope")},
       501,
       {{"content-type", "application/json"}},
       R"({"code":"unimplemented","message":"/zarnu.updater.v1.UpdaterService/Nope is not implemented"})"},
      {"an unknown procedure in gRPC",
       {"--http2-prior-knowledge", "-H", "Content-Type: application/grpc", "-H", "TE: trailers",
        "--data-binary", "@/dev/null", url("Nope")},
       200,
       {{"content-type", "application/grpc"},
        {"grpc-status", "12"},
        {"grpc-message", "/zarnu.updater.v1.UpdaterService/Nope is not implemented"}},
       ""},
      {"an unknown procedure by GET", {url("Nope")}, 404, {}, "404 page not found\n"},
      {"an unknown procedure in text/plain",
       {"-H", "Content-Type: text/plain", "-d", "x", url("Nope")},
       404,
       {},
       "404 page not found\n"},
      {"a path outside the service",
       {"-H", json, "-d", "{}", "http://localhost/zarnu.updater.v1.Other/GetStatus"},
       404,
       {{"content-type", "text/plain; charset=utf-8"}},
       "404 page not found\n"},
      {"Connect-Protocol-Version 2",
       {"-H", json, "-H", "Connect-Protocol-Version: 2", "-d", "{}", url("GetStatus")},
       400,
       {},
       R"({"code":"invalid_argument","message":"connect-protocol-version must be \"1\": got \"2\""})"},
      {"a gzipped body",
       {"-H", json, "-H", "Content-Encoding: gzip", "--data-binary", "@" + gz, url("StartUpgrade")},
       200,
       {{"content-type", "application/json"}},
       upgradeAnswer},
      {"a compression the server lacks",
       {"-H", json, "-H", "Content-Encoding: br", "-d", "{}", url("StartUpgrade")},
       501,
       {},
       R"({"code":"unimplemented","message":"unknown compression \"br\": supported encodings are gzip"})"},
      {"an unknown member",
       {"-H", json + "; charset=utf-8", "-d", R"({"version":"2.0.0","bogus":1})",
        url("StartUpgrade")},
       200,
       {},
       upgradeAnswer},
      {"a chunked body, any Host",
       {"-H", json, "-H", "Transfer-Encoding: chunked", "-H", "Host: updater.invalid", "-d",
        R"({"version":"2.0.0"})", url("StartUpgrade")},
       200,
       {},
       upgradeAnswer},
      {"no Host",
       {"-H", json, "-H", "Host:", "-d", R"({"version":"2.0.0"})", url("StartUpgrade")},
       200,
       {},
       upgradeAnswer},
      {"JSON that is none", {"-H", json, "-d", "{", url("StartUpgrade")}, 400, {}, "*"},
      {"proto that is none",
       {"-H", "Content-Type: application/proto", "-d", "\xff\xff\xff", url("StartUpgrade")},
       400,
       {},
       R"({"code":"invalid_argument","message":"unmarshal into zarnu.updater.v1.StartUpgradeRequest: invalid protobuf wire data"})"},
      {"a body above 4 MiB",
       {"-H", "Content-Type: application/proto", "--data-binary", "@" + big, url("StartUpgrade")},
       429,
       {},
       R"({"code":"resource_exhausted","message":"message size 4194305 is larger than configured max 4194304"})"},
      {"a body far above 4 MiB, over h2c",
       {"--http2-prior-knowledge", "-H", "Content-Type: application/proto", "--data-binary",
        "@" + huge, url("StartUpgrade")},
       429,
       {},
       R"({"code":"resource_exhausted","message":"message is larger than configured max 4194304"})"},
      {"a body far above 4 MiB, over HTTP/1.1",
       {"-H", "Content-Type: application/json", "--data-binary", "@" + huge, url("StartUpgrade")},
       429,
       {},
       R"({"code":"resource_exhausted","message":"message is larger than configured max 4194304"})"},
      {"an answer gzipped for a client that takes it",
       {"-H", "Accept-Encoding: gzip, br", url("GetStatus?encoding=json&message=%7B%7D")},
       200,
       {{"content-encoding", "gzip"}},
       "*"},
      {"the deadline of Connect-Timeout-Ms",
       {"-H", json, "-H", "Connect-Timeout-Ms: 100", "-d", R"({"version":"block"})",
        url("StartUpgrade")},
       504,
       {},
       R"({"code":"deadline_exceeded","message":"context deadline exceeded"})"},
      {"the deadline of grpc-timeout",
       {"--http2-prior-knowledge", "-H", "Content-Type: application/grpc", "-H",
        "grpc-timeout: 100m", "--data-binary", "@" + blockFrame, url("StartUpgrade")},
       200,
       {{"grpc-status", "4"}, {"grpc-message", "context deadline exceeded"}},
       ""},
      {"a gRPC answer gzipped for a client that takes it",
       {"--http2-prior-knowledge", "-H", "Content-Type: application/grpc+proto", "-H",
        "grpc-accept-encoding: gzip", "--data-binary", "@" + emptyFrame, url("GetStatus")},
       200,
       {{"content-type", "application/grpc+proto"}, {"grpc-encoding", "gzip"}},
       "*"},
      {"a compression that gRPC lacks",
       {"--http2-prior-knowledge", "-H", "Content-Type: application/grpc", "-H",
        "grpc-encoding: snappy", "--data-binary", "@" + emptyFrame, url("GetStatus")},
       200,
       {{"grpc-status", "12"},
        {"grpc-message", "unknown compression \"snappy\": supported encodings are gzip"}},
       ""},
      {"gRPC-Web over HTTP/1.1",
       {"-H", "Content-Type: application/grpc-web", "--data-binary", "@" + emptyFrame,
        url("GetUpgrade")},
       200,
       {{"content-type", "application/grpc-web"}},
       std::string("\0\0\0\0\0\x80\0\0\0\x10grpc-status: 0\r\n", 26)},
      {"an upgrade to h2c, answered in HTTP/1.1",
       {"--http2", url("GetStatus?encoding=json&message=%7B%7D")},
       200,
       {{"content-type", "application/json"}},
       "*"},
  };
  // The cases run one after another on the same server, so one that broke it would fail those
  // after it as well; look at the first failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(f, c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only the headers a case lists are checked. A missing one reads as an empty string and so
    // fails.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r.headers[k], v) << k;
    if (c.body.starts_with("{")) {
      // With false as its third argument, parse gives a discarded value for bad JSON instead of
      // throwing; that equals nothing, so the case fails with the body shown and the loop goes on.
      EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(c.body)) << r.body;
    } else if (c.body != "*") {
      // An empty expected body is compared too: it means that the answer must have none.
      EXPECT_EQ(r.body, c.body);
    }
    // curl offers the upgrade, but the server may carry on in HTTP/1.1, and this case requires
    // that it does.
    if (c.name.starts_with("an upgrade to h2c")) {
      EXPECT_EQ(r.version, "1.1");
    }
  }
  // What GET answers is the handler's message.
  auto r = curl(f, {url("GetStatus?encoding=json&message=%7B%7D")});
  // The cases for GetStatus accept any body, so its content is checked here.
  EXPECT_EQ(json::parse(r.body)["currentVersion"], "1.4.0");
}

// A handler that blocks holds up no other call on its HTTP/2 connection, and its context ends
// when the client gives up on the call: a stream reset on h2, the connection closing on
// HTTP/1.1.
TEST(UpdaterServiceTest, ABlockedCallHoldsUpNoOtherAndEndsWithItsCaller) {
  ServerFixture f;
  struct Transport {
    std::string protocol, http;
  };
  const Transport transports[] = {{"connect", "2"}, {"grpc", "2"}, {"connect", "1.1"}};
  json runs = json::array();
  for (const auto& t : transports) {
    // No gzip and the proto codec throughout: only the protocol and the HTTP version matter here.
    auto run = transportOf(f, t.protocol, t.http, "proto", false);
    // Sends the run's calls at once rather than in turn; otherwise the two short calls would start
    // only after the blocked one had ended.
    run["parallel"] = true;
    run["calls"] = json::array({
        {{"method", "startUpgrade"}, {"request", {{"version", "block"}}}, {"abortAfterMs", 6000}},
        {{"method", "getStatus"}},
        {{"method", "getUpgrade"}},
    });
    runs.push_back(run);
  }
  auto all = testutil::RunRPCClient(f.dir(), runs);
  ASSERT_EQ(all.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(transports[i].protocol + " over HTTP/" + transports[i].http);
    const auto& out = all[i];
    EXPECT_EQ(out[0]["code"], "canceled") << out[0].dump();
    // The client gives up after 6000 ms; the 100 ms of slack allow for its timers and rounding.
    EXPECT_GE(out[0]["ms"].get<double>(), 5900);
    // A call held up by the blocked one would end only after the client gave up on it; the
    // margin keeps a busy machine from looking like that.
    for (int j : {1, 2}) {
      EXPECT_EQ(out[j]["ok"], true) << out[j].dump();
      EXPECT_LT(out[j]["ms"].get<double>(), 5000) << out[j].dump();
    }
  }
  // The client can be done before the handlers have noticed, so this waits for them. One blocked
  // call per run makes three.
  auto ended = f.handler().WaitEnded(runs.size());
  ASSERT_EQ(ended.size(), runs.size());
  // Cancelled, not past a deadline: the calls had no time limit, and it was the caller that went
  // away.
  for (const auto& e : ended) EXPECT_TRUE(e.Is(base::ErrCanceled)) << e.message();
}

// In a shutdown, a call in flight finishes, one that runs past the deadline is cut, and
// Shutdown returns at the deadline; Serve then reports no failure.
TEST(UpdaterServiceTest, AShutdownLetsCallsFinishUntilItsDeadline) {
  ServerFixture f;
  // Neither call has an abortAfterMs, so the blocked one can only be ended from the server's side.
  json runs = json::array();
  for (const char* http : {"2", "1.1"}) {
    auto run = transportOf(f, "connect", http, "json", false);
    run["parallel"] = true;
    run["calls"] = json::array({
        {{"method", "startUpgrade"}, {"request", {{"version", "slow:500"}}}},
        {{"method", "startUpgrade"}, {"request", {{"version", "block"}}}},
    });
    runs.push_back(run);
  }
  json all;
  // The client runs on a thread of its own because the shutdown must fall in the middle of its
  // calls. It writes all, which may be read only after the join.
  std::thread client([&] { all = testutil::RunRPCClient(f.dir(), runs); });
  // The first run's calls are in flight (the client opens the runs one after the other).
  for (int i = 0; i < 1500 && f.handler().Blocked() < 1; ++i) {
    // Up to 1500 rounds of 20 ms, so the client has 30 seconds to start and reach the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (f.handler().Blocked() < 1) {
    // FAIL returns from the test, and destroying a thread that was not joined ends the whole
    // process. The join also makes all readable for the message.
    client.join();
    FAIL() << "the blocking call never reached the handler: " << all.dump();
  }
  // The second run starts once the first has ended: shut down during the first.
  auto start = std::chrono::steady_clock::now();
  // 2000 ms leave the 500 ms call time to finish, while the blocked one is sure to outlast them.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(2000));
  auto r = f.Shutdown(ctx);
  cancel();
  auto took = std::chrono::steady_clock::now() - start;
  // Shutdown must report that it did not get all calls finished. The time it took shows that it
  // neither gave up early, with 100 ms of slack, nor waited on for the blocked call.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  client.join();
  // Cutting a call is not a failure of Serve: its own result is still a success.
  EXPECT_TRUE(f.Served());
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0][0]["ok"], true) << all[0][0].dump();
  // The version sent comes back, so this is the handler's full answer, delivered after the
  // shutdown had begun.
  EXPECT_EQ(all[0][0]["response"]["upgrade"]["toVersion"], "slow:500");
  EXPECT_EQ(all[0][1]["ok"], false) << all[0][1].dump();
  // The listener is closed: the second run finds nobody.
  EXPECT_EQ(all[1][0]["code"], "unavailable") << all[1].dump();
  // Only the first run reached the handler, so exactly one blocked call has ended.
  auto ended = f.handler().WaitEnded(1);
  ASSERT_EQ(ended.size(), 1u);
  // The call's context was cancelled by the server; the deadline belonged to Shutdown, not to the
  // call.
  EXPECT_TRUE(ended[0].Is(base::ErrCanceled)) << ended[0].message();
}

}  // namespace
}  // namespace zarnu::updaterv1connect
