// zarnu setup: installs the suite into an empty folder in one guided run.
#include "cmd/zarnu/shared/setup.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/google_signin.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/gateways.h"
#include "internal/docker/docker.h"
#include "internal/envfile/envfile.h"
#include "internal/hostname/hostname.h"
#include "internal/mode/mode.h"
#include "internal/secrets/secrets.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"
#include "internal/updater/releases.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDir = "/opt/zarnu-suite";
constexpr std::string_view kExampleHost = "mail.example.com";
constexpr std::string_view kExampleEmail = "you@example.com";

// The characters of an atom (RFC 5322 atext), with the UTF-8 of RFC 6532.
bool atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Atoms joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!atext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool holds(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

const components::Component& mustComponent(std::string_view name) {
  auto c = components::Get(name);
  // Setup names only registered components: a miss is a fault of this program.
  if (!c) std::abort();
  return **c;
}

// The export's temporary folder goes on every way out of setup, success included.
struct exportGuard {
  std::optional<fromExport>& ex;
  ~exportGuard() {
    if (ex) ex->close();
  }
};

std::string summary(const setupFlags& flags, const fs::path& folder) {
  std::vector<std::string> lines;
  lines.push_back("Install folder: " + folder.native());
  lines.push_back("Owner: " + flags.ownerEmail);
  if (!flags.domain.empty()) {
    lines.push_back("Domain: " + flags.domain + " (Caddy with HTTPS)");
  } else {
    lines.push_back(fmt::format("Domain: none, 127.0.0.1:{} only", flags.appPort));
  }
  if (flags.databaseRemote) {
    lines.push_back("Database: " + flags.databaseURL);
  } else {
    lines.push_back("Database: sqld on this server");
  }
  if (!flags.with.empty()) lines.push_back("Components: " + base::Join(flags.with, ", "));
  return base::Join(lines, "\n");
}

// The refusal when the marker names a folder that holds an install, as the mode check found it.
Result<void> noRecordedInstall() {
  if (currentMode.mode != 1) return Ok();
  return Errorf(
      "this server already holds a Zarnu install (the install in {}); setup makes a new install "
      "only where none is: manage that one with zarnu, or remove it first",
      currentMode.dir);
}

}  // namespace

Result<void> validEmail(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  auto at = t.rfind('@');
  if (at != std::string_view::npos && base::ValidUTF8(t) && dotAtom(t.substr(0, at)) &&
      dotAtom(t.substr(at + 1))) {
    return Ok();
  }
  return Errorf("enter an email address such as {}", kExampleEmail);
}

std::string driverFor(std::string_view url) {
  if (url.starts_with("libsql://")) return "turso";
  for (auto scheme : {"http://", "https://", "ws://", "wss://"}) {
    if (url.starts_with(scheme)) return "sqld";
  }
  return "";
}

Result<void> requiredDatabaseURL(std::string_view text) {
  if (!driverFor(text).empty()) return Ok();
  return Errorf("enter a libsql://, http(s):// or ws(s):// URL");
}

Result<void> emptyDir(const fs::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();
    return base::ErrnoError("open", path, errno);
  }
  bool empty = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return base::ErrnoError("readdirent", path, err);
  if (!empty) return Errorf("{} is not empty; setup installs only into an empty folder", path);
  return Ok();
}

Result<updater::Meta> pinRelease(const Context& ctx, std::string_view version) {
  if (version.empty()) return updater::NewestCompatible(ctx);
  if (version.starts_with('v')) version.remove_prefix(1);
  auto meta = updater::FetchMeta(ctx, version);
  if (!meta) return meta.error();
  if (!*meta) {
    return Errorf("{} is not a published release with a {}", version, updater::MetaURL(version));
  }
  if (!updater::CLISatisfies((*meta)->MinCli)) {
    return Errorf("{} needs Zarnu CLI {} or later; run sudo zarnu self-update, then setup again",
                  version, (*meta)->MinCli);
  }
  return **meta;
}

Result<fs::path> installFolder(std::string_view dir) {
  fs::path folder = fs::path(dir).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element.
  while (!folder.empty() && folder.filename().empty() && folder != folder.root_path()) {
    folder = folder.parent_path();
  }
  if (!folder.is_absolute()) return Errorf("--dir {} is not an absolute path", dir);
  return folder;
}

Result<EnvPairs> extraPairs(const setupFlags& flags) {
  auto pairs = parseEnvPairs(flags.env);
  if (!pairs) return pairs.error();
  if (flags.envFile.empty()) return pairs;
  auto file = envfile::Read(flags.envFile);
  if (!file) return file.error();
  for (const auto& key : file->Keys()) {
    if (!pairs->values.contains(key)) pairs->keys.push_back(key);
    pairs->values[key] = file->Value(key);
  }
  return pairs;
}

