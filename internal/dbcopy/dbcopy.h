// Whole-database copies between a libSQL database (over Hrana) and a local SQLite file: the dump
// into a new file, checked with PRAGMA integrity_check, and the load of such a file into an
// empty database in bounded batches, checked by row counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"

namespace zarnu::dbcopy {

// A table whose copied rows differ in number from what the source counts right after the copy.
struct Difference {
  std::string Table;
  int64_t Copied = 0;
  int64_t Counted = 0;
};

// What a copy moved: tables (not indexes or views) and table rows (sqlite_sequence not counted),
// and the tables of a live source whose count differed from the rows copied.
struct Counts {
  int Tables = 0;
  int64_t Rows = 0;
  std::vector<Difference> Differences;
};

// Whether anything may write to the source while the dump reads it, page by page and without a
// transaction.
enum class SourceState {
  Still,  // nothing writes (the app is in maintenance on this server): a difference fails
  Live,   // the source may change meanwhile: a difference is reported in Counts::Differences
};

// Copies the whole source database into a new SQLite file at path: tables with their own
// CREATE statements, their rows in pages (at most 1000 rows and about 8,000,000 bytes of values
// each) in the order of their rowid (as SQLite reaches it under a name that no column holds) or,
// for a table without one, of its primary key, each row with its rowid; the AUTOINCREMENT
// counters; then indexes, triggers and views; and checks the file with PRAGMA integrity_check.
// After each table the source's row count is compared with the rows copied: with
// SourceState::Still a difference fails with "copying T: N rows copied, but the table holds M".
// A rowid table whose columns take all of rowid, _rowid_ and oid is copied by its primary key,
// and refused without one. Fails with "%s already exists" before reading anything when something
// is at path; a failed dump leaves what it wrote, for the caller to discard.
Result<Counts> Dump(const Context& ctx, const hrana::Client& source,
                    const std::filesystem::path& path, SourceState state = SourceState::Still);

// The source database's size in bytes (page count times page size).
Result<int64_t> Size(const Context& ctx, const hrana::Client& source);

// No error when the target holds no table, view, index or trigger of its own; otherwise
// "the target database is not empty: it has %s; load only into an empty database".
Result<void> Empty(const Context& ctx, const hrana::Client& target);

// Loads the SQLite file at path into the empty target: the tables, their rows, the counters,
// then the other objects, each batch (at most 500 statements and about 1 MiB) one transaction
// with foreign-key checks off; then compares every table's row count with the file's. A load
// that fails part-way leaves the target partly filled.
Result<Counts> Load(const Context& ctx, const std::filesystem::path& path,
                    const hrana::Client& target);

}  // namespace zarnu::dbcopy
