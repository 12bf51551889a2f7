// A client for libSQL databases (a sqld namespace or a managed database) over the stateless
// Hrana-over-HTTP version 2 pipeline: every call is one POST to <base>/v2/pipeline that opens
// a stream, runs its requests and closes the stream, so no baton is kept between calls.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::http {
class Client;
}

namespace zarnu::hrana {

// The bytes of a blob value (kept apart from text so the two kinds never mix).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One value: null, a 64-bit signed integer, a double, text (UTF-8) or a blob. Booleans become
// the integers 1 and 0 and signed integers of any width become 64-bit integers when a value is
// made, so a decoded or stored value is always one of the five kinds.
class Value {
 public:
  enum class Kind { Null, Integer, Float, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  template <class I>
  requires(std::signed_integral<I> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(Blob blob) : v_(std::move(blob)) {}

  static Value Bytes(std::string bytes) { return Value(Blob{std::move(bytes)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  // The held integer, double, text or blob bytes; only for a value of that kind.
  int64_t integer() const { return std::get<int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const std::string& blob() const { return std::get<Blob>(v_).bytes; }
  // The text or the blob bytes, for code that handles both alike.
  const std::string& bytes() const { return kind() == Kind::Text ? text() : blob(); }

  // The name of the held type, as messages show it: "null", "int64_t", "double",
  // "std::string" or "hrana::Blob".
  std::string_view TypeName() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

// Prints a value as tests show it: NULL, 42, 1.5, "text" or x'00ff'.
void PrintTo(const Value& v, std::ostream* os);

using Row = std::vector<Value>;

// One SQL statement with the values bound to its positional parameters "?".
struct Stmt {
  std::string SQL;
  std::vector<Value> Args;
};

// One statement's result: the column names in result order and the rows in column order.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
};

// One database endpoint. Never changed once made; copies share one HTTP client, and one client
// may serve concurrent calls.
class Client {
 public:
  // A copy that sends host as the HTTP Host header in place of the URL's own (for the stack's
  // databases, reached through a published port and told apart by host name such as
  // app.sqld); the receiver is left unchanged.
  Client WithHost(std::string host) const;

  // Runs each statement as its own request, all in one call and without a transaction round
  // them, and returns one Rows per statement. The first statement whose result is not "ok"
  // fails the call with "<statement>: <the database's message>".
  Result<std::vector<Rows>> Execute(const Context& ctx, const std::vector<Stmt>& statements) const;
  // Execute with one statement.
  Result<Rows> Query(const Context& ctx, std::string sql, std::vector<Value> args = {}) const;
  // Runs before, then BEGIN, the body and COMMIT (ROLLBACK when COMMIT did not succeed) as one
  // guarded batch in one call; each step up to COMMIT runs only after the one before succeeded.
  // The first failing step gives "<statement>: <the database's message>".
  Result<void> Transaction(const Context& ctx, const std::vector<Stmt>& before,
                           const std::vector<Stmt>& body) const;

  // The normalised base URL followed by /v2/pipeline.
  const std::string& endpoint() const { return endpoint_; }
  // The Host header sent in place of the URL's own, empty for none.
  const std::string& host() const { return host_; }

  struct Pipeline;

 private:
  friend Result<Client> New(std::string_view url, std::string token);
  Client() = default;

  std::string endpoint_;
  std::string token_;  // never printed
  std::string host_;
  std::shared_ptr<const http::Client> http_;
};

// The normalised base URL of a database: libsql:// and wss:// become https://, ws:// becomes
// http://, https:// and http:// stay; the query, the fragment and one trailing "/" go. Fails
// with "%q is not a database URL: …", "%q is not a libSQL URL; use the sqld or Turso URL
// (libsql://, https:// or http://)" or "%q has no host".
Result<std::string> BaseURL(std::string_view raw);

// A client for the database at url (normalised by BaseURL) with a bearer token (empty sends no
// Authorization header) and a 300-second limit on every exchange. Fails only as BaseURL does.
Result<Client> New(std::string_view url, std::string token);

// The integer in a value: null gives 0; any kind but an integer fails with
// "expected an integer, got %T".
Result<int64_t> Int(const Value& value);

}  // namespace zarnu::hrana
