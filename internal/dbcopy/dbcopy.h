// Whole-database copies between a libSQL database (over Hrana) and a local SQLite file: the dump
// into a new file, checked with PRAGMA integrity_check, and the load of such a file into an
// empty database in bounded batches, checked by row counts.
#pragma once

#include <cstdint>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"

namespace zarnu::dbcopy {

// What a copy moved: tables (not indexes or views) and table rows (sqlite_sequence not counted).
struct Counts {
  int Tables = 0;
  int64_t Rows = 0;
};

// Copies the whole source database into a new SQLite file at path: tables with their own
// CREATE statements, their rows in pages (at most 1000 rows and about 8,000,000 bytes of values
// each), the AUTOINCREMENT counters, then indexes, triggers and views, and checks the file with
// PRAGMA integrity_check. Fails with "%s already exists" before reading anything when something
// is at path; a failed dump leaves what it wrote, for the caller to discard.
Result<Counts> Dump(const Context& ctx, const hrana::Client& source,
                    const std::filesystem::path& path);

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
