/*
 * Turns an archive back into two loaded libSQL databases and the environment to run the app on
 * them. Load supplies the real connector and hands over to load, which checks addresses, tokens,
 * the archive's header and the emptiness of both targets before it uses the key. Then it decrypts
 * into a temporary folder beside the archive, fills the app database and after it the Mastra one,
 * and last reads boot.env from that folder and lays the new settings over it.
 */
#include "internal/export/load.h"

#include <system_error>

#include "internal/archive/archive.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/hrana/hrana.h"

namespace zarnu::export_ {

namespace fs = std::filesystem;

namespace {

template <class... Args>
void loadStep(const LineFunc& logf, fmt::format_string<Args...> format, Args&&... args) {
  if (logf) logf(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

Result<std::string> Driver(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u) return Errorf("{} is not a URL", base::Quote(address));
  // ParseURL gives the scheme in lower case.
  if (u->scheme == "ws" || u->scheme == "wss" || u->scheme == "http" || u->scheme == "https") {
    return std::string("sqld");
  }
  if (u->scheme == "libsql") return std::string("turso");
  return Errorf("{} needs a libsql:// address (Turso) or an http(s):// or ws(s):// address (sqld)",
                base::Quote(address));
}

Result<std::string> CheckTargets(const TargetNames& names, std::string_view app_url,
                                 std::string_view app_token, std::string_view mastra_url,
                                 std::string_view mastra_token) {
  auto app = Driver(app_url);
  if (!app) return Errorf("{}: {}", names.App, app.error());
  auto mastra = Driver(mastra_url);
  if (!mastra) return Errorf("{}: {}", names.Mastra, mastra.error());
  // Compared before the tokens, so a mixed pair without tokens gets this message and not the one
  // about tokens.
  if (*app != *mastra) {
    return Errorf(
        "{} and {} must both be Turso (libsql://) or both be sqld (http(s):// or ws(s)://), "
        "because the app runs one database driver",
        names.App, names.Mastra);
  }
  if (app_token.empty() || mastra_token.empty()) {
    return Errorf("pass {} and {}: the app needs a token for each database", names.AppToken,
                  names.MastraToken);
  }
  return *app;
}

Result<LoadResult> Load(const Context& ctx, const fs::path& archive_path,
                        const std::optional<keys::PrivateKey>& key,
                        const keys::Passphrase& passphrase, std::string_view app_url,
                        std::string_view app_token, std::string_view mastra_url,
                        std::string_view mastra_token, std::string_view auth_url,
                        const LineFunc& logf) {
  return load(ctx, archive_path, key, passphrase, app_url, app_token, mastra_url, mastra_token,
              auth_url, logf, [](std::string_view url, std::string token) {
                return hrana::New(url, std::move(token));
              });
}

Result<LoadResult> load(const Context& ctx, const fs::path& archive_path,
                        const std::optional<keys::PrivateKey>& key,
                        const keys::Passphrase& passphrase, std::string_view app_url,
                        std::string_view app_token, std::string_view mastra_url,
                        std::string_view mastra_token, std::string_view auth_url,
                        const LineFunc& logf, const Connector& connect) {
  // Needs neither network nor file, so it goes first. Reading the metadata needs no key and
  // catches a missing archive before either target is contacted.
  auto driver = CheckTargets(kLoadNames, app_url, app_token, mastra_url, mastra_token);
  if (!driver) return driver.error();
  auto meta = archive::ReadMetadata(archive_path);
  if (!meta) return meta.error();

  auto app = connect(app_url, std::string(app_token));
  if (!app) return Errorf("--database-url: {}", app.error());
  auto mastra = connect(mastra_url, std::string(mastra_token));
  if (!mastra) return Errorf("--mastra-url: {}", mastra.error());
  // Both targets are checked before either is written, so a filled Mastra target cannot leave a
  // loaded app database behind.
  if (auto empty = dbcopy::Empty(ctx, *app); !empty) {
    return Errorf("--database-url: {}", empty.error());
  }
  if (auto empty = dbcopy::Empty(ctx, *mastra); !empty) {
    return Errorf("--mastra-url: {}", empty.error());
  }

  fs::path folder = archive_path.parent_path();
  // A bare name such as "export.tar" has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  if (auto cleaned = archive::CleanStale(folder); !cleaned) return cleaned.error();
  // tmp must stay alive until boot.env is read, because the paths in files point into its folder.
  auto tmp = archive::TempDir(folder);
  if (!tmp) return tmp.error();

  loadStep(logf, "decrypting the archive");
  // Only these three are asked for; an extra such as Caddyfile.gz.enc is not. files is keyed by
  // the archive names, so the keys end in .gz.enc although the extracted files are plain.
  auto files = archive::Extract(archive_path, key, passphrase, tmp->Path(),
                                {"app.sqlite.gz.enc", "mastra.sqlite.gz.enc", "boot.env.gz.enc"});
  if (!files) return files.error();

  loadStep(logf, "loading the app database");
  if (auto loaded = dbcopy::Load(ctx, files->at("app.sqlite.gz.enc"), *app); !loaded) {
    return Errorf("loading the app database: {}", loaded.error());
  }
  loadStep(logf, "loading the Mastra database");
  // No rollback spans the two databases. After a failure here the app target is filled, and a
  // second try with it would stop at the empty check, so the message says how far the load got.
  if (auto loaded = dbcopy::Load(ctx, files->at("mastra.sqlite.gz.enc"), *mastra); !loaded) {
    return Errorf("loading the Mastra database (the app database is already loaded): {}",
                  loaded.error());
  }

  auto text = base::ReadFile(files->at("boot.env.gz.enc"));
  if (!text) return text.error();
  auto env = ParseEnv(*text);
  if (!env) return Errorf("reading boot.env: {}", env.error());

  LoadResult r;
  r.Env = std::move(*env);
  r.AppVersion = meta->Header.AppVersion;
  // Set after boot.env is parsed, so the targets of this call win over values in it.
  r.Env.Set("ZARNU_DB_DRIVER", *driver);
  r.Env.Set("DATABASE_URL", std::string(app_url));
  r.Env.Set("DATABASE_AUTH_TOKEN", std::string(app_token));
  r.Env.Set("MASTRA_DATABASE_URL", std::string(mastra_url));
  r.Env.Set("MASTRA_DATABASE_AUTH_TOKEN", std::string(mastra_token));
  // Read before BETTER_AUTH_URL may be replaced below, or the old address would be lost.
  r.PreviousAuthURL = r.Env.Get("BETTER_AUTH_URL");
  if (!auth_url.empty() && auth_url != r.PreviousAuthURL) {
    r.Env.Set("BETTER_AUTH_URL", std::string(auth_url));
    r.AuthURLChanged = true;
  }
  return r;
}

}  // namespace zarnu::export_
