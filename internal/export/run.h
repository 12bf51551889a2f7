// The export of one running deployment: the checks that the environment is the one the app runs
// with, that the app is in maintenance, that no workflow work runs and that the output folder
// has room; then the dumps of both databases, the archive, the optional upload and the app's
// export_record row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/export/env.h"
#include "internal/export/fwd.h"
#include "internal/export/record.h"
#include "internal/export/s3.h"
#include "internal/hrana/hrana.h"
#include "internal/http/http.h"
#include "internal/keys/keys.h"

namespace zarnu::export_ {

// Where long operations report their steps ("copying the app database"), one line per call.
using LineFunc = std::function<void(std::string_view line)>;

// The arguments of Run; a zero value means the default.
struct Options {
  export_::Env Env;                      // the deployment's environment (required)
  std::vector<keys::Public> Recipients;  // at least one
  std::filesystem::path OutDir;          // the archive's folder; empty: "."
  std::string AppURL;                    // asked for maintenance; empty: BETTER_AUTH_URL
  std::vector<std::string> DropEnv;      // keys left out of boot.env
  bool Force = false;                    // skip the maintenance check; needs AppVersion
  std::string AppVersion;                // empty: the version that the app reports
  std::optional<http::Client> HTTP;      // none: a client with a 30-second limit
  Duration Poll{0};                      // between two checks for running work; 0: 5 s
  Duration Wait{0};                      // how long running work may take; 0: 300 s
  base::Clock* Clock = nullptr;          // the run's time and pauses; none: the wall clock
  LineFunc Logf;                         // progress lines; none: nothing is printed
  // Used instead of the clients made from Env, only when both are set.
  std::optional<hrana::Client> AppDB, MastraDB;
  // When set, the start of the maintenance, and no maintenance check is made.
  std::optional<TimePoint> MaintenanceSince;
  std::vector<archive::Source> Extra;  // further files, after the three standard ones
  std::string LocalKind;               // the local Location's kind; empty: "local"
  std::optional<S3Target> S3;          // where to upload the archive
  bool KeepLocal = false;              // keep the local archive after an upload
  // Live: the databases may change while they are read (a deployment elsewhere), so a table
  // whose rows copied differ from its count is a warning in RunResult::Warnings. Still: nothing
  // writes to them (the server's app in maintenance), and such a table fails the run.
  dbcopy::SourceState Databases = dbcopy::SourceState::Live;
};

// What a successful Run gives.
struct RunResult {
  // The S3 location first when uploading, then the local one when the file stays.
  std::vector<Location> Locations;
  bool Recorded = false;  // the export_record row was written
  // CONSOLE_MAIL_URL is set: the hosted console lists the export, so no row is written.
  bool Console = false;
  std::optional<Error> RecordErr;  // why the row was not written; the export succeeded
  std::string SHA256;              // lower-case hex of the archive file
  std::filesystem::path Path;      // empty when the local file was deleted after an upload
  int64_t Size = 0;
  std::vector<std::string> Fingerprints;  // one per recipient, in order
  std::string AppVersion;
  std::optional<TimePoint> MaintenanceSince;  // none with Force
  // Sentences for the operator about a live source: one per table that changed while it was
  // copied ("The app database changed while it was copied: …").
  std::vector<std::string> Warnings;
};

// Exports the deployment: every check before anything is copied, the cheap ones first. The
// temporary folder with the plain copies never outlives the call; the app stays in maintenance.
Result<RunResult> Run(const Context& ctx, Options options);

// "turso" when url parses and its host (port removed) ends with "." and the managed libSQL
// domain (settings::TursoDomain, byte for byte); "sqld" otherwise, an unparsable URL included.
std::string Source(std::string_view url);

// The app's 32-byte key from its standard base64 text (white space trimmed); otherwise
// "ZARNU_ENCRYPTION_KEY must be 32 bytes, base64-encoded".
Result<std::string> EncryptionKey(std::string_view text);

// Opens a value the app sealed: "v1:NONCE:TAG:CIPHERTEXT" (standard base64) under AES-256-GCM
// with a nonce of its own length (an empty one fails) and no additional data. Fails with
// "the value is not sealed with v1", the base64 error or the cipher's error.
Result<std::string> Unseal(std::string_view key, std::string_view sealed);

// Proves that key_text is the key the app runs with: it must open the current row of
// instance_config. Every unseal failure gives one fixed "does not open" message.
Result<void> CheckEncryptionKey(const Context& ctx, const hrana::Client& app,
                                std::string_view key_text);

// What the app says about its maintenance.
struct Maintenance {
  TimePoint Since;
  std::string Version;  // Zarnu-Version without one leading "v"; empty without the header
};

// GETs url (Accept: application/json, redirects followed as the client does); only a 503 with
// a non-empty Zarnu-Maintenance (RFC 3339) counts as maintenance.
Result<Maintenance> CheckMaintenance(const Context& ctx, const http::Client& client,
                                     std::string_view url);

// Waits until no workflow run or tick holds a lease, checking every poll for at most wait;
// logs the waiting line once. The pause ends early with the context.
Result<void> WaitForWork(const Context& ctx, const hrana::Client& app, Duration poll, Duration wait,
                         base::Clock& clock, const LineFunc& logf);

// For this package: the newest applied migration of the app database.
Result<std::string> lastMigration(const Context& ctx, const hrana::Client& app);

// For this package: the free-space figure of a folder (archive::FreeBytes; tests replace it).
using FreeFunc = std::function<Result<uint64_t>(const std::filesystem::path&)>;

// Fails unless folder has room for the export of the databases dbs with the extra files already
// written: the plain copies of the databases, the archive writer's encrypted work copies and the
// partial archive are there at once, so the need is 3.3 times the databases (data that does not
// compress keeps its size) and 2.2 times the extra files. Otherwise "%s has %d MB free; this
// export needs about %d MB (the databases are %d MB, held at once in plain form, encrypted, and
// in the archive being written)", the last figure counting the extra files too. An extra file
// that cannot be examined counts as 0.
Result<void> CheckSpace(const Context& ctx, const std::vector<const hrana::Client*>& dbs,
                        const std::filesystem::path& folder,
                        const std::vector<archive::Source>& extra,
                        const FreeFunc& free = archive::FreeBytes);

}  // namespace zarnu::export_
