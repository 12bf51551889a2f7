// The load's batches, shared with its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/dbcopy/schema.h"
#include "internal/hrana/hrana.h"

namespace zarnu::dbcopy {

// A batch holds at most this many statements and this estimate of bytes; a statement larger
// than that alone still goes, alone in its batch.
inline constexpr size_t kBatchStatements = 500;
inline constexpr size_t kBatchBytes = 1'048'576;
// Text and blobs longer than this go into the SQL as hexadecimal literals.
inline constexpr size_t kLiteralBytes = 4'194'304;

// The size of an argument towards the estimate: text its length, a blob its base64 growth
// (length × 4 / 3), anything else 24.
size_t argBytes(const hrana::Value& v);
// The SQL's length plus argBytes of every argument.
size_t estimate(const hrana::Stmt& s);
// x'…' for a large blob, CAST(x'…' AS TEXT) for large text, nothing for any other value.
std::optional<std::string> literal(const hrana::Value& v);
// The insert of one row: the shared insert text with every value as an argument, or, when a
// value needs a literal, the statement rebuilt with the literals in place.
hrana::Stmt insertStmt(const std::string& insert, hrana::Row values, const table& t);

// Collects statements for the target and sends them as guarded transactions with foreign-key
// checks off, each within the limits above. The pending statements wait encoded in the request
// they will travel in, one buffer kept for every batch of the load.
class batcher {
 public:
  batcher(const Context& ctx, const hrana::Client& target);
  // Adds a statement, sending what is pending first when it would not fit beside it. A value
  // that cannot be sent fails here, with nothing added.
  Result<void> add(hrana::Stmt s);
  // Sends what is pending (nothing when nothing is); a failed batch is not kept.
  Result<void> flush();

 private:
  const Context& ctx_;
  const hrana::Client& target_;
  hrana::TransactionBuilder pending_;
  size_t bytes_ = 0;
};

}  // namespace zarnu::dbcopy
