// The install's state file zarnu.json (what is installed in an install folder) and the install
// lock that serialises every change of it across processes.
//
// Reading the state needs no lock. Every change goes through a held Lock: Acquire or
// TryAcquire, then Lock::Update, then Release (or the destructor); Update does all three.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::state {

// The image triple of an app release: full image references.
struct Images {
  std::string App;        // "app"
  std::string Preflight;  // "preflight"
  std::string Worker;     // "worker"
  bool operator==(const Images&) const = default;
};

// The app release the install runs; Version is empty when no release is pinned.
struct App {
  std::string Version;   // "version"
  state::Images Images;  // "images"
  bool operator==(const App&) const = default;
};

// The records of the components. A component is on exactly while its record is present.
struct Sqld {
  bool operator==(const Sqld&) const = default;
};
struct Caddy {
  std::string Domain;  // "domain": the host name the site is served on
  bool operator==(const Caddy&) const = default;
};
struct Updater {
  std::string Mode;  // "mode": "systemd" or "docker"
  bool operator==(const Updater&) const = default;
};
struct Worker {
  int Replicas = 0;  // "replicas"
  bool operator==(const Worker&) const = default;
};
struct Redis {
  bool operator==(const Redis&) const = default;
};
struct Objstore {
  std::string DataDir;  // "dataDir": host folder, empty for the named volume
  bool Direct = false;  // "direct"
  bool operator==(const Objstore&) const = default;
};
struct GatewayResend {
  std::string Domain;          // "domain"
  std::string Host;            // "host"
  std::string Database;        // "database": "own" or "stack"
  std::string Blobs;           // "blobs": "dir" or "objstore"
  std::string Version;         // "version"
  std::string ResendDomainID;  // "resendDomainId", left out when empty
  std::string WebhookID;       // "webhookId", left out when empty
  bool operator==(const GatewayResend&) const = default;
};
// One Cloudflare gateway, kept under its normalised mail domain.
struct GatewayCloudflare {
  std::string AccountID;               // "accountId"
  std::string ZoneID;                  // "zoneId"
  std::string D1ID;                    // "d1Id"
  std::string Endpoint;                // "endpoint"
  std::vector<std::string> Addresses;  // "addresses", left out when empty
  std::string Version;                 // "version"
  bool operator==(const GatewayCloudflare&) const = default;
};
// One SES gateway, kept under its normalised mail domain.
struct GatewaySES {
  std::string Region;    // "region"
  std::string Account;   // "account"
  std::string Endpoint;  // "endpoint"
  std::string RuleSet;   // "ruleSet"
  std::string Version;   // "version"
  bool operator==(const GatewaySES&) const = default;
};

// The enabled components with their settings. A per-domain map that is empty counts as absent
// and is left out of the file.
struct Components {
  std::optional<state::Sqld> Sqld;                                    // "sqld"
  std::optional<state::Caddy> Caddy;                                  // "caddy"
  std::optional<state::Updater> Updater;                              // "updater"
  std::optional<state::Worker> Worker;                                // "worker"
  std::optional<state::Redis> Redis;                                  // "redis"
  std::optional<state::Objstore> Objstore;                            // "objstore"
  std::optional<state::GatewayResend> GatewayResend;                  // "gateway-resend"
  std::map<std::string, state::GatewayCloudflare> GatewayCloudflare;  // "gateway-cloudflare"
  std::map<std::string, state::GatewaySES> GatewaySES;                // "gateway-ses"
  bool operator==(const Components&) const = default;
};

// The upgrade manager's bookkeeping.
struct UpdaterRecord {
  // The release before the last switch; written as null when there is none.
  std::optional<state::Images> Previous;  // "previous"
  // The time of the database snapshot kept for an undo; empty when none.
  std::string SnapshotAt;  // "snapshotAt"
  // The last upgrade or rollback run as raw JSON text (the updater's Upgrade message in its
  // protobuf JSON form), member order as stored; "null" when there has been none. Load turns
  // an empty value into "null" and writing treats empty as "null"; other text must be JSON.
  std::string Last = "null";  // "last"
  bool operator==(const UpdaterRecord&) const = default;
};

// A long operation that holds the install lock now.
struct Operation {
  std::string Kind;       // "kind": "move" (a database move) or "export" (a server-side export)
  std::string StartedAt;  // "startedAt": RFC 3339, fractional seconds optional
  bool operator==(const Operation&) const = default;
};

// What RunningOperation reports: "A database move" or "An export", and when it started.
struct RunningInfo {
  std::string Label;
  TimePoint Start;
  bool operator==(const RunningInfo&) const = default;
};

