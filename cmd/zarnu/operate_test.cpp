// The pieces of status, logs and restart that need no engine: the report's rows, its JSON and
// text, the updater row against a private bus with the fake systemd, and the log line writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "cmd/zarnu/shared/containers.h"
#include "cmd/zarnu/shared/status_report.h"
#include "internal/base/text.h"
#include "internal/testutil/dbus_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

// A component of the test: on or off, with a detail.
class fakeComponent : public components::Component {
 public:
  // The status given here is returned whatever state is asked about, so a test picks the detail
  // and the on flag directly. A component whose flag is false gets no row in the report.
  fakeComponent(std::string name, components::ComponentStatus status)
      : name_(std::move(name)), status_(std::move(status)) {}
  Result<void> Add(const Context&, components::Install&,
                   const components::Options&) const override {
    return Ok();
  }
  std::string Name() const override { return name_; }
  Result<void> Remove(const Context&, components::Install&,
                      const components::Options&) const override {
    return Ok();
  }
  std::vector<std::string> Requires() const override { return {}; }
  components::ComponentStatus Status(const Context&, const state::State&) const override {
    return status_;
  }
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const components::Install&, components::Direction,
                      const components::Options&) const override {
    return "";
  }

 private:
  std::string name_;
  components::ComponentStatus status_;
};

// The mode is "systemd" or "docker" in these tests. It decides whether the updater's health comes
// from its unit or from its container, and the report repeats it in its Updater field.
state::State withUpdater(const std::string& mode) {
  state::State st = state::New();
  st.App.Version = "1.5.0";
  st.Components.Updater = state::Updater{mode};
  return st;
}

// Covers the way from containers and registry to rows, then from rows to text. The containers are
// listed out of order on purpose: the report sorts them by name, while its component rows start
// with app and then follow the order of the registry.
TEST(StatusReport, RowsFollowTheRegistryAndTheContainerRule) {
  fakeComponent sqld("sqld", {"namespaces app and mastra", true});
  // The only component that is switched off, and the only one missing from the expected rows.
  fakeComponent caddy("caddy", {"", false});
  fakeComponent worker("worker", {"2 replicas", true});
  fakeComponent redis("redis", {"Valkey, noeviction", true});
  fakeComponent ses("gateway-ses", {"example.com in eu-west-1", true});
  state::State st = state::New();
  st.App.Version = "1.5.0";
  std::vector<containerStatus> containers = {
      {"zarnu-worker-2", "worker", "exited", ""},  {"zarnu-app", "app", "running", "healthy"},
      {"zarnu-preflight", "app", "exited", ""},    {"zarnu-sqld", "sqld", "running", "starting"},
      {"zarnu-worker-1", "worker", "running", ""}, {"zarnu-redis", "redis", "running", ""},
  };
  statusReport r = buildReport(Context::Background(), st, containers,
                               {.Registry = {&sqld, &caddy, &worker, &redis, &ses}});
  EXPECT_EQ(r.Updater, "off");
  // A row is healthy when its counted containers run and none reports a health other than
  // "healthy". So "starting" fails sqld, an empty health passes redis, and one exited worker out
  // of two fails the whole worker row. The gateway has no container and is false here, which the
  // text shows as "cloud" instead of NOT HEALTHY.
  EXPECT_EQ(r.Components, (std::vector<componentStatus>{
                              {"app", "1.5.0", true},  // the preflight left behind does not count
                              {"sqld", "namespaces app and mastra", false},  // starting
                              {"worker", "2 replicas", false},               // one stopped
                              {"redis", "Valkey, noeviction", true},         // no health check
                              {"gateway-ses", "example.com in eu-west-1", false},
                          }));
  // The preflight is left out of the app's health but not out of this list, hence six entries.
  ASSERT_EQ(r.Containers.size(), 6u);
  EXPECT_EQ(r.Containers[0].Name, "zarnu-app");
  EXPECT_EQ(r.Containers[5].Name, "zarnu-worker-2");

  // The text: the cloud gateway's row reads "cloud", rows keep their padded second cell.
  std::string text = statusText(r);
  std::vector<std::string> lines;
  // Cells are padded to the width of their column, so trailing blanks are cut to keep the expected
  // lines readable. The check on the untrimmed text at the end of the test covers the padding
  // itself.
  for (const auto& l : base::Split(text, "\n")) {
    lines.emplace_back(base::TrimRight(l, " "));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ui::Bold("Zarnu 1.5.0"),
                       "app          ok           1.5.0",
                       "sqld         NOT HEALTHY  namespaces app and mastra",
                       "worker       NOT HEALTHY  2 replicas",
                       "redis        ok           Valkey, noeviction",
                       "gateway-ses  cloud        example.com in eu-west-1",
                       "",
                       "zarnu-app        running  healthy",
                       "zarnu-preflight  exited",
                       "zarnu-redis      running",
                       "zarnu-sqld       running  starting",
                       "zarnu-worker-1   running",
                       "zarnu-worker-2   exited",
                       "",
                   }));
  // The second cell is padded even when the third is empty: "exited" gets one blank to reach the
  // width of "running" and two more as the gap between columns, three in all.
  EXPECT_NE(text.find("zarnu-worker-2   exited   \n"), std::string::npos) << text;
}

