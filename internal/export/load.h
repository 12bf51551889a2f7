// The reverse of an export away from an install: the archive's two databases loaded into two
// empty libSQL databases and the environment to deploy the app with on them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/export/env.h"
#include "internal/export/run.h"
#include "internal/hrana/hrana.h"
#include "internal/keys/keys.h"

namespace zarnu::export_ {

// The option names that CheckTargets puts into its messages.
struct TargetNames {
  std::string_view App, AppToken, Mastra, MastraToken;
};

// The names of Load (and db load).
inline constexpr TargetNames kLoadNames = {"--database-url", "--database-token", "--mastra-url",
                                           "--mastra-token"};

// What a successful Load gives.
struct LoadResult {
  export_::Env Env;             // the archive's boot.env plus the new database settings
  std::string AppVersion;       // the release in the archive's header, whose preflight runs first
  bool AuthURLChanged = false;  // BETTER_AUTH_URL was replaced by the new address
  std::string PreviousAuthURL;  // BETTER_AUTH_URL as boot.env had it; empty without one
};

// The app's database driver for an address, told by its scheme in any letter case: ws, wss,
// http and https give "sqld", libsql gives "turso". Fails with "%q is not a URL" or "%q needs a
// libsql:// address (Turso) or an http(s):// or ws(s):// address (sqld)".
Result<std::string> Driver(std::string_view address);

// The common driver of two target databases, checked in order: each address's driver (the
// option name in front of the error), the same driver for both, and a token for each (not
// trimmed; sqld needs one too).
Result<std::string> CheckTargets(const TargetNames& names, std::string_view app_url,
                                 std::string_view app_token, std::string_view mastra_url,
                                 std::string_view mastra_token);

// Opens the archive with key (or passphrase without a key), loads its app and Mastra databases
// into the two targets, which must both be empty before anything is decrypted, and rebuilds the
// environment: boot.env, then ZARNU_DB_DRIVER, DATABASE_URL, DATABASE_AUTH_TOKEN,
// MASTRA_DATABASE_URL and MASTRA_DATABASE_AUTH_TOKEN, and BETTER_AUTH_URL replaced in place
// by a new, different auth_url. The plain files live in a temporary folder beside the archive
// that never outlives the call.
Result<LoadResult> Load(const Context& ctx, const std::filesystem::path& archive_path,
                        const std::optional<keys::PrivateKey>& key,
                        const keys::Passphrase& passphrase, std::string_view app_url,
                        std::string_view app_token, std::string_view mastra_url,
                        std::string_view mastra_token, std::string_view auth_url,
                        const LineFunc& logf = nullptr);

// For this package: how Load reaches a target database (hrana::New; tests route by host).
using Connector = std::function<Result<hrana::Client>(std::string_view url, std::string token)>;

// For this package: Load with the targets reached through connect.
Result<LoadResult> load(const Context& ctx, const std::filesystem::path& archive_path,
                        const std::optional<keys::PrivateKey>& key,
                        const keys::Passphrase& passphrase, std::string_view app_url,
                        std::string_view app_token, std::string_view mastra_url,
                        std::string_view mastra_token, std::string_view auth_url,
                        const LineFunc& logf, const Connector& connect);

}  // namespace zarnu::export_
