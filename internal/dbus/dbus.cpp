/*
 * Converts typed values to libdbus messages and back, and drives one private bus connection by
 * polling it. A method call is checked, encoded, sent as a pending call and then waited for;
 * property reads and match requests go through the same path. One wait loop serves both replies
 * and signals, and while it dispatches, a filter copies matching signals into a queue. The match
 * list and that queue are the state these operations share, so a match has to be added before its
 * signals can be collected.
 */
#include "internal/dbus/dbus.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <utility>

#include "internal/base/text.h"

// libdbus-1.a refers to these two socket-activation functions of libsystemd, which has no static
// archive. A client never receives sockets from its service manager, so no sockets is the truth.
extern "C" int sd_listen_fds(int) { return 0; }
extern "C" int sd_is_socket(int, int, int, int) { return 0; }

namespace zarnu::dbus {

const Error ErrNoReply("no reply");
const Error ErrDisconnected("the bus closed the connection");

// ---- values

Value Value::Bool(bool b) { return Value("b", b); }
// Signed numbers share the int64_t storage and unsigned ones the uint64_t storage. Only the
// signature letter remembers the wire width, and append narrows the number again by it.
Value Value::Int32(int32_t i) { return Value("i", int64_t{i}); }
Value Value::UInt32(uint32_t u) { return Value("u", uint64_t{u}); }
Value Value::Int64(int64_t i) { return Value("x", i); }
Value Value::UInt64(uint64_t u) { return Value("t", u); }
Value Value::Double(double d) { return Value("d", d); }
Value Value::String(std::string s) { return Value("s", std::move(s)); }
Value Value::ObjectPath(std::string path) { return Value("o", std::move(path)); }
// The element type is given separately because an empty list has no item to take it from:
// Array("s", {}) still becomes "as". Whether the items really have that type is checked in append,
// not here.
Value Value::Array(std::string elementSignature, std::vector<Value> items) {
  return Value("a" + elementSignature, std::move(items));
}
Value Value::Strings(const std::vector<std::string>& items) {
  std::vector<Value> v;
  v.reserve(items.size());
  for (const auto& s : items) v.push_back(String(s));
  return Array("s", std::move(v));
}
// The signature is put together from the items, so a string and a UInt32 give "(su)".
Value Value::Struct(std::vector<Value> items) {
  std::string sig = "(";
  for (const auto& i : items) sig += i.Signature();
  sig += ")";
  return Value(std::move(sig), std::move(items));
}
// The outer signature is "v" whatever is inside; the inner value keeps its own type.
Value Value::Variant(Value inner) { return Value("v", std::vector<Value>{std::move(inner)}); }

// The pointer leads into this value and is good only while the value lives unchanged.
const std::string* Value::Text() const {
  if (signature_ != "s" && signature_ != "o" && signature_ != "g") return nullptr;
  return &std::get<std::string>(data_);
}

std::optional<bool> Value::Boolean() const {
  if (signature_ != "b") return std::nullopt;
  return std::get<bool>(data_);
}

// Goes by the storage rather than the signature, so bytes and 16-bit numbers from a received
// message count too. An unsigned number above INT64_MAX, such as 2^63, gives nullopt instead of a
// negative result.
std::optional<int64_t> Value::Integer() const {
  if (const auto* i = std::get_if<int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&data_)) {
    if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// The static empty vector gives the returned reference something lasting to refer to when the
// value is no container.
const std::vector<Value>& Value::Items() const {
  static const std::vector<Value> none;
  const auto* items = std::get_if<std::vector<Value>>(&data_);
  return items ? *items : none;
}

namespace {

// Escapes quotes and backslashes alone; other characters, line breaks included, pass through as
// they are.
std::string quotedText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string joined(const std::vector<Value>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].String();
  }
  return out;
}

}  // namespace