// The install's state record, stored as zarnu.json. The defaults are those of New().
struct State {
  int SchemaVersion = 1;                      // "schemaVersion": always written as 1
  std::string WrittenBy;                      // "writtenBy": the tool that last wrote it
  int AppPort = 3000;                         // "appPort": the app's port on 127.0.0.1
  state::App App;                             // "app"
  state::Components Components;               // "components"
  UpdaterRecord Updater;                      // "updater"
  std::vector<std::string> ExportRecipients;  // "exportRecipients", left out when empty
  std::optional<Operation> Running;           // "running", left out when absent

  // The long operation recorded in Running, when its kind is "move" or "export" and its
  // start time reads as RFC 3339; nothing otherwise.
  std::optional<RunningInfo> RunningOperation() const;
  // The start of the upgrade or rollback recorded in Updater.Last, when that record's "state"
  // is exactly "UPGRADE_STATE_RUNNING" and its "startedAt" reads as RFC 3339; nothing for no
  // record, another state, JSON that does not decode or a time that does not parse.
  std::optional<TimePoint> RunningUpgradeStart() const;
  // What holds the install lock while the record says a long operation runs: "an export", "a
  // database move", "an upgrade to 3.5.0", "a rollback to 3.4.0"; "a change" for anything else.
  std::string Holder() const;

  bool operator==(const State&) const = default;
};

// "zarnu.json does not exist": the folder holds no install.
extern const Error ErrNotExist;
// "another zarnu command is changing this install": the install lock is held elsewhere (by
// another process, or by another Lock of this one).
extern const Error ErrBusy;

// A fresh record: schema version 1, app port 3000, Updater.Last "null", nothing else set.
State New();

// The state file of the install in dir: dir/zarnu.json.
std::filesystem::path Path(const std::filesystem::path& dir);

// Reads and decodes Path(dir). Fails with ErrNotExist when the file is missing, with the read
// error as it is for any other read failure, with "zarnu.json: <cause>" when the file is not
// JSON or a key has the wrong type, and with "zarnu.json was written by Zarnu CLI <version>;
// run sudo zarnu self-update" for a schema version of 2 or more. A file this process may not read
// fails with "open <path>: Permission denied; run it with sudo". Key names match without
// regard to letter case, unknown keys are ignored and absent keys keep the defaults of New();
// an empty Updater.Last reads as "null" and an AppPort of 0 as 3000.
Result<State> Load(const std::filesystem::path& dir);

// A change of the state, applied to the record just loaded; its error keeps the file as it is.
using Change = std::function<Result<void>(State&)>;

// Told, once, that Acquire has waited longer than a second for the lock, and what holds it as
// the state file says then (State::Holder; "a change" when it cannot be read).
using WaitNotice = std::function<void(std::string_view holder)>;

// A held install lock of one folder: an exclusive flock(2) on dir/zarnu.lock through an open
// file description of its own, so that it conflicts with every other Lock, in this process as
// well as in others. A process that ends, however it ends, leaves no lock behind. Move-only;
// the destructor releases it.
class Lock {
 public:
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Loads the state of the lock's folder, applies change to it and writes it back (schema
  // version 1, this tool's version as writer); returns the record as written. An error of the
  // load or of change is returned unchanged and nothing is written; a write error is returned
  // unchanged and leaves the old file in place. Fails when the lock was released.
  Result<State> Update(const Change& change);
  // Gives the lock up. Doing so again does nothing.
  void Release();

 private:
  Lock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  friend Result<Lock> Acquire(const Context& ctx, const std::filesystem::path& dir,
                              const WaitNotice& waiting);
  friend Result<Lock> TryAcquire(const std::filesystem::path& dir);

  std::filesystem::path dir_;
  int fd_ = -1;
};

// Takes the install lock of dir, waiting while another holder has it, until ctx is done (then
// the context's error, wrapped). The folder must exist; the lock file is made with mode 0600.
// waiting, when given, hears of a wait longer than a second.
Result<Lock> Acquire(const Context& ctx, const std::filesystem::path& dir,
                     const WaitNotice& waiting = nullptr);
// Takes the install lock of dir without waiting: ErrBusy when another holder has it.
Result<Lock> TryAcquire(const std::filesystem::path& dir);

// Writes the first state file of the install in dir while holding its lock (waiting for it),
// and releases the lock again before it returns. Sets st.SchemaVersion to 1 and st.WrittenBy
// to this tool's version. Refuses, writing nothing, when the state file exists already: an
// install is never overwritten (that error Is(base::ErrExist)).
Result<void> Create(const Context& ctx, const std::filesystem::path& dir, State& st);

// One change of the state file under the install lock: Acquire (waiting), Lock::Update,
// Release. Returns the record as written; errors as Acquire and Lock::Update give them.
Result<State> Update(const Context& ctx, const std::filesystem::path& dir, const Change& change,
                     const WaitNotice& waiting = nullptr);

}  // namespace zarnu::state