// A container kept under a temporary name while a new one takes its place (an upgrade's switch)
// is listed but says nothing of its component's health.
TEST(StatusReport, ContainersOfAReplacementDoNotCount) {
  fakeComponent worker("worker", {"1 replica", true});
  state::State st = state::New();
  st.App.Version = "1.5.0";
  // Both temporary suffixes appear, .prev and .next. If either counted, the exited or the created
  // container would turn its component's row unhealthy.
  std::vector<containerStatus> containers = {
      {"zarnu-app", "app", "running", ""},
      {"zarnu-app.prev", "app", "exited", ""},
      {"zarnu-worker-1", "worker", "running", ""},
      {"zarnu-worker-1.next", "worker", "created", ""},
  };
  statusReport r = buildReport(Context::Background(), st, containers, {.Registry = {&worker}});
  EXPECT_EQ(r.Components,
            (std::vector<componentStatus>{{"app", "1.5.0", true}, {"worker", "1 replica", true}}));
  EXPECT_EQ(r.Containers.size(), 4u);
}

// Each case stores a raw JSON record as the last run and compares only what the report prints
// after its fixed head. A record that is null, lacks its state, has a field of the wrong type or
// is no object adds no line and does not break the rest of the report.
TEST(StatusReport, TheLastRunLine) {
  struct Case {
    std::string name, last, want;
  };
  // The kind selects "Last upgrade" or "Last rollback", and the state is printed in lower case
  // without its common prefix: UPGRADE_STATE_ROLLBACK_FAILED becomes rollback_failed. An error in
  // the record goes on an indented line of its own.
  for (const Case& c : std::vector<Case>{
           {"none", "null", ""},
           {"succeeded",
            R"({"kind":"UPGRADE_KIND_UPGRADE","fromVersion":"1.4.0","toVersion":"1.5.0",)"
            R"("state":"UPGRADE_STATE_SUCCEEDED","step":"UPGRADE_STEP_DONE"})",
            "\nLast upgrade: 1.4.0 → 1.5.0, succeeded\n"},
           {"failed with its error",
            R"({"state":"UPGRADE_STATE_ROLLBACK_FAILED","kind":"UPGRADE_KIND_ROLLBACK",)"
            R"("fromVersion":"1.5.0","toVersion":"1.4.0","error":"restore failed: disk full"})",
            "\nLast rollback: 1.5.0 → 1.4.0, rollback_failed\n  restore failed: disk full\n"},
           {"no state", R"({"kind":"UPGRADE_KIND_UPGRADE"})", ""},
           {"a field of another type", R"({"state":"UPGRADE_STATE_RUNNING","step":3})", ""},
           {"no object", R"([1,2])", ""},
       }) {
    SCOPED_TRACE(c.name);
    state::State st = state::New();
    st.Updater.Last = c.last;
    std::string text = statusText(buildReport(Context::Background(), st, {}, {.Registry = {}}));
    // With no version, registry or containers the report still has its title and an app row. The
    // row's empty detail leaves the two blanks of the column gap at the end of the line.
    std::string head = ui::Bold("Zarnu ") + "\n" + "app  NOT HEALTHY  \n\n";
    // Fatal on purpose: with a shorter text the substr below would start past the end and throw.
    ASSERT_TRUE(text.starts_with(head)) << text;
    EXPECT_EQ(text.substr(head.size()), c.want);
  }
}