std::string Value::String() const {
  if (const auto* t = Text()) return quotedText(*t);
  if (auto b = Boolean()) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&data_)) return fmt::format("{}", *d);
  if (const auto* u = std::get_if<uint64_t>(&data_)) return std::to_string(*u);
  if (const auto* i = std::get_if<int64_t>(&data_)) return std::to_string(*i);
  const auto& items = Items();
  // What is left here is a container, told apart by its first signature character. The test for an
  // empty signature keeps the index within the text.
  switch (signature_.empty() ? '\0' : signature_[0]) {
    case 'a':
      return "[" + joined(items) + "]";
    case 'v':
      return "<" + joined(items) + ">";
    // A dictionary arrives as an array whose items are entries of two values, so one with a single
    // entry prints like ["a": 1].
    case '{':
      return items.size() == 2 ? items[0].String() + ": " + items[1].String() : "{}";
    default:
      return "(" + joined(items) + ")";
  }
}

// Turns values into message arguments and back. Every text is checked before it reaches libdbus,
// which aborts the process on an invalid argument.
struct ValueCodec {
  // Writes one value at the iterator and calls itself for the items of a container. After a
  // failure the message is left partly built, so the caller has to drop it.
  static Result<void> append(DBusMessageIter* it, const Value& v) {
    const std::string& sig = v.signature_;
    DBusError err;
    dbus_error_init(&err);
    // Asks for exactly one complete type. An empty signature or two types in a row are refused
    // here, so the first character read below is a real type code.
    if (!dbus_signature_validate_single(sig.c_str(), &err)) {
      std::string msg = fmt::format("invalid D-Bus signature {}: {}", quotedText(sig), err.message);
      dbus_error_free(&err);
      return Error(msg);
    }
    int type = sig[0];
    bool ok = true;
    switch (type) {
      case DBUS_TYPE_BOOLEAN: {
        // dbus_bool_t is wider than a C++ bool, and libdbus reads its full width from the address
        // it is given.
        dbus_bool_t b = std::get<bool>(v.data_) ? TRUE : FALSE;
        ok = dbus_message_iter_append_basic(it, type, &b);
        break;
      }
      case DBUS_TYPE_INT32: {
        // libdbus reads as many bytes as the type code says, so the widened number first goes into
        // a variable of the wire width. Nothing is lost, since values with this signature are made
        // from 32-bit numbers.
        auto i = static_cast<dbus_int32_t>(std::get<int64_t>(v.data_));
        ok = dbus_message_iter_append_basic(it, type, &i);
        break;
      }
      case DBUS_TYPE_UINT32: {
        auto u = static_cast<dbus_uint32_t>(std::get<uint64_t>(v.data_));
        ok = dbus_message_iter_append_basic(it, type, &u);
        break;
      }
      case DBUS_TYPE_INT64: {
        auto i = static_cast<dbus_int64_t>(std::get<int64_t>(v.data_));
        ok = dbus_message_iter_append_basic(it, type, &i);
        break;
      }
      case DBUS_TYPE_UINT64: {
        auto u = static_cast<dbus_uint64_t>(std::get<uint64_t>(v.data_));
        ok = dbus_message_iter_append_basic(it, type, &u);
        break;
      }
      case DBUS_TYPE_DOUBLE: {
        double d = std::get<double>(v.data_);
        ok = dbus_message_iter_append_basic(it, type, &d);
        break;
      }
      case DBUS_TYPE_STRING:
      case DBUS_TYPE_OBJECT_PATH:
      case DBUS_TYPE_SIGNATURE: {
        const std::string& s = std::get<std::string>(v.data_);
        // The search for a zero byte has to be there as well, because the validators and libdbus
        // stop at the first one: "a\0b" would pass as "a" and be sent cut short.
        bool valid =
            s.find('\0') == std::string::npos &&
            (type == DBUS_TYPE_STRING        ? dbus_validate_utf8(s.c_str(), nullptr)
             : type == DBUS_TYPE_OBJECT_PATH ? dbus_validate_path(s.c_str(), nullptr)
                                             : dbus_signature_validate(s.c_str(), nullptr));
        if (!valid) {
          return Errorf("{} is not a valid D-Bus {}", quotedText(s),
                        type == DBUS_TYPE_STRING        ? "string"
                        : type == DBUS_TYPE_OBJECT_PATH ? "object path"
                                                        : "signature");
        }
        // For text types libdbus wants the address of the pointer, not the pointer to the
        // characters.
        const char* p = s.c_str();
        ok = dbus_message_iter_append_basic(it, type, &p);
        break;
      }
      case DBUS_TYPE_ARRAY:
      case DBUS_TYPE_STRUCT:
      case DBUS_TYPE_VARIANT: {
        const auto& items = v.Items();
        std::string inner;
        if (type == DBUS_TYPE_ARRAY) {
          // Dropping the leading "a" leaves the element type, so "as" gives "s". Each item is
          // compared with it before the container is opened, which means a mixed array fails with
          // nothing to undo at this level.
          inner = sig.substr(1);
          for (const auto& i : items) {
            if (i.signature_ != inner) {
              return Errorf("an item of type {} in an array of {}", quotedText(i.signature_),
                            quotedText(inner));
            }
          }
        } else if (type == DBUS_TYPE_VARIANT) {
          // The signature "v" says nothing about the content, so the type announced to libdbus
          // comes from the single item.
          if (items.size() != 1) return Error("a variant holds exactly one value");
          inner = items[0].signature_;
        }
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(it, type, inner.empty() ? nullptr : inner.c_str(),
                                              &sub)) {
          return Error("out of memory");
        }
        for (const auto& i : items) {
          // When an item fails, its container is abandoned before returning. Each enclosing level
          // does the same as the error travels outwards, so no container stays open.
          if (auto r = append(&sub, i); !r) {
            dbus_message_iter_abandon_container(it, &sub);
            return r;
          }
        }
        ok = dbus_message_iter_close_container(it, &sub);
        break;
      }
      default:
        // Some types can be received but not sent. A byte that read returned keeps its signature
        // "y" and ends up here when it is passed back as an argument.
        return Errorf("values of D-Bus type {} are not sent", quotedText(sig));
    }
    if (!ok) return Error("out of memory");
    return Ok();
  }

  // Reads the value under the iterator without moving past it; the caller advances. Containers are
  // read recursively, and an empty array still keeps its element type through the signature.
  static Value read(DBusMessageIter* it) {
    int type = dbus_message_iter_get_arg_type(it);
    // libdbus allocates this text for the caller, so it is copied and then released with
    // dbus_free.
    char* s = dbus_message_iter_get_signature(it);
    std::string sig = s != nullptr ? s : "";
    dbus_free(s);
    if (dbus_type_is_container(type)) {
      std::vector<Value> items;
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        items.push_back(read(&sub));
        dbus_message_iter_next(&sub);
      }
      return Value(std::move(sig), std::move(items));
    }
    // The union has room for every basic type, and libdbus fills the member that belongs to the
    // current one. The switch must therefore read the member matching the type.
    DBusBasicValue b{};
    dbus_message_iter_get_basic(it, &b);
    switch (type) {
      case DBUS_TYPE_BOOLEAN:
        return Value(std::move(sig), b.bool_val != 0);
      case DBUS_TYPE_BYTE:
        return Value(std::move(sig), uint64_t{b.byt});
      case DBUS_TYPE_INT16:
        return Value(std::move(sig), int64_t{b.i16});
      case DBUS_TYPE_UINT16:
        return Value(std::move(sig), uint64_t{b.u16});
      case DBUS_TYPE_INT32:
        return Value(std::move(sig), int64_t{b.i32});
      case DBUS_TYPE_UINT32:
        return Value(std::move(sig), uint64_t{b.u32});
      case DBUS_TYPE_INT64:
        return Value(std::move(sig), int64_t{b.i64});
      case DBUS_TYPE_UINT64:
        return Value(std::move(sig), uint64_t{b.u64});
      case DBUS_TYPE_DOUBLE:
        return Value(std::move(sig), b.dbl);
      case DBUS_TYPE_UNIX_FD:
        // A descriptor passed to us is ours to close; only its number is kept.
        if (b.fd >= 0) ::close(b.fd);
        return Value(std::move(sig), int64_t{b.fd});
      default:
        // The characters belong to the message and go away with it, so they are copied.
        return Value(std::move(sig), std::string(b.str != nullptr ? b.str : ""));
    }
  }
};

