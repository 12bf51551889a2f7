// A small D-Bus client on libdbus-1: a private connection to the system bus, method calls with a
// reply time-out, property reads and signal matches. The types here are plain; libdbus stays
// inside dbus.cpp.
//
// A Connection is used by one thread at a time. It is private (never shared with other code of
// the process) and closed when the object goes, on every way out. Signals that match a rule added
// with AddMatch are queued from the moment AddMatch returns, also while a method call waits for
// its reply, and handed out in arrival order by NextSignal.
//
// Errors: a connection that cannot be made fails with libdbus's reason ("Failed to connect to
// socket /x: No such file or directory"); an error reply of the peer fails with the peer's own
// message (or its error name when it sent none) and carries a CallError with both; a call that
// gets no reply in time fails with an error that Is(ErrNoReply) ("calling
// org.freedesktop.systemd1.Manager.Reload: no reply within 25s"); a cancelled context ends a wait
// with the context's error. Arguments that D-Bus cannot carry (invalid names, paths, UTF-8) are
// refused before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::dbus {

// Fixed errors, recognised by err.Is().
extern const Error ErrNoReply;       // no reply within the call's time-out
extern const Error ErrDisconnected;  // the bus closed the connection

// The detail of an error reply: the D-Bus error name and its message.
struct CallError {
  std::string Name;  // "org.freedesktop.DBus.Error.UnknownMethod"
  std::string Message;
};

// One D-Bus value and its type signature. Numbers keep their wire type in the signature; strings,
// object paths and signatures share the text storage; arrays, structs and variants hold their
// items (a variant exactly one).
class Value {
 public:
  static Value Bool(bool b);
  static Value Int32(int32_t i);
  static Value UInt32(uint32_t u);
  static Value Int64(int64_t i);
  static Value UInt64(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  static Value ObjectPath(std::string path);
  // An array of items, each of the type elementSignature ("s", "(sss)"); items may be empty.
  static Value Array(std::string elementSignature, std::vector<Value> items);
  static Value Strings(const std::vector<std::string>& items);  // "as"
  static Value Struct(std::vector<Value> items);
  static Value Variant(Value inner);

  // The value's type signature: "b", "u", "s", "o", "as", "a(sss)", "v".
  const std::string& Signature() const { return signature_; }

  // The text of a string, object path or signature; nullptr for any other type.
  const std::string* Text() const;
  // The value of a boolean; nullopt for any other type.
  std::optional<bool> Boolean() const;
  // The value of an integer type that fits an int64_t; nullopt for any other type.
  std::optional<int64_t> Integer() const;
  // The items of an array or struct, or the one value inside a variant; empty for any other type.
  const std::vector<Value>& Items() const;

  // A text of the value for logs and test messages: "\"s\"", "true", "[\"a\", \"b\"]",
  // "(1, \"x\")", "<\"v\">".
  std::string String() const;

  bool operator==(const Value&) const = default;

 private:
  Value(std::string signature,
        std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<Value>> data)
      : signature_(std::move(signature)), data_(std::move(data)) {}
  friend struct ValueCodec;

  std::string signature_;
  std::variant<bool, int64_t, uint64_t, double, std::string, std::vector<Value>> data_;
};

// A method to call: where it lives and its arguments in order.
struct MethodCall {
  std::string Destination;  // "org.freedesktop.systemd1"
  std::string Path;         // "/org/freedesktop/systemd1"
  std::string Interface;    // "org.freedesktop.systemd1.Manager"
  std::string Member;       // "RestartUnit"
  std::vector<Value> Args;
};

// A received signal.
struct Signal {
  std::string Sender;  // the sender's unique name (":1.4")
  std::string Path;
  std::string Interface;
  std::string Member;
  std::vector<Value> Args;
};

// Which signals to receive. Empty fields match anything. Sender, the well-known or unique name of
// the sending peer, is checked by the bus, which resolves a well-known name to its owner.
struct Match {
  std::string Sender;
  std::string Path;
  std::string Interface;
  std::string Member;
};

// The reply time-out of a call unless the call names another.
inline constexpr std::chrono::seconds kDefaultTimeout{25};

class Connection {
 public:
  // Opens a private connection to the system bus: the address in DBUS_SYSTEM_BUS_ADDRESS (read at
  // every call), else the system's standard socket. Fails with libdbus's reason when the bus cannot
  // be reached or refuses the connection.
  static Result<std::unique_ptr<Connection>> System();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection.
  ~Connection();

  // The connection's unique name on the bus (":1.4").
  std::string UniqueName() const;

  // Calls a method and returns the reply's arguments. Waits at most timeout for the reply (and
  // no longer than ctx allows).
  Result<std::vector<Value>> Call(const Context& ctx, const MethodCall& call,
                                  Duration timeout = kDefaultTimeout);

  // Reads the property name of interface on the object path of destination
  // (org.freedesktop.DBus.Properties.Get) and returns the value inside the reply's variant.
  Result<Value> GetProperty(const Context& ctx, const std::string& destination,
                            const std::string& path, const std::string& interface,
                            const std::string& name, Duration timeout = kDefaultTimeout);

  // Asks the bus for the signals that match (org.freedesktop.DBus.AddMatch) and queues every
  // such signal from now on.
  Result<void> AddMatch(const Context& ctx, const Match& match);

  // The oldest queued signal, waiting for one until ctx is done (its error is returned then) or
  // the bus closes the connection (ErrDisconnected).
  Result<Signal> NextSignal(const Context& ctx);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::dbus