// The reports are filled in by hand and not by buildReport, so each case can set the idle flag,
// the maintenance time and the undo snapshot on their own. No engine or lock is involved.
TEST(StatusReport, MaintenanceAndTheRemedyOfAnInstallLeftOutOfLine) {
  // The half second is there to be dropped: the rows show 05:06:07.
  const TimePoint since = *base::ParseRFC3339("2026-03-04T05:06:07.5Z");
  const std::string failed =
      R"({"kind":"UPGRADE_KIND_UPGRADE","fromVersion":"1.4.0","toVersion":"1.5.0",)"
      R"("state":"UPGRADE_STATE_FAILED","error":"pulling x: boom"})";
  const std::string undoFailed =
      R"({"kind":"UPGRADE_KIND_ROLLBACK","fromVersion":"1.5.0","toVersion":"1.4.0",)"
      R"("state":"UPGRADE_STATE_ROLLBACK_FAILED","error":"restoring the database snapshot: x"})";
  // The record still says RUNNING while the report is idle. That pair is how a run that was cut
  // off is told from one in progress.
  const std::string cutOff =
      R"({"kind":"UPGRADE_KIND_ROLLBACK","fromVersion":"1.5.0","toVersion":"1.4.0",)"
      R"("state":"UPGRADE_STATE_RUNNING","step":"UPGRADE_STEP_RESTORE"})";
  const std::string apply =
      "No zarnu command is running: run sudo zarnu apply to take the app out of maintenance";
  struct Case {
    std::string name;
    std::string last = "null";
    // The defaults describe an install that is in line: no command holds it, the app runs and
    // nothing is left over. Each case below names only what differs from that.
    bool maintenance = false, idle = true, appRuns = true, undoSnapshot = false;
    bool replaced = false;       // zarnu-app.prev is there
    std::string appRow, remedy;  // the remedy's text; empty: none
  };
  // The cases combine causes to settle which advice is given. A failed run alone asks for nothing
  // while the app runs, and maintenance alone asks for nothing while a command holds the install.
  // A failed undo and a run cut off both leave maintenance on as well, yet each expects its own
  // remedy and not the general one about maintenance.
  const std::vector<Case> cases = {
      {.name = "in line", .appRow = "app  ok  1.5.0"},
      {.name = "left in maintenance",
       .maintenance = true,
       .appRow = "app  ok  1.5.0 (in maintenance since 2026-03-04 05:06:07 UTC)",
       .remedy = apply},
      {.name = "in maintenance while a command holds the install",
       .maintenance = true,
       .idle = false,
       .appRow = "app  ok  1.5.0 (in maintenance since 2026-03-04 05:06:07 UTC)"},
      {.name = "a failed run that left the app stopped",
       .last = failed,
       .appRuns = false,
       .appRow = "app  NOT HEALTHY  1.5.0",
       .remedy = "The app does not run: run sudo zarnu apply to start it again"},
      {.name = "a failed run, the app runs", .last = failed, .appRow = "app  ok  1.5.0"},
      {.name = "an undo that did not get its release back",
       .last = undoFailed,
       .maintenance = true,
       .undoSnapshot = true,
       .appRow = "app  ok  1.5.0 (in maintenance since 2026-03-04 05:06:07 UTC)",
       .remedy = "The undo did not bring its release back: run sudo zarnu undo to finish it"},
      {.name = "a run cut off: never apply over it",
       .last = cutOff,
       .maintenance = true,
       .undoSnapshot = true,
       .appRow = "app  ok  1.5.0 (in maintenance since 2026-03-04 05:06:07 UTC)",
       .remedy = "The last run was cut off and is not repaired yet: the updater repairs it, as "
                 "does the next sudo zarnu apply, update or undo before it starts"},
      {.name = "a switch cut off with the old app kept",
       .replaced = true,
       .appRow = "app  ok  1.5.0",
       .remedy = "A change was cut off while it replaced zarnu-app: run sudo zarnu apply to "
                 "finish it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statusReport r;
    r.Version = "1.5.0";
    r.Last = c.last;
    // The app's health is set here directly, so the container list below does not influence the
    // row. It matters only for the leftover zarnu-app.prev.
    r.Components = {{"app", "1.5.0", c.appRuns}};
    if (c.maintenance) r.MaintenanceSince = since;
    r.Idle = c.idle;
    r.UndoSnapshot = c.undoSnapshot;
    r.Containers = {{"zarnu-app", "app", "running", ""}};
    if (c.replaced) r.Containers.push_back({"zarnu-app.prev", "app", "exited", ""});
    std::vector<std::string> lines;
    for (const auto& l : base::Split(statusText(r), "\n")) {
      lines.emplace_back(base::TrimRight(l, " "));
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.appRow);
    const std::string remedy = ui::Yellow("! ") + c.remedy;
    const bool shown = std::find(lines.begin(), lines.end(), remedy) != lines.end();
    EXPECT_EQ(shown, !c.remedy.empty()) << statusText(r);
    // With no remedy expected, the line compared above is just the marker. Searching the whole
    // text for "! " also catches advice of any other wording.
    if (c.remedy.empty()) {
      EXPECT_EQ(statusText(r).find("! "), std::string::npos) << statusText(r);
    }
    // The JSON carries none of it.
    auto json = statusJSON(r);
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(json->find("maintenance"), std::string::npos) << *json;
  }
}

TEST(StatusReport, JSONKeepsTheStoredRecordTokenForToken) {
  state::State st = state::New();
  st.App.Version = "1.5.0";
  st.Updater.Last = R"({"state":"UPGRADE_STATE_FAILED","error":"a < b & c","took":1.0})";
  fakeComponent redis("redis", {"Valkey, noeviction", true});
  // The containers are passed with redis first, and the JSON lists them by name all the same.
  statusReport r = buildReport(
      Context::Background(), st,
      {{"zarnu-redis", "redis", "running", ""}, {"zarnu-app", "app", "running", "healthy"}},
      {.Registry = {&redis}});
  auto json = statusJSON(r);
  ASSERT_TRUE(json) << json.error().message();
  // Compares the whole document, including the indentation and the final newline. The redis
  // container has an empty health and therefore no "health" member at all, whereas the app's is
  // printed.
  EXPECT_EQ(*json, R"({
  "version": "1.5.0",
  "updater": "off",
  "lastUpgrade": {
    "state": "UPGRADE_STATE_FAILED",
    "error": "a \u003c b \u0026 c",
    "took": 1.0
  },
  "components": [
    {
      "name": "app",
      "detail": "1.5.0",
      "healthy": true
    },
    {
      "name": "redis",
      "detail": "Valkey, noeviction",
      "healthy": true
    }
  ],
  "containers": [
    {
      "name": "zarnu-app",
      "component": "app",
      "state": "running",
      "health": "healthy"
    },
    {
      "name": "zarnu-redis",
      "component": "redis",
      "state": "running"
    }
  ]
}
)");
}

