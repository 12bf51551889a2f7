// Seeding a new install with an export: the archive opened into a temporary folder, its
// settings copied into the new .env, the hook that loads its two databases into the new stack,
// the warnings after the restore, and the clean-up after a failed first run. Used by setup.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "cmd/zarnu/shared/identity.h"
#include "internal/archive/archive.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/fwd.h"
#include "internal/envfile/envfile.h"
#include "internal/export/env.h"
#include "internal/stack/fwd.h"

namespace zarnu::cmd {

// The stack's named volumes, in the order the clean-up after a failed restore removes them. An
// engine that holds any of them holds an install's data.
inline constexpr std::string_view kStackVolumes[] = {
    "zarnu-sqld",           "zarnu-sqld-resend", "zarnu-redis",        "zarnu-objstore",
    "zarnu-gateway-resend", "zarnu-caddy-data",  "zarnu-caddy-config", "zarnu-updater",
};

// An export opened for setup. The decrypted files live in tmp until close() or the end of the
// fromExport, whichever comes first.
struct fromExport {
  archive::Metadata meta;
  archive::TempFolder tmp;
  // Entry name ("app.sqlite.gz.enc") to the plain file in tmp.
  std::map<std::string, std::filesystem::path> files;
  export_::Env boot;
  // The restored app sends mail through the hosted console; set only by the loader's hook.
  bool console = false;

  // Removes tmp with everything in it; nothing on an export that was never opened. Errors are
  // ignored.
  void close();

  // Passes when "v"+version is at least "v"+the export's app version in semantic-version order
  // (a text that is no version ranks below every version). Otherwise fails with "This export
  // needs Zarnu <app version> or later; run sudo zarnu self-update".
  Result<void> checkRelease(std::string_view version) const;

  // Sets every key of boot.env in env, in order (the key's first line takes the value, its later
  // lines go; a new key is appended). A value that env refuses (one with a line break, which
  // only a hand-made archive carries) fails with "the export's boot.env sets KEY to a value that
  // a .env cannot hold: <cause>"; the keys before it are set by then.
  Result<void> applyTo(envfile::File& env) const;

  // The install's AfterSqld hook that loads the export's databases into the new stack. When it
  // runs it reads the database URLs and tokens from env, creates the sqld namespace of every
  // URL that the stack's own sqld serves (through the admin API that zarnu-sqld publishes on
  // 9090/tcp, with env's SQLD_ADMIN_KEY), loads the app database ("loading the app database:
  // <cause>") and the Mastra database ("loading the Mastra database: <cause>"), and marks console
  // when the restored instance_config says so (a failed query is no error). The hook holds st,
  // env and this export by reference: all three must outlive it.
  components::Hook loader(const stack::Stack& st, const envfile::File& env);

  // Prints the warnings after a successful restore: a changed BETTER_AUTH_URL (two lines), mail
  // through the hosted console, and a Resend gateway database that was not restored.
  void notices(const envfile::File& env) const;
};

// Opens the export at path for setup: reads its metadata (a file that is no export fails before
// identity asks anything), reads the identity, creates folder (with its parents, 0755), sweeps
// stale temporary folders from it, makes a new one there and decrypts every file into it, then
// parses boot.env ("reading the export's boot.env: <cause>"). Errors of the archive reader and
// the identity flags come unchanged; from the decryption on, a failure removes the temporary
// folder.
Result<fromExport> openExport(const Context& ctx, const std::filesystem::path& path,
                              const identityFlags& identity, const std::filesystem::path& folder);

// The domain that setup offers from the export's BETTER_AUTH_URL: its host name without port or
// brackets; empty for a value that does not parse, has no host (a bare domain), is "localhost"
// or an IP address.
std::string exportDomain(std::string_view url);

// Removes what a failed first run of a restoring setup made: the managed containers, the stack's
// eight named volumes, the install folder and the install-dir marker, under a context that is
// never cancelled. Returns cause followed by a line that says whether everything went; with
// problems, they are named with what to remove by hand. cause stays recognisable (Is, Find);
// the line's gist is the error's base::WayBack.
Error undoFailedRestore(const Context& ctx, const stack::Stack& st,
                        const std::filesystem::path& folder, const Error& cause);

}  // namespace zarnu::cmd