Result<void> setupNeeds(const setupFlags& flags, std::string_view mastraURL) {
  std::vector<std::string> needs;
  if (!validEmail(flags.ownerEmail))
    needs.push_back(fmt::format("--owner-email {}", kExampleEmail));
  if (flags.databaseRemote) {
    std::string driver = driverFor(flags.databaseURL);
    if (driver.empty() || driver != driverFor(mastraURL)) {
      needs.push_back(
          "--database-url, --database-token and --env MASTRA_DATABASE_URL=\u2026 --env "
          "MASTRA_DATABASE_AUTH_TOKEN=\u2026 (both libsql:// or both http(s)://)");
    }
  }
  if (!hostname::Valid(flags.domain)) needs.push_back(fmt::format("--domain {}", kExampleHost));
  for (const auto& w : flags.with) {
    if (components::IsGateway(w)) {
      needs.push_back(
          fmt::format("a running install for {}: add it after setup with zarnu add {}", w, w));
    } else if (std::ranges::find(kSetupWith, w) == std::end(kSetupWith)) {
      std::vector<std::string> names(std::begin(kSetupWith), std::end(kSetupWith));
      needs.push_back(fmt::format("--with takes {}, not {}", base::Join(names, ","), w));
    }
  }
  // A port the first apply would refuse, after the folder was written.
  if (flags.appPort < 1 || flags.appPort > 65535) needs.push_back("--app-port between 1 and 65535");
  // A typo must not reach a URL, nor wait until Docker is installed.
  std::string_view version = flags.version;
  if (version.starts_with('v')) version.remove_prefix(1);
  if (!flags.version.empty() && !updater::IsReleaseVersion(version)) {
    needs.push_back("--version X.Y.Z (a release version such as 1.4.0)");
  }
  if (needs.empty()) return Ok();
  return Errorf("setup needs {}", base::Join(needs, "; "));
}

state::State setupState(const setupFlags& flags, std::string_view version,
                        const std::vector<std::string>& recipientPEMs) {
  state::State st = state::New();
  st.AppPort = flags.appPort;
  st.ExportRecipients = recipientPEMs;
  st.App.Version = std::string(version);
  st.App.Images = updater::ReleaseImages(version);
  return st;
}

Result<std::unique_ptr<components::Install>> setupInstall(const Context& ctx,
                                                          const fs::path& folder,
                                                          const setupFlags& flags,
                                                          const setupInputs& inputs,
                                                          state::State st) {
  auto made = components::NewInstall(folder, std::move(st));
  if (!made) return made.error();
  components::Install& in = **made;
  envfile::File& env = in.Env;
  if (inputs.ex != nullptr) {
    if (auto r = inputs.ex->applyTo(env); !r) return r.error();
    env.Unset("ZARNU_DOMAIN");
  }
  if (auto r = env.Set("ZARNU_OWNER_EMAIL", base::TrimSpace(flags.ownerEmail)); !r)
    return r.error();
  if (auto r = env.Set("BETTER_AUTH_URL", fmt::format("http://localhost:{}", flags.appPort)); !r) {
    return r.error();
  }
  // Secrets that came with the export stay: the restored data is encrypted with them.
  const std::pair<std::string_view, secrets::Secret (*)()> generated[] = {
      {"BETTER_AUTH_SECRET", secrets::Token},
      {"ZARNU_ENCRYPTION_KEY", secrets::EncryptionKey},
      {"ZARNU_DRIVE_RELAY_SECRET", secrets::Token},
      {"ZARNU_SETUP_CODE", secrets::Token},
  };
  for (const auto& [key, make] : generated) {
    if (!env.Value(key).empty()) continue;
    if (auto r = env.Set(key, make().Reveal()); !r) return r.error();
  }
  if (flags.databaseRemote) {
    const std::pair<std::string_view, std::string_view> database[] = {
        {"ZARNU_DB_DRIVER", driverFor(flags.databaseURL)},
        {"DATABASE_URL", flags.databaseURL},
        {"DATABASE_AUTH_TOKEN", flags.databaseToken},
        {"MASTRA_DATABASE_URL", inputs.mastraURL},
        {"MASTRA_DATABASE_AUTH_TOKEN", inputs.mastraToken},
    };
    for (const auto& [key, value] : database) {
      if (auto r = env.Set(key, value); !r) return r.error();
    }
  } else if (auto r = components::AddWithRequirements(ctx, in, mustComponent("sqld"), {}); !r) {
    return r.error();
  }
  if (!flags.domain.empty()) {
    components::Options options;
    options.Domain = flags.domain;
    if (auto r = components::AddWithRequirements(ctx, in, mustComponent("caddy"), options); !r) {
      return r.error();
    }
  }
  for (auto name : kSetupWith) {
    if (!holds(flags.with, name)) continue;
    if (auto r = components::AddWithRequirements(ctx, in, mustComponent(name), {}); !r) {
      return r.error();
    }
  }
  for (const auto& key : inputs.extra.keys) {
    if (auto r = env.Set(key, inputs.extra.values.at(key)); !r) return r.error();
  }
  // A first install forces no dashboard setting onto the app.
  in.Forced.clear();
  return std::move(*made);
}

