/*
 * Runs the D-Bus connection against a live bus: calls and error replies, refusal of malformed
 * calls, queued signals, time limits and loss of the bus, then checks how values are written as
 * text. The connection tests get a bus from the fixture or skip, point DBUS_SYSTEM_BUS_ADDRESS at
 * it, and only then connect. That order matters because the address is read from the environment
 * when a connection is made. The value test needs no bus.
 */
#include "internal/dbus/dbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/dbus_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::dbus {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ScopedEnv;

// The starting point that the tests copy and alter. NameHasOwner takes one string, so Args has to
// be filled before the bus accepts the call.
const MethodCall kBusCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner"};

// Records a failure and returns null, since ASSERT macros work only in functions returning void.
// Callers check the pointer before they use it.
std::unique_ptr<Connection> connect() {
  auto c = Connection::System();
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST(Connection, CallsReadPropertiesAndReportsErrorReplies) {
  ZARNU_DBUS_OR_SKIP(bus);
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  auto c = connect();
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  // The bus gives each client a unique name that begins with a colon, such as ":1.5"; well-known
  // names cannot begin so.
  EXPECT_THAT(c->UniqueName(), ::testing::StartsWith(":"));

  MethodCall has = kBusCall;
  // The bus owns its own name, so the answer is true whichever other clients are connected.
  has.Args = {Value::String("org.freedesktop.DBus")};
  auto r = c->Call(ctx, has);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Boolean(), true);

  MethodCall owner = kBusCall;
  owner.Member = "GetNameOwner";
  // A unique name is its own owner, so the reply has to equal the argument.
  owner.Args = {Value::String(c->UniqueName())};
  r = c->Call(ctx, owner);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  // Text() gives null for a value that is not text, so this has to hold before the dereference.
  ASSERT_NE((*r)[0].Text(), nullptr);
  EXPECT_EQ(*(*r)[0].Text(), c->UniqueName());

  auto features = c->GetProperty(ctx, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "Interfaces");
  ASSERT_TRUE(features) << features.error().message();
  // The signature is that of the property itself, "as" and not "v": GetProperty has taken the
  // value out of the variant that a property read replies with.
  EXPECT_EQ(features->Signature(), "as");

  // The bus's own error reply, name and message.
  MethodCall missing = kBusCall;
  missing.Member = "NoSuchMethod";
  r = c->Call(ctx, missing);
  ASSERT_FALSE(r);
  const auto* detail = r.error().Find<CallError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Name, "org.freedesktop.DBus.Error.UnknownMethod");
  // The bus's text is passed on unchanged, without the "calling ..." prefix that local refusals
  // and time-outs carry.
  EXPECT_EQ(r.error().message(), detail->Message);
  EXPECT_THAT(detail->Message, HasSubstr("NoSuchMethod"));

  // The wrong signature: the bus refuses it, and the connection still works afterwards.
  has.Args = {Value::UInt32(7)};
  // A uint32 is a well-formed value, so the checks made before sending let it through. The bus
  // itself refuses it, as it expects the signature "s" and gets "u".
  r = c->Call(ctx, has);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Find<CallError>(), nullptr);
  EXPECT_EQ(r.error().Find<CallError>()->Name, "org.freedesktop.DBus.Error.InvalidArgs");
  // A name without an owner is a normal answer: the call succeeds and carries false.
  has.Args = {Value::String("org.example.Nobody")};
  r = c->Call(ctx, has);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].Boolean(), false);
}

TEST(Connection, RefusesWhatDBusCannotCarryBeforeSending) {
  ZARNU_DBUS_OR_SKIP(bus);
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  auto c = connect();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    MethodCall call;
    const char* want;
  };
  auto with = [](std::vector<Value> args) {
    MethodCall m = kBusCall;
    m.Args = std::move(args);
    return m;
  };
  MethodCall badDest = kBusCall;
  badDest.Destination = "no name";
  MethodCall badPath = kBusCall;
  badPath.Path = "relative/path";
  // Each entry breaks one D-Bus rule: a blank in a bus name, a path without its leading slash, the
  // byte 0xff, which UTF-8 never contains, an empty element between two slashes, and a uint32 in
  // an array declared to hold strings. Comparing whole messages pins both the prefix that names
  // the call and the quoted value.
  const Case cases[] = {
      {"destination", badDest,
       R"(calling org.freedesktop.DBus.NameHasOwner: "no name" is not a valid D-Bus name)"},
      {"path", badPath,
       "calling org.freedesktop.DBus.NameHasOwner: \"relative/path\" is not a valid D-Bus "
       "object path"},
      {"utf-8", with({Value::String("\xff")}),
       "calling org.freedesktop.DBus.NameHasOwner: \"\xff\" is not a valid D-Bus string"},
      {"object path value", with({Value::ObjectPath("/a//b")}),
       "calling org.freedesktop.DBus.NameHasOwner: \"/a//b\" is not a valid D-Bus object path"},
      {"mixed array", with({Value::Array("s", {Value::UInt32(1)})}),
       "calling org.freedesktop.DBus.NameHasOwner: an item of type \"u\" in an array of \"s\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c->Call(Context::Background(), tc.call);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // The fields are sender, path, interface and member. The empty ones draw no complaint; only the
  // interface is named in the error.
  auto m = c->AddMatch(Context::Background(), {"", "", "bad interface", ""});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            R"(adding a signal match: "bad interface" is not a valid D-Bus interface)");
}