// ---- the connection

namespace {

// The longest single blocking read. It bounds how long a cancelled context can go unnoticed while
// the bus is silent.
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr const char* kSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

std::string errorText(const DBusError& err) {
  if (err.message != nullptr && *err.message != '\0') return err.message;
  return err.name != nullptr ? err.name : "unknown D-Bus error";
}

// An empty field accepts every message; a set field also rejects a message that lacks that header.
bool matchesSignal(const Match& m, DBusMessage* msg) {
  auto same = [](const std::string& want, const char* got) {
    return want.empty() || (got != nullptr && want == got);
  };
  // A well-known sender is resolved and checked by the bus; a unique one can be checked here.
  std::string sender = !m.Sender.empty() && m.Sender[0] == ':' ? m.Sender : "";
  return same(m.Path, dbus_message_get_path(msg)) &&
         same(m.Interface, dbus_message_get_interface(msg)) &&
         same(m.Member, dbus_message_get_member(msg)) && same(sender, dbus_message_get_sender(msg));
}

// Used for replies and signals alike. A message without arguments makes the initialisation return
// false and yields an empty list, not an error.
Result<std::vector<Value>> arguments(DBusMessage* msg) {
  std::vector<Value> args;
  DBusMessageIter it;
  if (dbus_message_iter_init(msg, &it)) {
    while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
      args.push_back(ValueCodec::read(&it));
      dbus_message_iter_next(&it);
    }
  }
  return args;
}