Result<void> noInstallOnEngine(const Context& ctx, const stack::Stack& st) {
  std::vector<std::string> findings;
  auto managed = st.Managed(ctx);
  if (!managed) return managed.error();
  if (!managed->empty()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : *managed) names.push_back(name);
    findings.push_back("containers " + base::Join(names, ", "));
  }
  auto volumes = st.Engine->VolumeList(ctx);
  if (!volumes) return volumes.error();
  std::vector<std::string> held;
  for (auto v : kStackVolumes) {
    if (holds(*volumes, v)) held.emplace_back(v);
  }
  if (!held.empty()) findings.push_back("volumes " + base::Join(held, ", "));
  if (findings.empty()) return Ok();
  return Errorf(
      "this server already holds a Zarnu install ({}); setup makes a new install only where none "
      "is: manage that one with zarnu, or remove it first",
      base::Join(findings, "; "));
}

Result<void> runSetup(const Context& ctx, setupFlags& flags) {
  // 1. The folder, and no other install recorded on this machine.
  auto folder = installFolder(flags.dir);
  if (!folder) return folder.error();
  if (auto r = emptyDir(*folder); !r) return r.error();
  if (auto r = noRecordedInstall(); !r) return r.error();

  // 2-5. Extra pairs, the agent memory database, where the app's database lives.
  auto extra = extraPairs(flags);
  if (!extra) return extra.error();
  auto value = [&](const std::string& key) {
    auto found = extra->values.find(key);
    return found == extra->values.end() ? std::string() : found->second;
  };
  std::string mastraURL = value("MASTRA_DATABASE_URL");
  std::string mastraToken = value("MASTRA_DATABASE_AUTH_TOKEN");
  flags.databaseRemote = !flags.databaseURL.empty();

  // 6. The export, opened next to the install folder.
  std::optional<fromExport> ex;
  exportGuard guard{ex};
  if (!flags.fromExport.empty()) {
    auto opened = openExport(ctx, flags.fromExport, flags.identity, folder->parent_path());
    if (!opened) return opened.error();
    ex.emplace(std::move(*opened));
    ui::Done("Opened the export of Zarnu {} from {}", ex->meta.Header.AppVersion,
             ex->meta.Header.CreatedAt);
    if (flags.ownerEmail.empty()) flags.ownerEmail = ex->boot.Get("ZARNU_OWNER_EMAIL");
    if (flags.domain.empty()) flags.domain = exportDomain(ex->boot.Get("BETTER_AUTH_URL"));
  }

  // 7-8. The questions, on a terminal only, and the recipients.
  const bool ask = ui::Interactive() && !flags.yes;
  if (ask) {
    std::string exportKey;
    if (auto r = setupForm(ctx, flags, mastraURL, mastraToken, exportKey); !r) return r.error();
    if (!exportKey.empty()) flags.recipients.push_back(exportKey);
  }
  auto pems = readRecipientPEMs(flags.recipients);
  if (!pems) return pems.error();

  // 9-10. Every missing or wrong answer at once, then the operator's word.
  if (auto r = setupNeeds(flags, mastraURL); !r) return r.error();
  if (ask) {
    auto yes = ui::Confirm(ctx, "Install Zarnu?", summary(flags, *folder), false);
    if (!yes) return yes.error();
    if (!*yes) return Errorf("setup cancelled");
  }

  // 11-15. Docker, nobody else's install on it, and the release.
  ui::Heading("Installing Zarnu in {}", folder->native());
  if (auto r = docker::Ensure(ctx); !r) return r.error();
  ui::Done("Docker Engine answers");
  auto server = serverStack(*folder);
  if (!server) return server.error();
  if (auto r = noInstallOnEngine(ctx, *server->Stack); !r) return r.error();
  auto release = pinRelease(ctx, flags.version);
  if (!release) return release.error();
  if (ex) {
    if (auto r = ex->checkRelease(release->Version); !r) return r.error();
  }
  ui::Done("Using Zarnu {}", release->Version);

  // 16-28. The records, in memory, and the folder.
  state::State st = setupState(flags, release->Version, *pems);
  if (auto r = base::MakeDirs(*folder, 0700); !r) return r.error();
  setupInputs inputs{*extra, mastraURL, mastraToken, ex ? &*ex : nullptr};
  auto install = setupInstall(ctx, *folder, flags, inputs, std::move(st));
  if (!install) return install.error();
  components::Install& in = **install;
  if (ex) in.AfterSqld.push_back(ex->loader(*server->Stack, in.Env));

  // 29-30. The marker, then the first run.
  if (auto r = mode::Record(*folder); !r) return r.error();
  auto first = server->Runner.First(ctx, in);
  if (!first) {
    if (ex) return undoFailedRestore(ctx, *server->Stack, *folder, first.error());
    return Errorf("{}\nFix the cause, then run sudo zarnu apply", first.error());
  }

  // 31-35. How to reach it.
  for (const auto& notice : in.Notices) ui::Info("{}", notice);
  const std::string url = in.Env.Value("BETTER_AUTH_URL");
  ui::Done("Zarnu is running");
  ui::Info("");
  if (ex) {
    ex->notices(in.Env);
    ui::Info("Sign in at {} with an account from the export.", url);
  } else if (!flags.domain.empty()) {
    ui::Info("Open {}/setup once DNS for {} points at this server.", url, flags.domain);
    ui::Info("Setup code: {}", in.Env.Value("ZARNU_SETUP_CODE"));
  } else {
    ui::Info(
        "Zarnu listens on 127.0.0.1:{0}. Reach it with ssh -L {0}:127.0.0.1:{0}, then open "
        "{1}/setup,",
        flags.appPort, url);
    ui::Info("or give it a domain with sudo zarnu domain set {}.", kExampleHost);
    ui::Info("Setup code: {}", in.Env.Value("ZARNU_SETUP_CODE"));
  }
  ui::Warn(
      "Back up ZARNU_ENCRYPTION_KEY from {}; losing it means reconnecting every mailbox, calendar, "
      "drive and address book.",
      components::EnvPath(*folder));

  // 36-38. From here on this is the server of the new install.
  currentMode = CurrentMode{1, folder->native()};
  // The export's decrypted files are no longer needed.
  if (ex) ex->close();
  for (const auto& kind : flags.gateways) {
    ui::Info("");
    ui::Heading("Setting up {}", kind);
    if (auto r = setupGateway(ctx, kind); !r) {
      ui::Warn("{} was not set up: {}. Run sudo zarnu add {} later.", kind, r.error().message(),
               kind);
    }
  }
  if (flags.googleNow) {
    ui::Info("");
    ui::Heading("Connecting Google");
    if (auto r = connectGoogle(ctx, "", "", "", configFlags{}); !r) {
      ui::Warn("Google was not connected: {}. Run sudo zarnu connect google later.",
               r.error().message());
    }
  }
  return Ok();
}