TEST(Connection, KeepsMatchedSignalsThatArriveBeforeTheReply) {
  ZARNU_DBUS_OR_SKIP(bus);
  testutil::TempDir run;
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, {run / "zarnu-updater"});
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  // JobRemoved now reaches the connection while Call is still waiting for the reply, so it has to
  // be queued rather than dropped.
  systemd->SetSignalBeforeReply(true);
  auto c = connect();
  ASSERT_TRUE(c);
  auto ctx = Context::Background();
  const std::string root = "/org/freedesktop/systemd1";
  const std::string manager = "org.freedesktop.systemd1.Manager";
  // The match has to be in place before RestartUnit: the signal comes ahead of the reply, so a
  // match added after that call would be too late.
  ASSERT_TRUE(c->AddMatch(ctx, {"org.freedesktop.systemd1", root, manager, "JobRemoved"}));
  ASSERT_TRUE(c->Call(ctx, {"org.freedesktop.systemd1", root, manager, "Subscribe", {}}));
  auto job = c->Call(ctx, {"org.freedesktop.systemd1",
                           root,
                           manager,
                           "RestartUnit",
                           {Value::String("a.service"), Value::String("replace")}});
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_EQ(job->size(), 1u);
  // "o" is an object path, here that of the new job; the signal is compared with it below.
  EXPECT_EQ((*job)[0].Signature(), "o");

  // JobNew was sent as well, but only JobRemoved was asked for.
  auto [waitCtx, cancel] = ctx.WithTimeout(std::chrono::seconds(10));
  auto s = c->NextSignal(waitCtx);
  cancel();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Member, "JobRemoved");
  EXPECT_EQ(s->Interface, manager);
  EXPECT_EQ(s->Path, root);
  // JobRemoved carries the job's number, its path, the unit and the result. The path ties the
  // signal to the job that this call started.
  ASSERT_EQ(s->Args.size(), 4u);
  EXPECT_EQ(s->Args[1], (*job)[0]);
  EXPECT_EQ(s->Args[2], Value::String("a.service"));
  EXPECT_EQ(s->Args[3], Value::String("done"));
  EXPECT_EQ(Value::Struct(s->Args).String(),
            "(101, \"/org/freedesktop/systemd1/job/101\", \"a.service\", \"done\")");
}

TEST(Connection, TimesOutCallsAndEndsWaits) {
  ZARNU_DBUS_OR_SKIP(bus);
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  auto c = connect();
  auto silent = connect();  // never reads, so never answers
  ASSERT_TRUE(c && silent);
  auto ctx = Context::Background();

  // The bus can deliver this call, since the silent client is connected and owns its name. No
  // error reply comes back, so only the 200 ms limit ends the wait.
  auto r = c->Call(ctx, {silent->UniqueName(), "/x", "org.example.Peer", "Ping", {}},
                   std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoReply));
  EXPECT_EQ(r.error().message(), "calling org.example.Peer.Ping: no reply within 200ms");

  ASSERT_TRUE(
      c->AddMatch(ctx, {"org.freedesktop.DBus", "", "org.freedesktop.DBus", "NameOwnerChanged"}));
  // A signal from a client that comes later is queued.
  auto later = connect();
  ASSERT_TRUE(later);
  auto [waitCtx, cancel] = ctx.WithTimeout(std::chrono::seconds(10));
  auto s = c->NextSignal(waitCtx);
  cancel();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Member, "NameOwnerChanged");
  // The arguments are the name, its old owner and its new owner. The bus sends this signal when a
  // client connects and gets its unique name, so the first one is the name of the client made
  // after the match.
  EXPECT_EQ(s->Args[0], Value::String(later->UniqueName()));

  // The one expected signal has been taken from the queue, so this wait can end only through its
  // deadline.
  auto [shortCtx, cancelShort] = ctx.WithTimeout(std::chrono::milliseconds(100));
  s = c->NextSignal(shortCtx);
  cancelShort();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrDeadlineExceeded)) << s.error().message();

  bus->Stop();
  // This context has no deadline, so a connection that missed the loss of the bus would hang here.
  s = c->NextSignal(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDisconnected)) << s.error().message();
  r = c->Call(ctx, kBusCall);
  ASSERT_FALSE(r);
}

TEST(Connection, ReadsTheAddressAtEveryConnectionAndNamesAMissingSocket) {
  ZARNU_DBUS_OR_SKIP(bus);
  testutil::TempDir dir;
  {
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
    // This success shows that the failure below comes from the changed variable, and that no
    // address is kept from the first connection.
    ASSERT_TRUE(connect());
  }
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "missing").string());
  auto c = Connection::System();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Failed to connect to socket " + (dir / "missing").string() +
                                     ": No such file or directory");
}

TEST(Value, WritesItsText) {
  // The item type is given apart from the items, which lets an empty array keep its signature, as
  // the "as" of an empty string list shows below.
  auto changes = Value::Array(
      "(sss)",
      {Value::Struct({Value::String("symlink"), Value::String("/a"), Value::String("/b")})});
  EXPECT_EQ(changes.Signature(), "a(sss)");
  EXPECT_EQ(changes.String(), R"([("symlink", "/a", "/b")])");
  // Angle brackets mark a variant, and a quote inside a string is written with a backslash.
  EXPECT_EQ(Value::Variant(Value::Strings({"x", "y\""})).String(), R"(<["x", "y\""]>)");
  // The content of a variant is reached as its item 0.
  EXPECT_EQ(Value::Variant(Value::Int32(-3)).Items()[0].Integer(), -3);
  EXPECT_THAT(Value::Strings({}).Items(), IsEmpty());
  EXPECT_EQ(Value::Strings({}).Signature(), "as");
  EXPECT_EQ(Value::UInt64(5).Text(), nullptr);
  EXPECT_THAT(Value::Strings({"a"}).Items(), Contains(Value::String("a")));
}

}  // namespace
}  // namespace zarnu::dbus
