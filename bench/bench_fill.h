// What the database benchmarks share: their failure line, timing and file size, and a mail-like
// database filled on the server itself (generated rows, random bodies and attachments).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"

namespace zarnu::bench {

inline int fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline int64_t fileSize(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The rows from..to of a generated series, as a WITH clause.
inline std::string series(int64_t from, int64_t to) {
  return "WITH RECURSIVE s(value) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT value + 1 FROM s WHERE value < " + std::to_string(to) + ") ";
}

// Creates the tables messages (messages rows, a body of bodyBytes random bytes in hex each) and
// attachments (files rows of 30,000 random bytes each) and fills them.
inline Result<void> fillMail(const Context& ctx, const hrana::Client& db, int64_t messages,
                             int bodyBytes, int64_t files) {
  auto r = db.Execute(
      ctx, {{"CREATE TABLE messages (id INTEGER PRIMARY KEY, mailbox INTEGER NOT NULL, sender "
             "TEXT NOT NULL, subject TEXT, body TEXT, received TEXT NOT NULL, flags INTEGER "
             "NOT NULL DEFAULT 0)",
             {}},
            {"CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id "
             "INTEGER NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL)",
             {}}});
  if (!r) return r.error();
  const int64_t chunk = 20000;
  for (int64_t from = 1; from <= messages; from += chunk) {
    auto ins = db.Query(
        ctx, series(from, std::min(messages, from + chunk - 1)) +
                 "INSERT INTO messages (id, mailbox, sender, subject, body, received, flags) "
                 "SELECT value, value % 50, 'sender' || (value % 997) || '@example.org', "
                 "'Subject ' || hex(randomblob(16)), hex(randomblob(" +
                 std::to_string(bodyBytes) +
                 ")), strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + value * 60, 'unixepoch'), "
                 "value % 4 FROM s");
    if (!ins) return ins.error();
  }
  for (int64_t from = 1; from <= files; from += 100) {
    auto ins = db.Query(ctx, series(from, std::min(files, from + 99)) +
                                 "INSERT INTO attachments (message_id, name, data) SELECT "
                                 "value * 17, 'file' || value || '.pdf', randomblob(30000) FROM s");
    if (!ins) return ins.error();
  }
  return Ok();
}

}  // namespace zarnu::bench
