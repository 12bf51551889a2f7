// The app's list of exports: one row of its export_record table per export, and the facts about
// an archive that the row and the export's result carry (its SHA-256, where it is kept).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"
#include "internal/keys/keys.h"

namespace zarnu::export_ {

// One place where an archive is kept.
struct Location {
  std::string Kind;      // "local" (or the run's local kind) for a file, "s3" for an object
  std::string Location;  // the file's absolute path, or the object's s3://bucket/key
  std::optional<std::string> Host;      // the machine holding the file; none for S3 or unknown
  std::optional<std::string> Endpoint;  // the custom S3 endpoint; none for a file or AWS's own
};

// For this package: one recipient as the row lists it.
struct recipientEntry {
  std::string Fingerprint;  // keys::Fingerprint of the recipient's key
  bool Passphrase = false;  // the key was derived from a passphrase (it carries a KDF)
};

// For this package: the values of one export_record row.
struct recordRow {
  TimePoint Created;  // the archive's creation time
  std::string AppVersion;
  std::string Migration;                      // the newest applied migration of the app database
  std::optional<TimePoint> MaintenanceSince;  // none for a forced export
  std::string FileName;                       // without its folder
  int64_t Size = 0;
  std::string SHA256;  // lower-case hex
  std::vector<keys::Public> Recipients;
  std::vector<export_::Location> Locations;  // in the run's order
  std::string InstanceURL;                   // the environment's BETTER_AUTH_URL
};

// For this package: adds the row to the app database's export_record table. First asks whether
// the table exists (a release that predates it has none): without it nothing is written and the
// result is false with no error. Otherwise inserts the row with a fresh id, the times in
// milliseconds since the Unix epoch (maintenance_since NULL without a start) and the recipients
// and locations as compact JSON arrays, members in the order of the structs above, absent
// values as null and <, >, &, U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028 and
// \u2029. True once the row is written; a failure of either statement is returned as the
// database client gives it.
Result<bool> record(const Context& ctx, const hrana::Client& app, const recordRow& row);

// For this package: the JSON arrays of the row, as record writes them.
std::string recipientsJSON(const std::vector<keys::Public>& recipients);
std::string locationsJSON(const std::vector<export_::Location>& locations);

// For this package: a file on this machine: kind, the absolute form of path (path as given
// when it cannot be made absolute), hostname() and no endpoint.
export_::Location localLocation(std::string_view kind, const std::filesystem::path& path);

// For this package: the machine's host name; none when it cannot be read or is empty.
std::optional<std::string> hostname();

// For this package: 16 bytes of the secure random source as 32 lower-case hex digits.
std::string newID();

}  // namespace zarnu::export_