// Empty fields are left out: a match with only the member Changed gives
// type='signal',member='Changed'. The values go in without escaping, which works because AddMatch
// runs checkMatch first and no valid name or path contains a quote.
std::string ruleText(const Match& m) {
  std::string rule = "type='signal'";
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) rule += fmt::format(",{}='{}'", key, value);
  };
  add("sender", m.Sender);
  add("path", m.Path);
  add("interface", m.Interface);
  add("member", m.Member);
  return rule;
}

// Empty fields are skipped because they mean no restriction; those that are set must be valid
// before they become part of the rule text.
Result<void> checkMatch(const Match& m) {
  if (!m.Sender.empty() && !dbus_validate_bus_name(m.Sender.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus name", quotedText(m.Sender));
  }
  if (!m.Path.empty() && !dbus_validate_path(m.Path.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus object path", quotedText(m.Path));
  }
  if (!m.Interface.empty() && !dbus_validate_interface(m.Interface.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus interface", quotedText(m.Interface));
  }
  if (!m.Member.empty() && !dbus_validate_member(m.Member.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus member", quotedText(m.Member));
  }
  return Ok();
}

// D-Bus lets a call omit the interface, so an empty one passes. Destination, path and member are
// required, and an empty one fails its validator.
Result<void> checkCall(const MethodCall& c) {
  if (!dbus_validate_bus_name(c.Destination.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus name", quotedText(c.Destination));
  }
  if (!dbus_validate_path(c.Path.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus object path", quotedText(c.Path));
  }
  if (!c.Interface.empty() && !dbus_validate_interface(c.Interface.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus interface", quotedText(c.Interface));
  }
  if (!dbus_validate_member(c.Member.c_str(), nullptr)) {
    return Errorf("{} is not a valid D-Bus member", quotedText(c.Member));
  }
  return Ok();
}

}  // namespace

struct Connection::Impl {
  // Owned by this object, which closes and releases it.
  DBusConnection* conn = nullptr;
  bool filtered = false;  // the filter is installed
  // Read by the filter for each incoming signal and changed by AddMatch alone.
  std::vector<Match> matches;
  // The filter adds at the back and NextSignal takes from the front, which keeps the order of
  // arrival.
  std::deque<Signal> queue;

  ~Impl() {
    if (conn == nullptr) return;
    // The filter was registered with a raw pointer to this object, so it has to go before the
    // object does. libdbus finds it by the same pair of function and pointer.
    if (filtered) dbus_connection_remove_filter(conn, &Impl::filter, this);
    // A private connection must be closed explicitly before its last reference is dropped.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }

  // Sees every incoming message while the connection dispatches; keeps the matching signals.
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* msg, void* data) {
    auto* self = static_cast<Impl*>(data);
    // Replies are passed on so that libdbus can complete the pending calls. The local Disconnected
    // signal is produced by libdbus itself when the link ends; wait notices that from the
    // connection state.
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_SIGNAL ||
        dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The first fitting match ends the search, so a signal that fits several of them is queued
    // once.
    for (const auto& m : self->matches) {
      if (!matchesSignal(m, msg)) continue;
      auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
      Signal s{text(dbus_message_get_sender(msg)),
               text(dbus_message_get_path(msg)),
               text(dbus_message_get_interface(msg)),
               text(dbus_message_get_member(msg)),
               {}};
      if (auto args = arguments(msg)) s.Args = std::move(*args);
      self->queue.push_back(std::move(s));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Reads and dispatches incoming messages until done() holds, ctx is done, the deadline (if
  // any) passes or the connection closes. Returns true once done() holds, false at the deadline.
  Result<bool> wait(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> until,
                    const std::function<bool()>& done) {
    // The order of the checks matters. Messages already read are dispatched first, and done() is
    // asked before the connection, the context and the deadline, so a reply or signal that has
    // arrived still counts even if the bus has just closed or the time has just run out.
    for (;;) {
      // One dispatch handles one message at most, so the loop runs until nothing is left waiting.
      while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      if (done()) return true;
      if (!dbus_connection_get_is_connected(conn)) return ErrDisconnected;
      if (auto e = ctx.Err()) return *e;
      auto slice = std::chrono::milliseconds(kSlice);
      if (until) {
        // With 120 ms left the reads last at most 50, 50 and 20 ms if nothing arrives. The cast
        // drops fractions, so less than a whole millisecond left counts as the deadline having
        // passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        slice = std::min(slice, left);
      }
      // Sends what is waiting to go out and reads what comes in, blocking for one slice at most.
      // Its result is not needed, because the next round checks the connection itself.
      dbus_connection_read_write(conn, static_cast<int>(slice.count()));
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::System() {
  // The address is read here at every call: libdbus's own bus look-up keeps the first address it
  // saw for the life of the process.
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as not set.
  std::string address = env != nullptr && *env != '\0' ? env : kSystemBusAddress;
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
  if (conn == nullptr) {
    std::string msg = errorText(err);
    dbus_error_free(&err);
    return Error(msg);
  }
  auto impl = std::make_unique<Impl>();
  // From here on Impl owns the connection, so the early returns below close and release it through
  // the destructor.
  impl->conn = conn;
  // libdbus ends the process when the bus goes away unless told otherwise.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  // Registering waits for the bus to assign the unique name, which has to happen before other
  // messages are sent.
  if (!dbus_bus_register(conn, &err)) {
    // The text is copied first, since dbus_error_free releases the strings it came from.
    std::string msg = errorText(err);
    dbus_error_free(&err);
    return Error(msg);
  }
  // The filter keeps this address. It stays valid when the unique_ptr moves into the Connection,
  // because the move does not relocate the Impl.
  if (!dbus_connection_add_filter(conn, &Impl::filter, impl.get(), nullptr)) {
    return Error("out of memory");
  }
  impl->filtered = true;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::string Connection::UniqueName() const {
  const char* name = dbus_bus_get_unique_name(impl_->conn);
  return name != nullptr ? name : "";
}

// Checks and encodes the call, sends it, then runs the wait loop until the pending call completes.
// Signals that arrive in the meantime go to the queue, so a call does not lose them.
Result<std::vector<Value>> Connection::Call(const Context& ctx, const MethodCall& call,
                                            Duration timeout) {
  std::string name = call.Interface.empty() ? call.Member : call.Interface + "." + call.Member;
  if (auto r = checkCall(call); !r) return Errorf("calling {}: {}", name, r.error());
  // A context that is already done ends the call before anything is sent.
  if (auto e = ctx.Err()) return *e;

  DBusMessage* msg = dbus_message_new_method_call(
      call.Destination.c_str(), call.Path.c_str(),
      call.Interface.empty() ? nullptr : call.Interface.c_str(), call.Member.c_str());
  if (msg == nullptr) return Error("out of memory");
  DBusMessageIter it;
  dbus_message_iter_init_append(msg, &it);
  for (const auto& a : call.Args) {
    if (auto r = ValueCodec::append(&it, a); !r) {
      dbus_message_unref(msg);
      return Errorf("calling {}: {}", name, r.error());
    }
  }
  // The time-out is kept here rather than by libdbus, whose own needs a main loop.
  DBusPendingCall* pending = nullptr;
  bool sent = dbus_connection_send_with_reply(impl_->conn, msg, &pending, DBUS_TIMEOUT_INFINITE);
  // The connection holds its own reference to the queued message, so this one can be dropped
  // whether or not sending succeeded.
  dbus_message_unref(msg);
  if (!sent) return Error("out of memory");
  // libdbus reports success but gives no pending call when the connection is already closed.
  if (pending == nullptr) return ErrDisconnected;

  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto waited =
      impl_->wait(ctx, until, [&] { return dbus_pending_call_get_completed(pending) != 0; });
  // Two outcomes meet here: an error from the wait, and false for a passed deadline. Both cancel
  // the pending call first, so that a late reply is discarded.
  if (!waited || !*waited) {
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    if (!waited) return waited.error();
    // The second argument keeps ErrNoReply recognisable behind the more detailed text.
    return Error(fmt::format("calling {}: no reply within {}", name, base::FormatDuration(timeout)),
                 ErrNoReply);
  }
  // Stealing hands the reply over to this function, which must release it on each path below.
  DBusMessage* reply = dbus_pending_call_steal_reply(pending);
  dbus_pending_call_unref(pending);
  if (reply == nullptr) return ErrDisconnected;

  DBusError err;
  dbus_error_init(&err);
  // True only for an error reply. Both texts are copied into the detail before the error and the
  // reply are released.
  if (dbus_set_error_from_message(&err, reply)) {
    CallError detail{err.name != nullptr ? err.name : "",
                     err.message != nullptr ? err.message : ""};
    std::string text = errorText(err);
    dbus_error_free(&err);
    dbus_message_unref(reply);
    return Error(text).With(std::move(detail));
  }
  auto args = arguments(reply);
  dbus_message_unref(reply);
  return args;
}

Result<Value> Connection::GetProperty(const Context& ctx, const std::string& destination,
                                      const std::string& path, const std::string& interface,
                                      const std::string& name, Duration timeout) {
  auto reply = Call(ctx,
                    {destination,
                     path,
                     DBUS_INTERFACE_PROPERTIES,
                     "Get",
                     {Value::String(interface), Value::String(name)}},
                    timeout);
  if (!reply) return reply.error();
  // Get must answer with exactly one variant; any other shape is an error, which also keeps the
  // indexing below within bounds.
  if (reply->size() != 1 || (*reply)[0].Signature() != "v") {
    return Errorf("reading {}.{}: the reply is not a variant", interface, name);
  }
  // A received variant holds exactly one value, so the first item exists. It is returned without
  // the variant around it.
  return (*reply)[0].Items()[0];
}

Result<void> Connection::AddMatch(const Context& ctx, const Match& match) {
  if (auto r = checkMatch(match); !r) return Errorf("adding a signal match: {}", r.error());
  // Kept from before the bus is asked, so that nothing the bus sends in between is missed.
  impl_->matches.push_back(match);
  // This call runs the wait loop, so the filter already works with the new match while the answer
  // is pending.
  auto r = Call(ctx, {DBUS_SERVICE_DBUS,
                      DBUS_PATH_DBUS,
                      DBUS_INTERFACE_DBUS,
                      "AddMatch",
                      {Value::String(ruleText(match))}});
  if (!r) {
    // The last entry is still the one added above, because nothing run during the call adds
    // another. Signals it has already let into the queue stay there.
    impl_->matches.pop_back();
    return Errorf("adding a signal match: {}", r.error());
  }
  return Ok();
}

Result<Signal> Connection::NextSignal(const Context& ctx) {
  // Without a deadline the wait cannot return false, so success means the queue has an entry.
  // Signals already queued are still handed out after the bus has closed or the context is done,
  // since the queue is checked first.
  auto r = impl_->wait(ctx, std::nullopt, [&] { return !impl_->queue.empty(); });
  if (!r) return r.error();
  Signal s = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return s;
}

}  // namespace zarnu::dbus
