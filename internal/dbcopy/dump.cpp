#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "internal/base/file.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/dbcopy/local.h"
#include "internal/dbcopy/schema.h"

namespace zarnu::dbcopy {

namespace {

using hrana::Stmt;
using hrana::Value;

// Size rows asked for at a time, and so the most rows of one page.
constexpr int64_t kPageRows = 1000;

std::vector<Value> withLimit(const std::vector<Value>& cursor, int64_t limit) {
  std::vector<Value> args = cursor;
  args.push_back(Value(limit));
  return args;
}

// remoteTable: the table's stored columns, its primary key and the name of its rowid, from the
// source. withoutRowid comes from SQLite (pragma_table_list), not from the CREATE statement.
Result<table> remoteTable(const Context& ctx, const hrana::Client& source, const object& o,
                          bool withoutRowid) {
  table t;
  static_cast<object&>(t) = o;
  t.WithoutRowid = withoutRowid;
  auto res = source.Execute(
      ctx,
      {Stmt{"SELECT name, hidden FROM pragma_table_xinfo(?) ORDER BY cid", {Value(o.Name)}},
       Stmt{"SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", {Value(o.Name)}}});
  if (!res) return res.error();
  std::vector<std::string> all;  // hidden columns too: a generated column named rowid hides it
  for (const auto& r : (*res)[0].Rows) {
    if (r.size() < 2) continue;
    auto hidden = hrana::Int(r[1]);
    if (!hidden) return hidden.error();
    all.push_back(text(r[0]));
    if (*hidden == 0) t.Columns.push_back(all.back());
  }
  for (const auto& r : (*res)[1].Rows) {
    if (!r.empty()) t.Keys.push_back(text(r[0]));
  }
  if (!t.WithoutRowid) t.Rowid = rowidName(all);
  if (byKey(t) && t.Keys.empty()) {
    if (t.WithoutRowid) return Errorf("{} is WITHOUT ROWID but has no primary key", t.Name);
    return Errorf(
        "{} has columns named rowid, _rowid_ and oid and no primary key, so its rows cannot be "
        "told apart for copying; rename one of those columns",
        t.Name);
  }
  return t;
}

// The source's count of a table's rows.
Result<int64_t> countRows(const Context& ctx, const hrana::Client& source, const table& t) {
  auto rows = source.Query(ctx, "SELECT COUNT(*) FROM " + quote(t.Name));
  if (!rows) return rows.error();
  return hrana::Int(rows->Rows.empty() || rows->Rows[0].empty() ? Value() : rows->Rows[0][0]);
}

// The cursor after a data row: its rowid, or its key values in key order.
std::vector<Value> cursorAfter(const table& t, const hrana::Row& row) {
  if (!byKey(t)) return {row.empty() ? Value() : row.front()};
  std::vector<Value> cursor;
  for (const auto& k : t.Keys) {
    for (size_t i = 0; i < t.Columns.size() && i < row.size(); ++i) {
      if (t.Columns[i] == k) {
        cursor.push_back(row[i]);
        break;
      }
    }
  }
  return cursor;
}

// The page queries of one table.
struct scans {
  std::string sizeFirst, sizeNext, dataFirst, dataNext;
};

// One page of a table and what follows it.
struct page {
  hrana::Page rows;
  bool last = false;         // no page follows
  std::vector<Value> after;  // else the cursor after it
};

// The measure of the page after cursor (none: the table's first rows), from the sizes of the
// rows that follow: how many rows it takes, whether they are the last of the table, and the key
// of its last row; nothing when no rows follow.
struct pageMeasure {
  size_t length = 0;
  bool last = false;
  std::vector<Value> end;
};

Result<std::optional<pageMeasure>> measurePage(const Context& ctx, const hrana::Client& source,
                                               const table& t, const scans& q,
                                               const std::vector<Value>& cursor) {
  auto sizes =
      source.Query(ctx, cursor.empty() ? q.sizeFirst : q.sizeNext, withLimit(cursor, kPageRows));
  if (!sizes) return sizes.error();
  if (sizes->Rows.empty()) return std::optional<pageMeasure>();
  auto n = pageLength(sizes->Rows);
  if (!n) return n.error();
  pageMeasure m;
  m.length = *n;
  m.last = sizes->Rows.size() < static_cast<size_t>(kPageRows) && *n == sizes->Rows.size();
  // A size row starts with the row's key: its rowid, or its key values in key order.
  const hrana::Row& last = sizes->Rows[*n - 1];
  const size_t keys = byKey(t) ? t.Keys.size() : 1;
  m.end.assign(last.begin(), last.begin() + std::min(keys, last.size()));
  return std::optional<pageMeasure>(std::move(m));
}

// The rows of the page after cursor that its measure allows, read into buffer.
Result<hrana::Page> pageData(const Context& ctx, const hrana::Client& source, const scans& q,
                             const std::vector<Value>& cursor, size_t length,
                             std::string buffer = {}) {
  return source.QueryPage(ctx, cursor.empty() ? q.dataFirst : q.dataNext,
                          withLimit(cursor, static_cast<int64_t>(length)), std::move(buffer));
}

// fetchPage: the page after cursor, measured and then read.
Result<page> fetchPage(const Context& ctx, const hrana::Client& source, const table& t,
                       const scans& q, const std::vector<Value>& cursor) {
  auto m = measurePage(ctx, source, t, q, cursor);
  if (!m) return m.error();
  page p;
  if (!*m) {
    p.last = true;
    return p;
  }
  auto data = pageData(ctx, source, q, cursor, (*m)->length);
  if (!data) return data.error();
  p.rows = std::move(*data);
  p.last = p.rows.empty() || (*m)->last;
  if (!p.last) p.after = cursorAfter(t, p.rows.Copy(p.rows.size() - 1));
  return p;
}

// A page as measured, with its data query, sent as soon as the page was measured.
struct measured {
  pageMeasure m;
  std::future<Result<hrana::Page>> data;
};

// Pages fetched ahead of the caller, who inserts them. The source answers one request far
// sooner than it answers a chain of them: the size query of the next page goes as soon as the
// previous size query is answered, from the row its page was measured to end on, and each data
// query as soon as its page is measured, so that several pages are on their way at a time
// (at most two measured and not yet taken). A page's data must end on the row its measure
// ended on, which it does unless rows changed in between on a live source: then the pages
// measured after it are dropped and measured again from the row the data did end on, so that
// every page still starts right after the rows of the one before, as when each page is measured
// only once the one before has come. ZARNU_DUMP_READAHEAD=0 in the environment fetches each page
// on the caller's thread when it is asked for instead (for comparison in a benchmark).
class pagesAhead {
 public:
  pagesAhead(const Context& ctx, const hrana::Client& source, const table& t, const scans& q)
      : source_(source), t_(t), q_(q) {
    auto [child, cancel] = ctx.WithCancel();
    ctx_ = std::move(child);
    cancel_ = std::move(cancel);
    const char* v = std::getenv("ZARNU_DUMP_READAHEAD");
    serial_ = v != nullptr && std::string_view(v) == "0";
    if (!serial_) start({});
  }
  // A failed dump does not wait for pages it no longer needs.
  ~pagesAhead() {
    cancel_();
    stop();
  }

