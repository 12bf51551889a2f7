// A client for libSQL databases (a sqld namespace or a managed database) over the stateless
// Hrana-over-HTTP version 2 pipeline: every call is one POST to <base>/v2/pipeline that opens
// a stream, runs its requests and closes the stream, so no baton is kept between calls.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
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

namespace zarnu::hrana::detail {
struct Condition;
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

// A value read in place from an answer: a text's or a blob's bytes point into the Page that
// holds it and stay valid while that Page lives.
struct ValueRef {
  Value::Kind kind = Value::Kind::Null;
  int64_t integer = 0;     // for an integer
  double real = 0;         // for a float
  std::string_view bytes;  // for text or a blob
  // The value as a Value of its own.
  Value Copy() const;
  // A ValueRef of v, whose bytes stay v's.
  static ValueRef Of(const Value& v);
};

// One statement's rows, read straight from the answer's bytes with no JSON tree: escaped text
// and base64 blobs are decoded over their own encoding in the answer's buffer, which the Page
// keeps. Built by Client::QueryPage.
class Page {
 public:
  Page() = default;
  Page(Page&&) noexcept = default;
  Page& operator=(Page&&) noexcept = default;

  // The column names, in result order.
  const std::vector<std::string>& Columns() const { return columns_; }
  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // The values of row i (i < size()), in column order.
  std::span<const ValueRef> Row(size_t i) const {
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : values_.size();
    return std::span<const ValueRef>(values_).subspan(starts_[i], end - starts_[i]);
  }
  // Row i as values of their own.
  hrana::Row Copy(size_t i) const;
  // The buffer of the answer, for the next QueryPage to read into; the page is empty afterwards.
  std::string Recycle() &&;

  struct Builder;

 private:
  std::unique_ptr<std::string> body_;  // the answer the values point into
  std::vector<Value> owned_;           // or values decoded apart, which they point into
  std::vector<std::string> columns_;
  std::vector<ValueRef> values_;  // every row's values, one row after the other
  std::vector<size_t> starts_;    // where each row's values begin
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
  // Query for answers of many or large values that go straight on elsewhere: the rows are
  // read in place (see Page), with the same errors and messages. For comparing decoders in a
  // benchmark, ZARNU_HRANA_DECODER=tree in the environment reads the answer as Query does.
  // The answer is read into buffer, whose memory serves again when it has room (a page given
  // back by Page::Recycle).
  Result<Page> QueryPage(const Context& ctx, std::string sql, std::vector<Value> args = {},
                         std::string buffer = {}) const;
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

// A guarded transaction as Client::Transaction runs it, built one statement at a time straight
// into its request, whose memory is kept from one transaction to the next: a run of batches
// fills one buffer again and again instead of allocating a request each time. One thread at a
// time.
class TransactionBuilder {
 public:
  // The statements that run ahead of BEGIN in every transaction.
  explicit TransactionBuilder(std::vector<Stmt> before = {});

  // Makes room for a request of bytes bytes, kept from then on (up to four times as much is
  // kept after a larger transaction; beyond that the memory goes back after it).
  void Reserve(size_t bytes);
  // Appends s to the body. An argument that cannot be sent fails ("unsupported value %T",
  // "%v cannot be sent to libSQL") and leaves the body as it was.
  Result<void> Add(const Stmt& s);
  // The statements in the body.
  size_t size() const { return steps_.size() - first_; }
  bool empty() const { return size() == 0; }
  // Runs the statements before, BEGIN, the body, COMMIT and ROLLBACK on c in one call, with
  // Client::Transaction's outcome and messages, and empties the body whatever the outcome.
  Result<void> Run(const Context& ctx, const Client& c);

 private:
  void openStep();
  void closeStep(std::optional<detail::Condition> condition);
  std::optional<detail::Condition> afterPrevious() const;

  std::string request_;
  std::vector<size_t> steps_;    // where each step's statement begins in request_
  size_t first_ = 0;             // the steps before the body (before and BEGIN)
  size_t prefix_ = 0;            // the length of request_ up to the body
  size_t kept_ = 0;              // the capacity asked for with Reserve
  std::optional<Error> broken_;  // a statement before that cannot be sent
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