// The updater row under systemd follows the unit's state as systemd reports it over the bus.
TEST(StatusReport, TheUpdaterUnderSystemdIsHealthyExactlyWhenItsUnitIsActive) {
  // One fake systemd serves all the cases, and the environment variable decides whether the code
  // under test can reach it. The same exited container is passed throughout the loop, so the
  // healthy "active" case also shows that it is ignored in this mode.
  testutil::TempDir tmp;
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, testutil::FakeSystemdOptions{tmp / "runtime"});
  fakeComponent updater("updater", {"systemd", true});
  // Its container would count in docker mode only.
  std::vector<containerStatus> containers = {{"zarnu-updater", "updater", "exited", ""}};
  struct Case {
    std::string name, activeState;
    bool bus, healthy;
  };
  for (const Case& c : std::vector<Case>{
           {"active", "active", true, true},
           {"failed", "failed", true, false},
           {"activating", "activating", true, false},
           {"no bus", "", false, false},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.activeState.empty()) systemd->SetActiveState(c.activeState);
    // Scoped to one pass, so the address is set anew for each case. The "no bus" case points at a
    // socket path in the temporary directory where nothing listens, and an unreachable bus has to
    // count as unhealthy, not as an error of the report.
    testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS",
                            c.bus ? bus->Address() : "unix:path=" + (tmp / "none").string());
    statusReport r = buildReport(Context::Background(), withUpdater("systemd"), containers,
                                 {.Registry = {&updater}});
    // The app's row comes first even though the registry holds just the updater, which puts the
    // updater at index 1.
    ASSERT_EQ(r.Components.size(), 2u);
    EXPECT_EQ(r.Components[1], (componentStatus{"updater", "systemd", c.healthy}));
    EXPECT_EQ(r.Updater, "systemd");
  }
  // In docker mode the container decides.
  statusReport r = buildReport(Context::Background(), withUpdater("docker"), containers,
                               {.Registry = {&updater}});
  EXPECT_FALSE(r.Components[1].Healthy);
  // Only the container's state changes between the two docker reports, so the row can have turned
  // healthy for no other reason.
  containers[0].State = "running";
  r = buildReport(Context::Background(), withUpdater("docker"), containers,
                  {.Registry = {&updater}});
  EXPECT_TRUE(r.Components[1].Healthy);
}

