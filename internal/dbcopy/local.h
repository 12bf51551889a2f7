// The local SQLite file of a copy: one connection on a plain path, statements that bind and
// return values in their storage class, and the caller's context reaching every statement.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarnu::dbcopy {

class Local;

// One prepared statement of a Local. Finalised when it goes.
class LocalStmt {
 public:
  LocalStmt(LocalStmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  LocalStmt& operator=(LocalStmt&&) = delete;
  LocalStmt(const LocalStmt&) = delete;
  ~LocalStmt();

  // Resets the statement and binds copies of values to its parameters in order.
  Result<void> Bind(const std::vector<hrana::Value>& values);
  // Resets the statement and binds values in order without copying their bytes: they must
  // stay where they are until the statement is bound again or goes.
  Result<void> BindInPlace(std::span<const hrana::ValueRef> values);
  // Runs to the next row: true when there is one, false at the end.
  Result<bool> Step();
  int ColumnCount() const;
  // The value of column i of the current row, in its storage class.
  hrana::Value Column(int i) const;
  // The current row, every column in order.
  hrana::Row Row() const;

 private:
  friend class Local;
  Result<void> bind(std::span<const hrana::ValueRef> values, void (*lifetime)(void*));
  LocalStmt(Local* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Local* db_;
  sqlite3_stmt* stmt_;
};

class Local {
 public:
  enum class Mode { Create, Existing };

  // openLocal: the SQLite file at path with one connection (Create makes a missing file;
  // Existing does not). Statements stop with the context's error once ctx is done.
  static Result<std::unique_ptr<Local>> Open(const Context& ctx, const std::filesystem::path& path,
                                             Mode mode);
  Local(const Local&) = delete;
  ~Local();

  // Runs one statement without arguments to its end.
  Result<void> Exec(std::string_view sql);
  Result<LocalStmt> Prepare(std::string_view sql);
  // Every row of one statement.
  Result<std::vector<hrana::Row>> Query(std::string_view sql,
                                        const std::vector<hrana::Value>& args = {});
  // Closes the connection; its error, if any. Nothing more may run afterwards.
  Result<void> Close();

 private:
  friend class LocalStmt;
  Local(Context ctx) : ctx_(std::move(ctx)) {}
  Error lastError(int rc) const;

  Context ctx_;
  sqlite3* db_ = nullptr;
};

}  // namespace zarnu::dbcopy