  // Gives the memory of a page that has been inserted to the pages still to come.
  void Recycle(hrana::Page&& rows) {
    if (serial_) return;
    std::string buffer = std::move(rows).Recycle();
    std::lock_guard lock(mu_);
    if (spare_.size() < kAhead + 1) spare_.push_back(std::move(buffer));
  }

  // The next page, in key order.
  Result<page> Next() {
    if (serial_) {
      auto p = fetchPage(ctx_, source_, t_, q_, cursor_);
      if (p && !p->last) cursor_ = p->after;
      return p;
    }
    measured m;
    {
      std::unique_lock lock(mu_);
      taken_.wait(lock, [&] { return !ahead_.empty() || done_; });
      if (ahead_.empty()) {
        if (failed_) return *failed_;
        return page{.last = true};  // the table had no (further) rows
      }
      m = std::move(ahead_.front());
      ahead_.pop_front();
    }
    room_.notify_one();
    auto data = m.data.get();
    if (!data) return data.error();
    page p;
    p.rows = std::move(*data);
    p.last = p.rows.empty() || m.m.last;
    if (p.last) return p;
    p.after = cursorAfter(t_, p.rows.Copy(p.rows.size() - 1));
    if (p.after != m.m.end) {
      // Measured on rows that are no longer there: measure again from where the data ended.
      stop();
      start(p.after);
    }
    return p;
  }

 private:
  static constexpr size_t kAhead = 2;

