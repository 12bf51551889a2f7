// The restore from an export that setup runs: opening, release check, settings, database load,
// warnings and the clean-up after a failure.
#include "cmd/zarnu/shared/restore.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "cmd/zarnu/shared/stack_client.h"
#include "cmd/zarnu/shared/tables.h"
#include "internal/base/file.h"
#include "internal/base/url.h"
#include "internal/base/way_back.h"
#include "internal/components/install.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/mode/mode.h"
#include "internal/secrets/secrets.h"
#include "internal/sqld/sqld.h"
#include "internal/stack/stack.h"
#include "internal/ui/ui.h"
#include "internal/updater/meta.h"

namespace zarnu::cmd {

namespace {

namespace fs = std::filesystem;

// These names are looked up exactly as the archive spells them, so they must match what the export
// writes, as the server export does with gateway-resend.sqlite.gz.enc.
constexpr std::string_view kAppEntry = "app.sqlite.gz.enc";
constexpr std::string_view kMastraEntry = "mastra.sqlite.gz.enc";
constexpr std::string_view kBootEntry = "boot.env.gz.enc";
constexpr std::string_view kResendEntry = "gateway-resend.sqlite.gz.enc";
// Used only in the text that tells the operator what to remove by hand; the marker itself is
// removed through mode::Forget.
constexpr std::string_view kMarker = "/etc/zarnu/install-dir";

// The sqld namespace of a database URL that the stack's own sqld (zarnu-sqld) serves: the first
// label of its host; empty for any other URL.
std::string stackNamespace(std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return "";
  std::string host(authorityHost(parsed->host));
  // A database served elsewhere gives an empty name here, so loadDatabase skips the admin API and
  // loads into it as it stands.
  auto found = sqldHosts().find(host);
  if (found == sqldHosts().end() || found->second != "zarnu-sqld") return "";
  // A host such as "one.two" gives "one"; without a dot, find returns npos and the whole host is
  // the name.
  return host.substr(0, host.find('.'));
}

// Loads one database of the export through client: its namespace made first when the stack's
// own sqld holds it.
Result<void> loadDatabase(const Context& ctx, const stack::Stack& st, const envfile::File& env,
                          const hrana::Client& client, const fs::path& file, std::string_view url,
                          std::string_view what) {
  // A fresh volume of the stack's sqld holds no namespace: the database must be made before it
  // can be loaded.
  if (std::string ns = stackNamespace(url); !ns.empty()) {
    auto admin = st.PublishedPort(ctx, "zarnu-sqld", "9090/tcp");
    if (!admin) return Errorf("reaching zarnu-sqld: {}", admin.error());
    auto made =
        sqld::CreateNamespace(ctx, *admin, secrets::Secret(env.Value("SQLD_ADMIN_KEY")), ns);
    if (!made) return made.error();
  }
  ui::Faint("  loading the {} database from the export", what);
  auto loaded = dbcopy::Load(ctx, file, client);
  if (!loaded) return Errorf("loading the {} database: {}", what, loaded.error());
  return {};
}

// Expects the bare host, since inet_pton takes neither a port nor brackets. The 16 bytes are
// enough for the larger IPv6 form, and the parsed address is thrown away.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// Up to the creation of the temporary folder, errors return directly because nothing has been
// decrypted yet; folder itself stays if it was made. From then on each failure goes through fail.
Result<fromExport> openExport(const Context& ctx, const fs::path& path,
                              const identityFlags& identity, const fs::path& folder) {
  // Read first, so that a file that is no export fails before a passphrase is asked.
  auto meta = archive::ReadMetadata(path);
  if (!meta) return meta.error();
  auto id = identity.read(ctx);
  if (!id) return id.error();
  if (auto made = base::MakeDirs(folder, 0755); !made) return made.error();
  // The sweep runs before this run's own temporary folder exists, so it cannot touch it.
  if (auto swept = archive::CleanStale(folder); !swept) return swept.error();
  auto tmp = archive::TempDir(folder);
  if (!tmp) return tmp.error();

  fromExport ex;
  ex.meta = std::move(*meta);
  // ex takes the folder over before Extract writes into it, so that fail also removes the files of
  // an extraction that stopped halfway.
  ex.tmp = std::move(*tmp);
  auto fail = [&](Error err) -> Result<fromExport> {
    ex.close();
    return err;
  };
  auto files = archive::Extract(path, id->key, id->passphrase, ex.tmp.Path());
  if (!files) return fail(files.error());
  ex.files = std::move(*files);
  auto boot = ex.files.find(std::string(kBootEntry));
  if (boot == ex.files.end()) {
    return fail(Errorf("reading the export's boot.env: the export holds no {}", kBootEntry));
  }
  auto text = base::ReadFile(boot->second);
  if (!text) return fail(Errorf("reading the export's boot.env: {}", text.error()));
  auto env = export_::ParseEnv(*text);
  if (!env) return fail(Errorf("reading the export's boot.env: {}", env.error()));
  ex.boot = std::move(*env);
  return ex;
}

void fromExport::close() {
  (void)tmp.Remove();
  // The paths would point at deleted files. meta, boot and console stay, so notices still works
  // after close, whereas the loader's hook would then fail for want of its entries.
  files.clear();
}

Result<void> fromExport::checkRelease(std::string_view version) const {
  const std::string& wanted = meta.Header.AppVersion;
  // Both sides are compared as written: a text that is no version ranks below every version.
  if (updater::CompareVersions(version, wanted) >= 0) return {};
  return Errorf("This export needs Zarnu {} or later; run sudo zarnu self-update", wanted);
}

Result<void> fromExport::applyTo(envfile::File& env) const {
  for (const auto& line : boot.Lines()) {
    // Only the first "=" splits the line: "A=b=c" sets A to "b=c". A line without one sets the
    // whole line as a key with an empty value.
    auto eq = line.find('=');
    std::string key = line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (auto set = env.Set(key, value); !set) {
      return Errorf("the export's boot.env sets {} to a value that a .env cannot hold: {}", key,
                    set.error());
    }
  }
  return {};
}

components::Hook fromExport::loader(const stack::Stack& st, const envfile::File& env) {
  // The hook keeps the address of this export, so moving the export after this call would leave
  // the hook reading the emptied object.
  return [this, &st, &env](const Context& ctx) -> Result<void> {
    auto app = files.find(std::string(kAppEntry));
    auto mastra = files.find(std::string(kMastraEntry));
    // Both entries are checked, and both clients opened below, before the first load, so an
    // incomplete export or an unusable URL fails with neither database touched.
    if (app == files.end() || mastra == files.end()) {
      return Errorf("the export holds no {} or {}", kAppEntry, kMastraEntry);
    }
    // Read now: the finished install's values, as the sqld component set them.
    std::string appURL = env.Value("DATABASE_URL");
    std::string mastraURL = env.Value("MASTRA_DATABASE_URL");
    auto appClient = stackClient(ctx, st, appURL, env.Value("DATABASE_AUTH_TOKEN"));
    if (!appClient) return appClient.error();
    auto mastraClient = stackClient(ctx, st, mastraURL, env.Value("MASTRA_DATABASE_AUTH_TOKEN"));
    if (!mastraClient) return mastraClient.error();
    if (auto r = loadDatabase(ctx, st, env, *appClient, app->second, appURL, "app"); !r) {
      return r.error();
    }
    // The databases load one after the other with no common rollback: if this one fails, the app
    // database is already filled and the caller has to clean up.
    if (auto r = loadDatabase(ctx, st, env, *mastraClient, mastra->second, mastraURL, "Mastra");
        !r) {
      return r.error();
    }
    auto rows =
        appClient->Query(ctx, "SELECT mail_driver FROM instance_config WHERE is_current = 1");
    // Each level is tested before the next is read: the query worked, a row came back, it has a
    // column, and that holds text. A null or missing setting leaves console false.
    if (rows && !rows->Rows.empty() && !rows->Rows[0].empty() &&
        rows->Rows[0][0].kind() == hrana::Value::Kind::Text &&
        rows->Rows[0][0].text() == "console") {
      console = true;
    }
    return {};
  };
}

// Call it after the loader's hook has run, since console is false until then, and with the env of
// the new install, since boot holds the old address.
void fromExport::notices(const envfile::File& env) const {
  std::string before = boot.Get("BETTER_AUTH_URL");
  std::string after = env.Value("BETTER_AUTH_URL");
  // The addresses are compared as plain text, so a trailing slash alone counts as a change. An
  // export without the setting gives no warning, as there is nothing to compare with.
  if (!before.empty() && before != after) {
    ui::Warn(
        "BETTER_AUTH_URL changes from {} to {}, so register the Google, Microsoft and Zoho "
        "redirect URIs again for the new address, and every MCP client must sign in again.",
        before, after);
    ui::Warn(
        "Passkeys belong to the address users open, so a new address stops every user's passkeys "
        "working: users sign in with their authenticator app or a backup code, add new passkeys, "
        "then remove the old ones.");
  }
  // The driver can come from the restored database or from boot.env, and either one is enough for
  // the warning.
  if (console || boot.Get("ZARNU_MAIL_DRIVER") == "console") {
    ui::Warn(
        "The export sends mail through the Zarnu Cloud console, which works only on Cloud. Set "
        "outgoing mail: sudo zarnu config set ZARNU_MAIL_DRIVER=\u2026");
  }
  if (meta.File(kResendEntry)) {
    ui::Info(
        "The export holds a Resend gateway's database. Setup does not restore it; zarnu export "
        "decrypt writes it as gateway-resend.sqlite.");
  }
}

std::string exportDomain(std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return "";
  std::string host(authorityHost(parsed->host));
  if (host.empty() || host == "localhost" || isIPAddress(host)) return "";
  return host;
}

// Goes through every step even when an earlier one fails and collects the errors in problems, so
// one stuck container does not keep the folder or the other volumes in place.
Error undoFailedRestore(const Context& /*ctx*/, const stack::Stack& st, const fs::path& folder,
                        const Error& cause) {
  // An interrupted setup still cleans up: nothing cancels this context.
  Context ctx = Context::Background();
  std::vector<std::string> problems;
  auto managed = st.Managed(ctx);
  if (!managed) {
    problems.push_back(managed.error().message());
  } else {
    // Containers go before volumes, because an engine does not remove a volume that a container
    // still uses.
    for (const auto& [name, _] : *managed) {
      auto removed = st.Engine->ContainerRemove(ctx, name, stack::Force::Yes);
      if (!removed && !removed.error().Is(stack::ErrNotFound)) {
        problems.push_back(removed.error().message());
      }
    }
  }
  for (auto volume : kStackVolumes) {
    auto removed = st.Engine->VolumeRemove(ctx, std::string(volume), stack::Force::Yes);
    // Setup may have failed before it made this volume, so one that is not there counts as
    // removed.
    if (!removed && !removed.error().Is(stack::ErrNotFound)) {
      problems.push_back(removed.error().message());
    }
  }
  std::error_code ec;
  // A folder that does not exist sets no error, so a setup that failed before making it still
  // counts as cleaned up.
  fs::remove_all(folder, ec);
  if (ec) problems.push_back(fmt::format("removing {}: {}", folder.string(), ec.message()));
  if (auto forgot = mode::Forget(); !forgot) problems.push_back(forgot.error().message());

  if (problems.empty()) {
    return Errorf(
               "{}\nRestoring the export failed, so setup removed what it had made; fix the cause "
               "and run setup again",
               cause)
        .With(base::WayBack{"setup removed what it had made"});
  }
  // Built once because both the message and the WayBack end with it, which keeps the two
  // instructions the same.
  const std::string left =
      fmt::format("remove {}, {} and the zarnu-* containers by hand before setup again",
                  folder.string(), kMarker);
  return Errorf(
             "{}\nRestoring the export failed, and removing the half-made install also failed "
             "({}); {}",
             cause, fmt::join(problems, "; "), left)
      .With(base::WayBack{fmt::format("removing the half-made install failed ({}); {}",
                                      fmt::join(problems, "; "), left)});
}

}  // namespace zarnu::cmd
