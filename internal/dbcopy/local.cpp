/*
 * Wraps one SQLite connection and its prepared statements. Open makes the connection, Prepare
 * compiles a statement, bind fills its parameters, and Step moves through the rows that Column and
 * Row copy out; Exec and Query run that sequence in one call. A statement keeps a plain pointer to
 * its Local for error reports, so the Local must outlive its use. The context is checked before
 * compiling and again while a statement runs, and lastError turns an interruption back into the
 * context's own error.
 */
#include "internal/dbcopy/local.h"

#include <sqlite3.h>

namespace zarnu::dbcopy {

namespace {

// How many virtual-machine steps run between two looks at the context.
constexpr int kProgressSteps = 10000;

// A nonzero answer makes SQLite stop the running statement with SQLITE_INTERRUPT.
int progress(void* arg) { return static_cast<Context*>(arg)->Done() ? 1 : 0; }

}  // namespace

Result<std::unique_ptr<Local>> Local::Open(const Context& ctx, const std::filesystem::path& path,
                                           Mode mode) {
  std::unique_ptr<Local> l(new Local(ctx));
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == Mode::Create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &l->db_, flags, nullptr);
  // SQLite usually hands back a connection even when opening fails, and the message lives in it,
  // so it is read before closing. Without a connection the code's general text serves. Clearing
  // db_ keeps the destructor from closing it again.
  if (rc != SQLITE_OK) {
    Error err(l->db_ != nullptr ? sqlite3_errmsg(l->db_) : sqlite3_errstr(rc));
    sqlite3_close(l->db_);
    l->db_ = nullptr;
    return err;
  }
  // Plain result codes let lastError compare with SQLITE_INTERRUPT directly.
  sqlite3_extended_result_codes(l->db_, 0);
  // SQLite keeps the address of ctx_, so a Local must stay at one place in memory; it is held by
  // unique_ptr and cannot be copied.
  sqlite3_progress_handler(l->db_, kProgressSteps, progress, &l->ctx_);
  return l;
}

Local::~Local() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Call this right after the failing call: sqlite3_errmsg describes the connection's latest one.
Error Local::lastError(int rc) const {
  if (rc == SQLITE_INTERRUPT) {
    if (auto err = ctx_.Err()) return *err;
  }
  return Error(sqlite3_errmsg(db_));
}

// Rows are stepped over and dropped. Stopping before the end could leave a statement's work
// unfinished.
Result<void> Local::Exec(std::string_view sql) {
  auto s = Prepare(sql);
  if (!s) return s.error();
  for (;;) {
    auto more = s->Step();
    if (!more) return more.error();
    if (!*more) return Ok();
  }
}

Result<LocalStmt> Local::Prepare(std::string_view sql) {
  // A short statement can finish in fewer than kProgressSteps steps without reaching the progress
  // handler, so a context that is already done is caught here.
  if (auto err = ctx_.Err()) return *err;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return lastError(rc);
  return LocalStmt(this, stmt);
}

Result<std::vector<hrana::Row>> Local::Query(std::string_view sql,
                                             const std::vector<hrana::Value>& args) {
  auto s = Prepare(sql);
  if (!s) return s.error();
  if (auto r = s->Bind(args); !r) return r.error();
  std::vector<hrana::Row> rows;
  for (;;) {
    auto more = s->Step();
    if (!more) return more.error();
    if (!*more) return rows;
    rows.push_back(s->Row());
  }
}

Result<void> Local::Close() {
  if (db_ == nullptr) return Ok();
  // sqlite3_close refuses while statements are open, which is how a leftover statement shows up as
  // an error.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    // Statements still open keep it alive; let SQLite close it once they are done.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return Ok();
}

LocalStmt::~LocalStmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> LocalStmt::Bind(const std::vector<hrana::Value>& values) {
  std::vector<hrana::ValueRef> refs;
  refs.reserve(values.size());
  for (const auto& v : values) refs.push_back(hrana::ValueRef::Of(v));
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so neither refs nor values need to
  // last beyond it.
  return bind(refs, SQLITE_TRANSIENT);
}

Result<void> LocalStmt::BindInPlace(std::span<const hrana::ValueRef> values) {
  return bind(values, SQLITE_STATIC);
}

Result<void> LocalStmt::bind(std::span<const hrana::ValueRef> values, void (*lifetime)(void*)) {
  // SQLite rejects binding to a statement that is part way through its rows, so the reset comes
  // first. Clearing then leaves NULL in any parameter that a shorter list does not reach, instead
  // of the previous row's value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  for (size_t i = 0; i < values.size(); ++i) {
    const hrana::ValueRef& v = values[i];
    // SQLite numbers parameters from 1.
    int at = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    // A null pointer would bind NULL, so empty text and blobs point at a byte of their own.
    const char* bytes = v.bytes.empty() ? "" : v.bytes.data();
    switch (v.kind) {
      case hrana::Value::Kind::Null:
        rc = sqlite3_bind_null(stmt_, at);
        break;
      case hrana::Value::Kind::Integer:
        rc = sqlite3_bind_int64(stmt_, at, v.integer);
        break;
      case hrana::Value::Kind::Float:
        rc = sqlite3_bind_double(stmt_, at, v.real);
        break;
      case hrana::Value::Kind::Text:
        rc = sqlite3_bind_text64(stmt_, at, bytes, v.bytes.size(), lifetime, SQLITE_UTF8);
        break;
      case hrana::Value::Kind::Blob:
        rc = sqlite3_bind_blob64(stmt_, at, bytes, v.bytes.size(), lifetime);
        break;
    }
    if (rc != SQLITE_OK) return db_->lastError(rc);
  }
  return Ok();
}

Result<bool> LocalStmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which is itself a call on the connection.
  Error err = db_->lastError(rc);
  sqlite3_reset(stmt_);
  return err;
}

int LocalStmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

hrana::Value LocalStmt::Column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return hrana::Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
      return hrana::Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
      // The pointer is fetched before the length, since fetching text may convert it and change
      // its size. Taking the length from SQLite keeps zero bytes inside the value.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return hrana::Value(std::string(p != nullptr ? p : "", static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      // An empty blob comes back as a null pointer, which std::string must not be given.
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return hrana::Value::Bytes(std::string(p != nullptr ? p : "", static_cast<size_t>(n)));
    }
    default:
      return hrana::Value();
  }
}

hrana::Row LocalStmt::Row() const {
  int n = ColumnCount();
  hrana::Row row;
  row.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(Column(i));
  return row;
}

}  // namespace zarnu::dbcopy