  void start(std::vector<Value> cursor) {
    done_ = false;
    stopping_ = false;
    failed_.reset();
    try {
      measurer_ = std::thread([this, cursor = std::move(cursor)]() mutable { measure(cursor); });
    } catch (const std::system_error&) {
      serial_ = true;  // no thread to be had: one page at a time on the caller's thread
      cursor_ = std::move(cursor);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    room_.notify_all();
    if (measurer_.joinable()) measurer_.join();
    for (auto& m : ahead_) {
      if (m.data.valid()) m.data.wait();
    }
    ahead_.clear();
  }

  // The measurer's thread: size queries one after another, each page's data query sent at once.
  void measure(std::vector<Value> cursor) {
    for (;;) {
      auto next = measurePage(ctx_, source_, t_, q_, cursor);
      if (!next) return finish(next.error());
      if (!*next) return finish(std::nullopt);
      {
        // The data waits for room, so that at most kAhead pages are held besides the caller's.
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return ahead_.size() < kAhead || stopping_; });
        if (stopping_) return;
      }
      measured m{std::move(**next), {}};
      auto fetch = [this, c = cursor, length = m.m.length] {
        return pageData(ctx_, source_, q_, c, length, spare());
      };
      try {
        m.data = std::async(std::launch::async, std::move(fetch));
      } catch (const std::system_error&) {
        m.data = std::async(std::launch::deferred, std::move(fetch));
      }
      const bool last = m.m.last;
      cursor = m.m.end;
      {
        std::lock_guard lock(mu_);
        ahead_.push_back(std::move(m));
      }
      taken_.notify_one();
      if (last) return finish(std::nullopt);
    }
  }

  // A buffer given back by Recycle, or a new one.
  std::string spare() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  void finish(std::optional<Error> err) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      failed_ = std::move(err);
    }
    taken_.notify_one();
  }

  const hrana::Client& source_;
  const table& t_;
  const scans& q_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  bool serial_ = false;
  std::vector<Value> cursor_;  // serial: the cursor of the next page

  std::thread measurer_;
  std::mutex mu_;
  std::condition_variable taken_, room_;  // a page came or the measures ended; room came
  std::deque<measured> ahead_;
  std::vector<std::string> spare_;  // the buffers of inserted pages, read into again
  bool done_ = false, stopping_ = false;
  std::optional<Error> failed_;
};

// dumpTable: one table's rows, page by page in key order, in one local transaction.
Result<int64_t> dumpTable(const Context& ctx, const hrana::Client& source, Local& local,
                          const table& t) {
  if (auto r = local.Exec("BEGIN"); !r) return r.error();
  auto fail = [&](Error err) -> Error {
    (void)local.Exec("ROLLBACK");
    return err;
  };
  int64_t count = 0;
  {
    auto insert = local.Prepare(insertSQL(t));
    if (!insert) return fail(insert.error());
    const scans q{scanSQL(sizeList(t), Page::First, t), scanSQL(sizeList(t), Page::AfterCursor, t),
                  scanSQL(dataList(t), Page::First, t), scanSQL(dataList(t), Page::AfterCursor, t)};
    pagesAhead pages(ctx, source, t, q);
    for (;;) {
      auto p = pages.Next();
      if (!p) return fail(p.error());
      for (size_t i = 0; i < p->rows.size(); ++i) {
        if (auto r = insert->BindInPlace(p->rows.Row(i)); !r) return fail(r.error());
        if (auto r = insert->Step(); !r) return fail(r.error());
      }
      // The page's bytes go with it; nothing may point at them any more.
      if (auto r = insert->Bind({}); !r) return fail(r.error());
      count += static_cast<int64_t>(p->rows.size());
      if (p->last) break;
      pages.Recycle(std::move(p->rows));
    }
  }
  if (auto r = local.Exec("COMMIT"); !r) return fail(r.error());
  return count;
}

// dumpSequence: the AUTOINCREMENT counters, exactly as the source has them.
Result<void> dumpSequence(const Context& ctx, const hrana::Client& source, Local& local) {
  auto has = source.Query(ctx,
                          "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = "
                          "'sqlite_sequence'");
  if (!has) return has.error();
  auto n = hrana::Int(has->Rows.empty() || has->Rows[0].empty() ? Value() : has->Rows[0][0]);
  if (!n) return n.error();
  if (*n == 0) return Ok();
  auto seq = source.Query(ctx, "SELECT name, seq FROM sqlite_sequence");
  if (!seq) return seq.error();
  if (auto r = local.Exec("BEGIN"); !r) return r.error();
  auto fail = [&](Error err) -> Error {
    (void)local.Exec("ROLLBACK");
    return err;
  };
  {
    if (auto r = local.Exec("DELETE FROM sqlite_sequence"); !r) return fail(r.error());
    auto insert = local.Prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)");
    if (!insert) return fail(insert.error());
    for (const auto& row : seq->Rows) {
      if (auto r = insert->Bind(row); !r) return fail(r.error());
      if (auto r = insert->Step(); !r) return fail(r.error());
    }
  }
  if (auto r = local.Exec("COMMIT"); !r) return fail(r.error());
  return Ok();
}

