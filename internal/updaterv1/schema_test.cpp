/*
 * Pins the updater schema as a contract and tests the helpers around it. The contract is kept as
 * rows of text, which are compared with the rows read back from the built descriptor set; that set
 * is in turn compared with the compiled-in descriptors. Sample runs then go through JSON, binary
 * and copies, and mostly parsed JSON is compared, not its text. The last tests depend on process
 * state: one runs each first use of the descriptors in a child process, the other swaps
 * libprotobuf's log handler and standard error and puts both back.
 */
#include "internal/updaterv1/schema.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/testutil/testutil.h"

namespace zarnu::updaterv1 {
namespace {

namespace pb = google::protobuf;
using Json = nlohmann::json;

// A text that does not parse marks the running test as failed but does not stop it; the caller
// then goes on with whatever t holds.
pb::Timestamp at(const char* rfc3339) {
  pb::Timestamp t;
  EXPECT_TRUE(pb::util::TimeUtil::FromString(rfc3339, &t)) << rfc3339;
  return t;
}

// A finished run with every field set but restored. The error holds angle brackets, an ampersand,
// quotes and non-ASCII letters, so that a mistake in escaping shows up wherever this run is
// written and read back.
v1::Upgrade failedUpgrade() {
  v1::Upgrade u;
  u.set_id("0123456789abcdef");
  u.set_kind(v1::UPGRADE_KIND_UPGRADE);
  u.set_from_version("1.3.9");
  u.set_to_version("1.4.0");
  u.set_state(v1::UPGRADE_STATE_FAILED);
  u.set_step(v1::UPGRADE_STEP_PREFLIGHT);
  u.set_error("preflight <exit 1> & \"more\" — ünïcode");
  *u.mutable_started_at() = at("2026-12-16T15:04:05Z");
  *u.mutable_finished_at() = at("2026-12-16T15:06:07.250Z");
  u.set_requested_by("admin@acme.test");
  return u;
}

// Parses the text again, so that comparisons do not depend on the order of members or on how
// characters are escaped. When the message cannot be written, the test is marked as failed and the
// result is a JSON null, which equals none of the expected objects.
Json jsonOf(const pb::Message& m) {
  auto j = ToJSON(m);
  EXPECT_TRUE(j) << j.error().message();
  return j ? Json::parse(*j) : Json();
}

// Every message, field, enum value and procedure of the contract with the app, as the app reads
// them. A row is "message field number type", "enum value number" or "service method in out
// idempotency".
const std::vector<std::string> kMessages = {
    "Release version 1 string",
    "Release notes 2 string",
    "GetStatusRequest",
    "GetStatusResponse current_version 1 string",
    "GetStatusResponse releases 2 repeated .zarnu.updater.v1.Release",
    "GetStatusResponse rollback_version 3 string",
    "GetStatusResponse snapshots 4 bool",
    "GetStatusResponse rollback_snapshot_at 5 .google.protobuf.Timestamp",
    "StartUpgradeRequest version 1 string",
    "StartUpgradeRequest requested_by 2 string",
    "StartUpgradeResponse upgrade 1 .zarnu.updater.v1.Upgrade",
    "GetUpgradeRequest",
    "GetUpgradeResponse upgrade 1 .zarnu.updater.v1.Upgrade",
    "RollbackRequest requested_by 1 string",
    "RollbackResponse upgrade 1 .zarnu.updater.v1.Upgrade",
    "Upgrade id 1 string",
    "Upgrade kind 2 .zarnu.updater.v1.UpgradeKind",
    "Upgrade from_version 3 string",
    "Upgrade to_version 4 string",
    "Upgrade state 5 .zarnu.updater.v1.UpgradeState",
    "Upgrade step 6 .zarnu.updater.v1.UpgradeStep",
    "Upgrade restored 7 bool",
    "Upgrade error 8 string",
    "Upgrade started_at 9 .google.protobuf.Timestamp",
    "Upgrade finished_at 10 .google.protobuf.Timestamp",
    "Upgrade requested_by 11 string",
};
// Binary messages carry the number of a value and JSON carries its name, so a change to either one
// breaks a reader. The rows stand in the order of declaration, since the lists are compared as
// whole vectors.
const std::vector<std::string> kEnums = {
    "UpgradeKind UPGRADE_KIND_UNSPECIFIED 0", "UpgradeKind UPGRADE_KIND_UPGRADE 1",
    "UpgradeKind UPGRADE_KIND_ROLLBACK 2",    "UpgradeState UPGRADE_STATE_UNSPECIFIED 0",
    "UpgradeState UPGRADE_STATE_RUNNING 1",   "UpgradeState UPGRADE_STATE_SUCCEEDED 2",
    "UpgradeState UPGRADE_STATE_FAILED 3",    "UpgradeState UPGRADE_STATE_ROLLBACK_FAILED 4",
    "UpgradeStep UPGRADE_STEP_UNSPECIFIED 0", "UpgradeStep UPGRADE_STEP_PULL 1",
    "UpgradeStep UPGRADE_STEP_PREFLIGHT 2",   "UpgradeStep UPGRADE_STEP_SWITCH 3",
    "UpgradeStep UPGRADE_STEP_READY 4",       "UpgradeStep UPGRADE_STEP_RESTORE 5",
    "UpgradeStep UPGRADE_STEP_SNAPSHOT 6",
};
// IDEMPOTENCY_UNKNOWN is what a method reports when its options set no level, so these rows also
// fail when a level is added to StartUpgrade or Rollback.
const std::vector<std::string> kMethods = {
    "UpdaterService GetStatus GetStatusRequest GetStatusResponse NO_SIDE_EFFECTS",
    "UpdaterService StartUpgrade StartUpgradeRequest StartUpgradeResponse IDEMPOTENCY_UNKNOWN",
    "UpdaterService GetUpgrade GetUpgradeRequest GetUpgradeResponse NO_SIDE_EFFECTS",
    "UpdaterService Rollback RollbackRequest RollbackResponse IDEMPOTENCY_UNKNOWN",
};

// The same rows, read back from a file descriptor: in the order of the file.
void describe(const pb::FileDescriptor& f, std::vector<std::string>& messages,
              std::vector<std::string>& enums, std::vector<std::string>& methods) {
  // Only top-level messages and enums are visited; one nested inside a message would get no row of
  // its own.
  for (int i = 0; i < f.message_type_count(); ++i) {
    const pb::Descriptor* m = f.message_type(i);
    // A message without fields would leave no trace in the rows, so its bare name stands for it,
    // as with GetStatusRequest.
    if (m->field_count() == 0) messages.push_back(m->name());
    for (int j = 0; j < m->field_count(); ++j) {
      const pb::FieldDescriptor* fd = m->field(j);
      // message_type() and enum_type() are null unless the field is of that kind; a scalar falls
      // through to its plain type name. So started_at becomes "Upgrade started_at 9
      // .google.protobuf.Timestamp" and id becomes "Upgrade id 1 string".
      std::string type = fd->message_type() ? "." + fd->message_type()->full_name()
                         : fd->enum_type()  ? "." + fd->enum_type()->full_name()
                                            : fd->type_name();
      // In proto3 a singular message field always tracks presence, while a scalar or enum does so
      // only when it is declared optional or sits in a oneof. The rows do not show that
      // difference, so it is ruled out here.
      EXPECT_FALSE(fd->has_presence() && !fd->message_type()) << fd->full_name();
      messages.push_back(m->name() + " " + fd->name() + " " + std::to_string(fd->number()) + " " +
                         (fd->is_repeated() ? "repeated " : "") + type);
    }
  }
  for (int i = 0; i < f.enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = f.enum_type(i);
    for (int j = 0; j < e->value_count(); ++j) {
      enums.push_back(e->name() + " " + e->value(j)->name() + " " +
                      std::to_string(e->value(j)->number()));
    }
  }
  for (int i = 0; i < f.service_count(); ++i) {
    const pb::ServiceDescriptor* s = f.service(i);
    for (int j = 0; j < s->method_count(); ++j) {
      const pb::MethodDescriptor* m = s->method(j);
      // Streaming does not appear in the rows either, so a method that became streaming would
      // otherwise pass unnoticed.
      EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
      methods.push_back(s->name() + " " + m->name() + " " + m->input_type()->name() + " " +
                        m->output_type()->name() + " " +
                        pb::MethodOptions::IdempotencyLevel_Name(m->options().idempotency_level()));
    }
  }
}

// Reads the descriptor set from the path given by the build, rebuilds its files in an empty pool,
// and checks the result against the rows above and against the generated code.
TEST(Schema, DescriptorSetHoldsTheContract) {
  auto data = base::ReadFile(ZARNU_UPDATER_DESCRIPTOR_SET);
  ASSERT_TRUE(data) << data.error().message();
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(*data));
  // A client builds its pool from the set alone: the import must be in it.
  pb::DescriptorPool pool;
  // BuildFile answers null when a file imports one that the pool does not hold yet, so the set
  // must also list each file after its imports.
  for (const auto& file : set.file()) ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  ASSERT_NE(pool.FindFileByName("google/protobuf/timestamp.proto"), nullptr);
  const pb::FileDescriptor* f = pool.FindFileByName("zarnu/updater/v1/updater.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "zarnu.updater.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/timestamp.proto");
  ASSERT_NE(pool.FindServiceByName("zarnu.updater.v1.UpdaterService"), nullptr);

  std::vector<std::string> messages, enums, methods;
  describe(*f, messages, enums, methods);
  // Whole vectors are compared: a field that is added, removed, moved, renamed or renumbered fails
  // here until its row is changed too.
  EXPECT_EQ(messages, kMessages);
  EXPECT_EQ(enums, kEnums);
  EXPECT_EQ(methods, kMethods);

  // The code compiled into the tool is made from the same file.
  pb::FileDescriptorProto compiled, inSet;
  // CopyTo leaves the JSON names out, so CopyJsonNameTo has to follow on both sides; without it a
  // differing json_name would go unnoticed.
  v1::Upgrade::descriptor()->file()->CopyTo(&compiled);
  v1::Upgrade::descriptor()->file()->CopyJsonNameTo(&compiled);
  f->CopyTo(&inSet);
  f->CopyJsonNameTo(&inSet);
  EXPECT_EQ(compiled.SerializeAsString(), inSet.SerializeAsString());
}

TEST(Schema, EmptyMessagesEncodeToZeroBytes) {
  v1::StartUpgradeRequest start;
  // Proto3 does not write fields without presence that hold their default value, and no field is
  // required, so zero bytes are a valid message in both directions.
  EXPECT_EQ(start.SerializeAsString(), "");
  v1::StartUpgradeRequest read;
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_EQ(read.version(), "");
  EXPECT_EQ(read.requested_by(), "");
  EXPECT_EQ(jsonOf(start), Json::object());

  v1::GetUpgradeResponse none;
  EXPECT_EQ(none.SerializeAsString(), "");
  EXPECT_EQ(jsonOf(none), Json::object());
  // An absent run reads as the empty one.
  EXPECT_FALSE(none.has_upgrade());
  // Reading an unset nested message gives its default instance, not a null, so callers may read
  // the state without asking has_upgrade() first.
  EXPECT_EQ(none.upgrade().state(), v1::UPGRADE_STATE_UNSPECIFIED);
}

TEST(Schema, JSONFormOfRuns) {
  // Three variants of one run show which members disappear: cleared texts, an unset timestamp, and
  // a step of UNSPECIFIED, whose number is 0. The restored member appears only where it is true.
  v1::Upgrade failed = failedUpgrade();
  v1::Upgrade restored = failed;
  restored.set_restored(true);
  restored.clear_from_version();
  v1::Upgrade running = failed;
  running.set_state(v1::UPGRADE_STATE_RUNNING);
  running.clear_error();
  running.clear_finished_at();
  running.set_step(v1::UPGRADE_STEP_UNSPECIFIED);
  *running.mutable_started_at() = at("2026-12-16T15:04:05.000001Z");

  struct Case {
    const char* name;
    v1::Upgrade upgrade;
    Json want;
  } cases[] = {
      {"failed",
       failed,
       {{"id", "0123456789abcdef"},
        {"kind", "UPGRADE_KIND_UPGRADE"},
        {"fromVersion", "1.3.9"},
        {"toVersion", "1.4.0"},
        {"state", "UPGRADE_STATE_FAILED"},
        {"step", "UPGRADE_STEP_PREFLIGHT"},
        {"error", "preflight <exit 1> & \"more\" — ünïcode"},
        {"startedAt", "2026-12-16T15:04:05Z"},
        {"finishedAt", "2026-12-16T15:06:07.250Z"},
        {"requestedBy", "admin@acme.test"}}},
      {"restored without a from version",
       restored,
       {{"id", "0123456789abcdef"},
        {"kind", "UPGRADE_KIND_UPGRADE"},
        {"toVersion", "1.4.0"},
        {"state", "UPGRADE_STATE_FAILED"},
        {"step", "UPGRADE_STEP_PREFLIGHT"},
        {"restored", true},
        {"error", "preflight <exit 1> & \"more\" — ünïcode"},
        {"startedAt", "2026-12-16T15:04:05Z"},
        {"finishedAt", "2026-12-16T15:06:07.250Z"},
        {"requestedBy", "admin@acme.test"}}},
      {"running, no step yet",
       running,
       {{"id", "0123456789abcdef"},
        {"kind", "UPGRADE_KIND_UPGRADE"},
        {"fromVersion", "1.3.9"},
        {"toVersion", "1.4.0"},
        {"state", "UPGRADE_STATE_RUNNING"},
        {"startedAt", "2026-12-16T15:04:05.000001Z"},
        {"requestedBy", "admin@acme.test"}}},
  };
  // Fractions of a second come out with 3, 6 or 9 digits, as few as hold the value: none for a
  // whole second, ".250" for a quarter and ".000001" for one microsecond.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonOf(c.upgrade), c.want);
  }
}

TEST(Schema, RoundTripsInBinaryAndJSON) {
  v1::GetStatusResponse status;
  status.set_current_version("1.3.9");
  auto* r = status.add_releases();
  r->set_version("1.4.0");
  // Markdown, HTML, quotes, newlines and the line separator U+2028 are all characters that a JSON
  // writer may escape; they must come back unchanged.
  r->set_notes("# 1.4.0\n\n<b>Bold</b> & \"quoted\" \u2028 ✓\n");
  status.add_releases()->set_version("1.3.9");
  status.set_rollback_version("1.3.8");
  status.set_snapshots(true);
  *status.mutable_rollback_snapshot_at() = at("2026-12-16T15:04:05.123456789Z");
  v1::StartUpgradeResponse started;
  *started.mutable_upgrade() = failedUpgrade();

  struct Case {
    const char* name;
    // The cases refer to the two messages above instead of copying them, as the base class cannot
    // be copied by value; both outlive the loop.
    const pb::Message& message;
  } cases[] = {{"status", status}, {"started", started}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json want = jsonOf(c.message);
    ASSERT_TRUE(want.is_object());

    // New() makes an empty message of the same concrete type behind the base reference, and the
    // caller owns it.
    std::unique_ptr<pb::Message> fromBinary(c.message.New());
    ASSERT_TRUE(fromBinary->ParseFromString(c.message.SerializeAsString()));
    EXPECT_EQ(jsonOf(*fromBinary), want);

    std::unique_ptr<pb::Message> fromJSON(c.message.New());
    auto read = FromJSON(ToJSON(c.message).value(), *fromJSON, UnknownMembers::Refuse);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(jsonOf(*fromJSON), want);
    // Comparing bytes is sound because the schema has no map fields, whose order in the output
    // could vary.
    EXPECT_EQ(fromJSON->SerializeAsString(), c.message.SerializeAsString());
  }
  // Compared as text, since a loss of nanoseconds in ToJSON itself would be the same on both sides
  // of the checks above.
  EXPECT_EQ(jsonOf(status)["rollbackSnapshotAt"], "2026-12-16T15:04:05.123456789Z");
}

// Each text is read under both rules. The two differ only for an unknown member and an unknown
// enum name; a wrong type, broken JSON and a top-level array are refused by both.
TEST(Schema, ReadsJSON) {
  struct Case {
    const char* name;
    const char* json;
    bool strict, lenient;  // whether each rule accepts it
    const char* wantFrom;
    // Checked only when the text is accepted, so the refused rows leave it at zero. Under the
    // lenient rule, the unknown name UPGRADE_STATE_PAUSED leaves the state at UNSPECIFIED.
    v1::UpgradeState wantState;
  } cases[] = {
      {"JSON names", R"({"fromVersion":"1.3.9","state":"UPGRADE_STATE_FAILED"})", true, true,
       "1.3.9", v1::UPGRADE_STATE_FAILED},
      {"field names", R"({"from_version":"1.3.9","state":"UPGRADE_STATE_FAILED"})", true, true,
       "1.3.9", v1::UPGRADE_STATE_FAILED},
      {"enum by number", R"({"fromVersion":"1.3.9","state":4})", true, true, "1.3.9",
       v1::UPGRADE_STATE_ROLLBACK_FAILED},
      {"unknown member", R"({"fromVersion":"1.3.9","state":2,"newField":{"a":[1]}})", false, true,
       "1.3.9", v1::UPGRADE_STATE_SUCCEEDED},
      {"unknown enum name", R"({"fromVersion":"1.3.9","state":"UPGRADE_STATE_PAUSED"})", false,
       true, "1.3.9", v1::UPGRADE_STATE_UNSPECIFIED},
      {"wrong type", R"({"fromVersion":7})", false, false, "", {}},
      {"not JSON", R"({"fromVersion":)", false, false, "", {}},
      {"an array", R"([])", false, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto unknown : {UnknownMembers::Refuse, UnknownMembers::Ignore}) {
      bool want = unknown == UnknownMembers::Refuse ? c.strict : c.lenient;
      v1::Upgrade u;
      // No case mentions the id, so it must be gone after either outcome: a successful read
      // replaces the message instead of merging into it, and a failed one empties it.
      u.set_id("stale");
      auto r = FromJSON(c.json, u, unknown);
      ASSERT_EQ(static_cast<bool>(r), want) << (r ? "" : r.error().message());
      EXPECT_EQ(u.id(), "");
      if (r) {
        EXPECT_EQ(u.from_version(), c.wantFrom);
        EXPECT_EQ(u.state(), c.wantState);
      } else {
        // Only the prefix is fixed; the reason after it is libprotobuf's own wording.
        EXPECT_TRUE(r.error().message().starts_with("reading zarnu.updater.v1.Upgrade from JSON: "))
            << r.error().message();
        EXPECT_EQ(u.SerializeAsString(), "");
      }
    }
  }
}

TEST(Schema, EnumTextNamesEveryValue) {
  // The generated name function has no text for 42, which is the gap that EnumText fills.
  // Generated proto3 enums have int as their underlying type, so casting 42 or -3 to one is well
  // defined.
  EXPECT_EQ(v1::UpgradeStep_Name(static_cast<v1::UpgradeStep>(42)), "");
  struct Case {
    std::string got, want;
  } cases[] = {
      {EnumText(v1::UPGRADE_KIND_ROLLBACK), "UPGRADE_KIND_ROLLBACK"},
      {EnumText(v1::UPGRADE_KIND_UNSPECIFIED), "UPGRADE_KIND_UNSPECIFIED"},
      {EnumText(v1::UPGRADE_STATE_ROLLBACK_FAILED), "UPGRADE_STATE_ROLLBACK_FAILED"},
      {EnumText(v1::UPGRADE_STEP_SNAPSHOT), "UPGRADE_STEP_SNAPSHOT"},
      {EnumText(static_cast<v1::UpgradeStep>(42)), "42"},
      {EnumText(static_cast<v1::UpgradeKind>(-3)), "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Changes a nested timestamp and a text in the copy, two levels down, and expects the original to
// keep its own.
TEST(Schema, CopiesAreDeep) {
  v1::GetUpgradeResponse original;
  *original.mutable_upgrade() = failedUpgrade();
  v1::GetUpgradeResponse copy = original;
  copy.mutable_upgrade()->mutable_started_at()->set_seconds(1);
  copy.mutable_upgrade()->set_error("changed");
  EXPECT_EQ(original.upgrade().started_at().seconds(), at("2026-12-16T15:04:05Z").seconds());
  EXPECT_EQ(original.upgrade().error(), failedUpgrade().error());
}

// The descriptors are set up on first use: each way into them, taken first in a process of its
// own, finds them in place (a missing file would end the process in libprotobuf's checks).
TEST(Schema, EveryFirstUseFindsTheDescriptors) {
  // The threadsafe style starts the test program anew for each case, so the child begins with
  // descriptors that nothing has used. A plain fork would inherit whatever earlier tests had
  // already set up. The child runs this test from its start up to its own case, so nothing outside
  // the use functions may touch a descriptor.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds the message only when a case calls it, which keeps that work inside the child process.
  // The cases capture it by reference, so it must outlive the loop.
  auto upgrade = [] {
    v1::Upgrade u;
    u.set_id("0123456789abcdef");
    u.set_step(v1::UPGRADE_STEP_READY);
    return u;
  };
  struct Case {
    const char* name;
    std::function<bool()> use;
  } cases[] = {
      {"descriptor", [] { return v1::Upgrade::descriptor()->field_count() == 11; }},
      {"enum descriptor",
       [] { return v1::UpgradeStep_descriptor()->FindValueByName("UPGRADE_STEP_READY"); }},
      {"enum text", [] { return EnumText(v1::UPGRADE_STEP_READY) == "UPGRADE_STEP_READY"; }},
      {"debug string",
       [&] {
         return upgrade().ShortDebugString() ==
                R"(id: "0123456789abcdef" step: UPGRADE_STEP_READY)";
       }},
      {"reflection",
       [&] {
         v1::Upgrade u = upgrade();
         return u.GetReflection()->GetString(u, u.GetDescriptor()->FindFieldByName("id")) ==
                "0123456789abcdef";
       }},
      {"text format",
       [] {
         v1::Upgrade u;
         return pb::TextFormat::ParseFromString("kind: UPGRADE_KIND_ROLLBACK", &u) &&
                u.kind() == v1::UPGRADE_KIND_ROLLBACK;
       }},
      {"JSON out",
       [&] {
         auto j = ToJSON(upgrade());
         // The text itself is compared here, which also fixes the compact form without spaces.
         return j && *j == R"({"id":"0123456789abcdef","step":"UPGRADE_STEP_READY"})";
       }},
      {"JSON in",
       [] {
         v1::Upgrade u;
         return FromJSON(R"({"finishedAt":"2026-12-16T15:04:05Z"})", u, UnknownMembers::Refuse) &&
                u.finished_at().seconds() > 0;
       }},
      {"Any",
       [&] {
         pb::Any any;
         v1::Upgrade out;
         // PackFrom forms the type URL from the message's full name, and UnpackTo checks that name
         // against the target's type before it parses.
         return any.PackFrom(upgrade()) &&
                any.type_url() == "type.googleapis.com/zarnu.updater.v1.Upgrade" &&
                any.UnpackTo(&out) && out.id() == "0123456789abcdef";
       }},
      {"generated pool",
       [] {
         return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
                    "zarnu.updater.v1.GetStatusResponse") != nullptr;
       }},
      {"message factory",
       [] {
         const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
             "google.protobuf.Timestamp");
         // The pointers must be equal: the generated factory hands out the compiled class's own
         // default instance, not a message built dynamically from the descriptor.
         return d != nullptr && pb::MessageFactory::generated_factory()->GetPrototype(d) ==
                                    &pb::Timestamp::default_instance();
       }},
      {"a pool of its own",
       [] {
         // Building a file interprets its options with descriptor.proto's generated classes.
         auto data = base::ReadFile(ZARNU_UPDATER_DESCRIPTOR_SET);
         pb::FileDescriptorSet set;
         if (!data || !set.ParseFromString(*data)) return false;
         pb::DescriptorPool pool;
         for (const auto& file : set.file()) {
           if (pool.BuildFile(file) == nullptr) return false;
         }
         const auto* m = pool.FindMethodByName("zarnu.updater.v1.UpdaterService.GetStatus");
         // The level is read through the generated MethodOptions class, so it is right only if the
         // options were interpreted while the file was built.
         return m != nullptr &&
                m->options().idempotency_level() == pb::MethodOptions::NO_SIDE_EFFECTS;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result of the use becomes the child's exit code. A wrong answer exits with 1 and a
    // failed check inside libprotobuf ends the process by a signal; both fail the case, and the
    // loop goes on to the next one.
    EXPECT_EXIT(std::exit(c.use() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  }
}

// Runs f with standard error sent to a file and returns what was written there.
template <class F>
std::string stderrOf(F f) {
  // The switch is made on descriptor 2 itself, so writes that bypass stdio are caught as well.
  testutil::TempDir dir;
  std::fflush(stderr);
  // Keeps the real standard error open under another number, so that it can be put back after f.
  int saved = ::dup(2);
  FILE* file = std::fopen((dir / "stderr").c_str(), "w");
  ::dup2(::fileno(file), 2);
  f();
  // Flushed before descriptor 2 is switched back, or text still buffered would miss the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(file);
  return testutil::ReadTestFile(dir / "stderr");
}

TEST(Schema, LibprotobufLogsStayOffStandardError) {
  // A text-format parse error is one that libprotobuf logs itself.
  static std::vector<std::string> logged;
  // SetLogHandler returns the handler it replaces, and null when logging was switched off. It
  // takes a plain function pointer, so the lambda cannot capture, and logged has to be static.
  auto* before = pb::SetLogHandler(
      [](pb::LogLevel, const char*, int, const std::string& m) { logged.push_back(m); });
  v1::Upgrade u;
  EXPECT_FALSE(pb::TextFormat::ParseFromString("no such field: 1", &u));
  // Put back before the assertion, since a failed ASSERT leaves the test at once and would leave
  // the collecting handler installed.
  pb::SetLogHandler(before);
  // Shows that this parse error really is logged; without that, the silence checked below would
  // prove nothing.
  ASSERT_FALSE(logged.empty());
  // The package silenced them before main: the handler it left is the one that drops them.
  EXPECT_EQ(before, nullptr);

  std::string written =
      stderrOf([&] { EXPECT_FALSE(pb::TextFormat::ParseFromString("no such field: 1", &u)); });
  EXPECT_EQ(written, "");
  // Called a second time to show that repeating it changes nothing.
  QuietProtobufLogs();
  written = stderrOf([&] { EXPECT_FALSE(pb::TextFormat::ParseFromString("bad: 1", &u)); });
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace zarnu::updaterv1