// Each case feeds its chunks to one writer in turn and compares the joined output. Bytes are not
// carried over from one chunk to the next: "end" without a newline is printed as a line of its
// own, and "more" starts a new one with its own prefix.
TEST(PrefixWriter, PrintsEachLineOfAChunkBehindItsPrefix) {
  // Ten bytes over the limit. The limit includes the newline, so kMaxLine - 1 characters and a
  // newline still pass. A longer line is lost together with what follows it in the same chunk,
  // here "after", while the next chunk prints normally.
  const std::string big(prefixWriter::kMaxLine + 10, 'x');
  struct Case {
    std::string name, prefix;
    std::vector<std::string> chunks;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"lines", "worker-1 | ", {"one\ntwo\n"}, "worker-1 | one\nworker-1 | two\n"},
           {"CR before LF dropped, a lone CR kept", "", {"a\r\nb\rc\n"}, "a\nb\rc\n"},
           {"a final piece is a line", "p | ", {"end", "more\n"}, "p | end\np | more\n"},
           {"an empty line", "", {"\n\n"}, "\n\n"},
           {"a line of 1 MiB with its newline",
            "",
            {std::string(prefixWriter::kMaxLine - 1, 'y') + "\n"},
            std::string(prefixWriter::kMaxLine - 1, 'y') + "\n"},
           {"a longer line drops the rest of its chunk only",
            "",
            {"before\n" + big + "\nafter\n", "next\n"},
            "before\nnext\n"},
       }) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::ostringstream out;
    prefixWriter w(mu, out, c.prefix);
    for (const auto& chunk : c.chunks) {
      auto n = w.Write(chunk);
      ASSERT_TRUE(n) << n.error().message();
      // The count is that of the chunk taken in, not of the bytes printed. It stays the full size
      // when a prefix is added, a CR is removed or a long line is dropped.
      EXPECT_EQ(*n, chunk.size());
    }
    EXPECT_EQ(out.str(), c.want);
  }
  // A failed print is reported with nothing written.
  std::mutex mu;
  std::ostringstream out;
  // A stream with badbit set refuses all output without throwing, which stands in for a closed or
  // broken standard output.
  out.setstate(std::ios::badbit);
  prefixWriter w(mu, out, "");
  EXPECT_FALSE(w.Write("x\n"));
  // The mutex is free again.
  EXPECT_TRUE(mu.try_lock());
  // A mutex must not be destroyed while it is locked, so the lock taken by the check is given
  // back.
  mu.unlock();
}

}  // namespace
}  // namespace zarnu::cmd