// Keeps the objects that SQLite cannot build in the file, for the load to replay.
Result<void> keepDeferred(Local& local, const std::vector<object>& deferred) {
  if (auto r = local.Exec(fmt::format("CREATE TABLE {} (type TEXT NOT NULL, name TEXT NOT NULL, "
                                      "tbl_name TEXT NOT NULL, sql TEXT NOT NULL)",
                                      kDeferredTable));
      !r) {
    return Errorf("creating {} locally: {}", kDeferredTable, r.error());
  }
  auto insert = local.Prepare(fmt::format(
      "INSERT INTO {} (type, name, tbl_name, sql) VALUES (?, ?, ?, ?)", kDeferredTable));
  if (!insert) return insert.error();
  for (const auto& o : deferred) {
    if (auto r = insert->Bind({Value(o.Type), Value(o.Name), Value(o.Table), Value(o.SQL)}); !r) {
      return r.error();
    }
    if (auto r = insert->Step(); !r) {
      return Errorf("creating {} {} locally: {}", o.Type, o.Name, r.error());
    }
  }
  return Ok();
}

}  // namespace

Result<Counts> Dump(const Context& ctx, const hrana::Client& source,
                    const std::filesystem::path& path, SourceState state) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Errorf("{} already exists", path);

  auto schema = source.Execute(
      ctx, {Stmt{std::string(kSchemaQuery), {}}, Stmt{std::string(kTableKindsQuery), {}}});
  if (!schema) return schema.error();
  const tableList list = tableListFrom((*schema)[1].Rows);
  selection sel = selectObjects(objectsFrom((*schema)[0].Rows), list.kinds);

  auto local = Local::Open(ctx, path, Local::Mode::Create);
  if (!local) return local.error();
  Local& db = **local;
  // The copy is a work file that its caller reads once and removes; a crash loses it whole
  // whatever is synced, so its commits need not wait for the disk.
  if (auto r = db.Exec("PRAGMA synchronous = OFF"); !r) return r.error();

  std::vector<table> tables;
  for (const auto& o : sel.objects) {
    if (o.Type != "table") continue;
    if (auto r = db.Exec(o.SQL); !r) return Errorf("creating {} locally: {}", o.Name, r.error());
    auto t = remoteTable(ctx, source, o, list.withoutRowid.count(o.Name) > 0);
    if (!t) return t.error();
    tables.push_back(std::move(*t));
  }

  Counts counts;
  for (const auto& t : tables) {
    auto n = dumpTable(ctx, source, db, t);
    if (!n) return Errorf("copying {}: {}", t.Name, n.error());
    // Paging that missed rows, or rows written meanwhile, show as a count that differs.
    auto counted = countRows(ctx, source, t);
    if (!counted) return Errorf("copying {}: {}", t.Name, counted.error());
    if (*counted != *n) {
      if (state == SourceState::Still) {
        return Errorf("copying {}: {} rows copied, but the table holds {}", t.Name, *n, *counted);
      }
      counts.Differences.push_back({t.Name, *n, *counted});
    }
    counts.Tables++;
    counts.Rows += *n;
  }

  if (auto r = dumpSequence(ctx, source, db); !r) return r.error();

  for (const auto& o : sel.objects) {
    if (o.Type == "table") continue;
    if (auto r = db.Exec(o.SQL); !r) {
      return Errorf("creating {} {} locally: {}", o.Type, o.Name, r.error());
    }
  }
  if (!sel.deferred.empty()) {
    if (auto r = keepDeferred(db, sel.deferred); !r) return r.error();
  }

  auto check = db.Query("PRAGMA integrity_check");
  if (!check) return check.error();
  std::string verdict =
      check->empty() || check->front().empty() ? std::string() : text(check->front().front());
  if (verdict != "ok") return Errorf("the copied database failed its integrity check: {}", verdict);

  if (auto r = db.Close(); !r) return r.error();
  return counts;
}

Result<int64_t> Size(const Context& ctx, const hrana::Client& source) {
  auto res = source.Execute(ctx, {Stmt{"PRAGMA page_count", {}}, Stmt{"PRAGMA page_size", {}}});
  if (!res) return res.error();
  const auto& count = (*res)[0].Rows;
  const auto& size = (*res)[1].Rows;
  if (count.empty() || size.empty()) return Errorf("the database did not report its size");
  auto first = [](const hrana::Row& r) { return r.empty() ? Value() : r.front(); };
  auto pages = hrana::Int(first(count.front()));
  if (!pages) return pages.error();
  auto bytes = hrana::Int(first(size.front()));
  if (!bytes) return bytes.error();
  return *pages * *bytes;
}

}  // namespace zarnu::dbcopy