cli::Command newSetupCommand() {
  auto flags = std::make_shared<setupFlags>();
  cli::Command cmd("setup", "Install Zarnu on this server");
  modes(cmd, {"install"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  auto& f = cmd.Flags();
  f.String(&flags->dir, "dir", std::string(kDefaultDir), "the install folder; it must be empty");
  f.String(&flags->domain, "domain", "",
           fmt::format("the hostname people open, such as {}", kExampleHost));
  f.String(&flags->ownerEmail, "owner-email", "", "the instance owner's email address");
  f.String(&flags->databaseURL, "database-url", "",
           "a libSQL URL to use instead of sqld on this server");
  f.String(&flags->databaseToken, "database-token", "", "the token for --database-url");
  f.StringList(&flags->with, "with", {"updater"}, "components to add: updater, worker, objstore");
  f.String(&flags->version, "version", "",
           "install this release instead of the newest one this CLI supports");
  f.Int(&flags->appPort, "app-port", 3000, "the port on 127.0.0.1 the app listens on");
  f.Strings(&flags->env, "env", {}, "an extra KEY=VALUE for .env (repeatable)");
  f.String(&flags->envFile, "env-file", "", "a file of extra KEY=VALUE lines for .env");
  f.Bool(&flags->yes, "yes", false, "skip the questions and use the flags");
  f.Strings(&flags->recipients, "recipient", {},
            "a public key (.pub) this server's exports are encrypted to (repeatable)");
  f.String(&flags->fromExport, "from-export", "", "restore an export archive onto this new server");
  flags->identity.add(cmd);
  cmd.run = [flags](cli::Invocation& inv) {
    // The answers of one run start from the flags alone.
    setupFlags run = *flags;
    return runSetup(inv.ctx, run);
  };
  return cmd;
}

}  // namespace zarnu::cmd
