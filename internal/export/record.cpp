/*
 * Turns the facts of a finished export into one row of the app database. record looks for the
 * table first, then sends a single insert holding the plain values together with the two JSON
 * texts from recipientsJSON and locationsJSON, under a key from newID. localLocation and hostname
 * describe a file on this machine, and what they return reaches the row through the Locations its
 * caller fills. Nothing is kept between calls.
 */
#include "internal/export/record.h"

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/secrets/secrets.h"

namespace zarnu::export_ {

namespace {

constexpr auto kEscape = base::JSONEscape::Go;

void appendOptional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    base::AppendJSONString(out, *s, kEscape);
  } else {
    out += "null";
  }
}

int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string recipientsJSON(const std::vector<keys::Public>& recipients) {
  std::string out = "[";
  for (const auto& r : recipients) {
    // The opening bracket is one character, so a longer text means an element is already there and
    // a comma is due. An empty list stays [].
    if (out.size() > 1) out += ',';
    recipientEntry e{keys::Fingerprint(r.Key), r.KDF.has_value()};
    out += "{\"fingerprint\":";
    base::AppendJSONString(out, e.Fingerprint, kEscape);
    out += ",\"passphrase\":";
    out += e.Passphrase ? "true" : "false";
    out += '}';
  }
  return out + "]";
}

std::string locationsJSON(const std::vector<export_::Location>& locations) {
  std::string out = "[";
  for (const auto& l : locations) {
    if (out.size() > 1) out += ',';
    out += "{\"kind\":";
    base::AppendJSONString(out, l.Kind, kEscape);
    out += ",\"location\":";
    base::AppendJSONString(out, l.Location, kEscape);
    out += ",\"host\":";
    appendOptional(out, l.Host);
    out += ",\"endpoint\":";
    appendOptional(out, l.Endpoint);
    out += '}';
  }
  return out + "]";
}

Result<bool> record(const Context& ctx, const hrana::Client& app, const recordRow& row) {
  auto found =
      app.Query(ctx, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?",
                {"export_record"});
  if (!found) return found.error();
  int64_t count = 0;
  // An answer without a row or column leaves count at 0 and is treated like a missing table.
  if (!found->Rows.empty() && !found->Rows.front().empty()) {
    auto n = hrana::Int(found->Rows.front().front());
    if (!n) return n.error();
    count = *n;
  }
  if (count == 0) return false;

  // Stays unassigned for a forced export, which binds it as NULL.
  hrana::Value since;
  if (row.MaintenanceSince) since = unixMillis(*row.MaintenanceSince);
  // The values are bound by position, so their order has to follow the column list: since is fifth
  // in both.
  auto inserted = app.Execute(
      ctx, {{"INSERT INTO export_record (id, created_at, app_version, migration, "
             "maintenance_since, file_name, size, sha256, recipients, locations, instance_url) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {newID(), unixMillis(row.Created), row.AppVersion, row.Migration, since, row.FileName,
              row.Size, row.SHA256, recipientsJSON(row.Recipients), locationsJSON(row.Locations),
              row.InstanceURL}}});
  if (!inserted) return inserted.error();
  return true;
}

export_::Location localLocation(std::string_view kind, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::string where = path.string();
  if (!ec) {
    // Works on the text alone: /srv/exports/../a.tar becomes /srv/a.tar without following symbolic
    // links or needing the file to exist.
    abs = abs.lexically_normal();
    where = abs.string();
    // A clean path ends in no separator, the root alone excepted.
    if (where.size() > 1 && where.ends_with('/')) where.pop_back();
  }
  return {.Kind = std::string(kind), .Location = where, .Host = hostname(), .Endpoint = {}};
}

std::optional<std::string> hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return std::nullopt;
  // POSIX does not promise a terminating zero when the name is cut to fit, so one is set before
  // the buffer is read as a C string.
  name[HOST_NAME_MAX] = '\0';
  std::string s(name);
  if (s.empty()) return std::nullopt;
  return s;
}

std::string newID() { return secrets::Hex(16).Reveal(); }

}  // namespace zarnu::export_
