// The pieces of setup: the checks of its answers, the release it pins, the extra pairs, the
// state record, the new install prepared for its first run and the check for another install on
// the engine.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/setup.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/gateways.h"
#include "internal/components/install.h"
#include "internal/envfile/envfile.h"
#include "internal/hostname/hostname.h"
#include "internal/mode/mode.h"
#include "internal/secrets/secrets.h"
#include "internal/stack/stack.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"
#include "internal/updater/releases.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

// Takes setup's answers from their checks to an install that is ready for its first run, and words
// what is said about it afterwards. setupNeeds gathers the wrong answers into one error. The
// record from setupState and the pairs from extraPairs go into setupInstall, where the order of
// the steps decides which setting wins. The closing lines read the finished install's state and
// .env, so apply can print them as well. leftOnEngine looks for containers and volumes for both
// noInstallOnEngine and goneInstall; goneInstall and cutOffSetup start from the folder that
// mode::Named returns.
constexpr std::string_view kExampleEmail = "you@example.com";

// The characters of an atom (RFC 5322 atext), with the UTF-8 of RFC 6532.
bool atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Takes any byte of a multi-byte character. That the bytes form valid UTF-8 is for validEmail to
  // check, which it does before it calls dotAtom.
  if (c >= 0x80) return true;
  // strchr also finds the terminating zero of its string, so without the first test a NUL byte
  // would pass as an atom character.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Atoms joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      // prev starts as 0, which equals no dot. "a.b" passes; "a..b" fails at its second dot.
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

// Called with sqld, caddy and the names of kSetupWith. A name that a user typed belongs in
// components::Get, whose error can be returned.
const components::Component& mustComponent(std::string_view name) {
  auto c = components::Get(name);
  // Setup names only registered components: a miss is a fault of this program.
  if (!c) std::abort();
  return **c;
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
    // A folder that is not there yet counts as empty. Other failures, such as a plain file at this
    // path, are returned.
    if (errno == ENOENT) return Ok();
    return base::ErrnoError("open", path, errno);
  }
  bool empty = true;
  // readdir returns null both at the end and on an error, and leaves errno alone at the end. Only
  // a zero set beforehand tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  // Saved now, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  // A read error matters only while no entry was seen; one entry already settles that the folder
  // is not empty.
  if (empty && err != 0) return base::ErrnoError("readdirent", path, err);
  if (!empty) return Errorf("{} is not empty; setup installs only into an empty folder", path);
  return Ok();
}

Result<updater::Meta> pinRelease(const Context& ctx, std::string_view version) {
  if (version.empty()) return updater::NewestCompatible(ctx);
  // "v1.4.0" becomes "1.4.0", the form used for the fetch and in the messages.
  if (version.starts_with('v')) version.remove_prefix(1);
  auto meta = updater::FetchMeta(ctx, version);
  if (!meta) return meta.error();
  // Two levels: the Result above carries a failed fetch, while an empty value inside it means that
  // the release has no metadata.
  if (!*meta) {
    return Errorf("{} is not a published release with a {}", version, updater::MetaURL(version));
  }
  // Needed only for a version that was named; the empty one has gone to NewestCompatible above.
  if (!updater::CLISatisfies((*meta)->MinCli)) {
    return Errorf("{} needs Zarnu CLI {} or later; run sudo zarnu self-update, then setup again",
                  version, (*meta)->MinCli);
  }
  return **meta;
}

Result<fs::path> installFolder(std::string_view dir) {
  // Works on the text alone: "/srv/x/../zarnu/" becomes "/srv/zarnu/" without a look at the disk,
  // so symbolic links are not followed.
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
  // With --env A=1, --env B=2 and a file holding B=3 and C=4, keys is A, B, C and the values are
  // 1, 3, 4. A key goes into the list only when the map lacks it, so none is listed twice, and
  // each listed key has a value, which setupInstall relies on.
  for (const auto& key : file->Keys()) {
    if (!pairs->values.contains(key)) pairs->keys.push_back(key);
    pairs->values[key] = file->Value(key);
  }
  return pairs;
}

// Goes through all the answers instead of stopping at the first wrong one, so a single run tells
// the user everything to correct.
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
    // Gateways get a message of their own, since they are real components that merely cannot be
    // added before the install runs.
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
  // Tests the flag as typed, not the shortened copy. A lone "v" leaves the copy empty, yet it must
  // be checked as a version and not pass for none given.
  if (!flags.version.empty() && !updater::IsReleaseVersion(version)) {
    needs.push_back("--version X.Y.Z (a release version such as 1.4.0)");
  }
  if (needs.empty()) return Ok();
  return Errorf("setup needs {}", base::Join(needs, "; "));
}

// Leaves the components as state::New makes them; setupInstall adds them to the install that it
// builds from this record.
state::State setupState(const setupFlags& flags, std::string_view version,
                        const std::vector<std::string>& recipientPEMs) {
  state::State st = state::New();
  st.AppPort = flags.appPort;
  st.ExportRecipients = recipientPEMs;
  st.App.Version = std::string(version);
  st.App.Images = updater::ReleaseImages(version);
  return st;
}

// Later steps overwrite earlier ones, so the order is the precedence: the export's settings, then
// the answers, then the extra pairs. An error at any step drops the half-built install with made.
Result<std::unique_ptr<components::Install>> setupInstall(const Context& ctx,
                                                          const fs::path& folder,
                                                          const setupFlags& flags,
                                                          const setupInputs& inputs,
                                                          state::State st) {
  auto made = components::NewInstall(folder, std::move(st));
  if (!made) return made.error();
  // in and env refer into the install that made owns, so what the steps below change is what gets
  // returned.
  components::Install& in = **made;
  envfile::File& env = in.Env;
  if (inputs.ex != nullptr) {
    if (auto r = inputs.ex->applyTo(env); !r) return r.error();
    // The export's domain belongs to the server it came from. Here flags.domain decides, through
    // caddy below.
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
    // An empty value counts as missing, so a key that the export holds without a value still gets
    // a new secret.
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
  // Walks kSetupWith, not the flag: --with worker, updater, worker adds updater and then worker,
  // each once. A name outside the list would be passed over silently here; setupNeeds is what
  // refuses it.
  for (auto name : kSetupWith) {
    if (!holds(flags.with, name)) continue;
    if (auto r = components::AddWithRequirements(ctx, in, mustComponent(name), {}); !r) {
      return r.error();
    }
  }
  // After the components, so that a pair given by the user wins over a value set above. at()
  // throws for a key without a value, so keys and values must agree.
  for (const auto& key : inputs.extra.keys) {
    if (auto r = env.Set(key, inputs.extra.values.at(key)); !r) return r.error();
  }
  // A first install forces no dashboard setting onto the app.
  in.Forced.clear();
  return std::move(*made);
}

std::vector<std::string> setupFollowUps(const setupFlags& flags) {
  std::vector<std::string> out;
  // The mail domain (and SES's region and database) are asked only once the install runs.
  for (const auto& kind : flags.gateways) {
    // The … is printed as it stands, for the user to fill in.
    std::string line = fmt::format("sudo zarnu add {} --domain \u2026", kind);
    if (kind == "gateway-ses") {
      line += " --region \u2026 --database-url \u2026 --database-token \u2026";
    }
    out.push_back(std::move(line));
  }
  if (flags.googleNow) out.emplace_back("sudo zarnu connect google");
  return out;
}

void printReach(std::string_view domain, int appPort, const envfile::File& env) {
  const std::string url = env.Value("BETTER_AUTH_URL");
  if (!domain.empty()) {
    ui::Info("Open {}/setup once DNS for {} points at this server.", url, domain);
  } else {
    ui::Info(
        "Zarnu listens on 127.0.0.1:{0}. Reach it with ssh -L {0}:127.0.0.1:{0}, then open "
        "{1}/setup,",
        appPort, url);
    ui::Info("or give it a domain with sudo zarnu domain set {}.", kExampleHost);
  }
  ui::Info("Setup code: {}", env.Value("ZARNU_SETUP_CODE"));
}

void warnKeyBackup(const fs::path& folder) {
  ui::Warn(
      "Back up ZARNU_ENCRYPTION_KEY from {}; losing it means reconnecting every mailbox, calendar, "
      "drive and address book.",
      components::EnvPath(folder));
}

void printSetupFinished(const fs::path& folder, const state::State& st, const envfile::File& env,
                        const std::vector<std::string>& followUps) {
  ui::Done("Zarnu is running");
  ui::Info("");
  // The domain comes from the recorded caddy component, not from setup's flags, which a later
  // apply does not have.
  printReach(st.Components.Caddy ? st.Components.Caddy->Domain : "", st.AppPort, env);
  warnKeyBackup(folder);
  for (const auto& command : followUps) ui::Info("then: {}", command);
}

void printFinishedSetup(const components::Changed& changed) {
  if (!changed.Install) return;
  for (const auto& work : changed.Finished) {
    if (work.Name != kSetupWork) continue;
    const components::Install& in = *changed.Install;
    // Args holds the follow-up commands that were recorded with the work, so apply prints them
    // without knowing the answers.
    printSetupFinished(in.Dir, in.State, in.Env, work.Args);
  }
}

std::string describePending(const components::Work& work) {
  if (work.Name == kSetupWork) return "finish setup: how to reach Zarnu and its setup code";
  return components::Describe(work);
}

namespace {

// What an install left on the engine: the findings as named ("containers zarnu-app, zarnu-sqld",
// "volumes zarnu-sqld") and the commands that remove them; both empty when it left nothing.
struct engineLeftovers {
  // Filled in step, containers before volumes. Docker refuses to remove a volume that a container
  // still uses, so the commands must be named in this order.
  std::vector<std::string> findings, commands;
  bool data = false;  // a volume among them: its removal deletes the install's data
};

Result<engineLeftovers> leftOnEngine(const Context& ctx, const stack::Stack& st) {
  engineLeftovers left;
  auto managed = st.Managed(ctx);
  if (!managed) return managed.error();
  if (!managed->empty()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : *managed) names.push_back(name);
    left.findings.push_back("containers " + base::Join(names, ", "));
    left.commands.push_back("sudo docker rm -f " + base::Join(names, " "));
  }
  auto volumes = st.Engine->VolumeList(ctx);
  if (!volumes) return volumes.error();
  std::vector<std::string> held;
  // Keeps only the stack's own volumes, in the order of kStackVolumes. Other volumes on the same
  // engine must not get into a command that deletes data.
  for (auto v : kStackVolumes) {
    if (holds(*volumes, v)) held.emplace_back(v);
  }
  if (!held.empty()) {
    left.findings.push_back("volumes " + base::Join(held, ", "));
    left.commands.push_back("sudo docker volume rm " + base::Join(held, " "));
    left.data = true;
  }
  return left;
}

}  // namespace

Result<void> noInstallOnEngine(const Context& ctx, const stack::Stack& st) {
  auto left = leftOnEngine(ctx, st);
  if (!left) return left.error();
  if (left->findings.empty()) return Ok();
  if (currentMode.mode == 1) {
    return Errorf(
        "this server already holds a Zarnu install ({}); setup makes a new install only where "
        "none is: manage that one with zarnu, or remove it first",
        base::Join(left->findings, "; "));
  }
  // Removal commands are given only in this case; the message above points to zarnu itself for an
  // install that can still be managed.
  return Errorf(
      "this server already holds a Zarnu install ({}), which no install folder here records; "
      "setup makes a new install only where none is: if that install is gone, remove what it left "
      "with {}{}, then run setup again",
      base::Join(left->findings, "; "), base::Join(left->commands, " and "),
      left->data ? " (this deletes its data)" : "");
}

std::optional<std::string> goneInstall(const Context& ctx) {
  const std::string dir = mode::Named();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  // A missing folder gives false without an error code. A failed lookup, such as one for lack of
  // permission, sets ec and counts as not gone, so no removal is suggested for a folder that may
  // still be there.
  if (fs::exists(dir, ec) || ec) return std::nullopt;
  const std::string gone = fmt::format("the install folder {} is gone", dir);
  auto st = installStack(dir);
  // The result is a text and not an error, so a failure of the engine is worked into the sentence.
  // The caller still learns that the folder is gone.
  if (!st) return fmt::format("{}, and what it left in Docker is not known: {}", gone, st.error());
  auto left = leftOnEngine(ctx, **st);
  if (!left) {
    return fmt::format("{}, and what it left in Docker is not known: {}", gone, left.error());
  }
  if (left->findings.empty()) return gone + ": run sudo zarnu setup to install again";
  return fmt::format(
      "{}, but its install left {}: remove them with {}{}, then run sudo zarnu setup to install "
      "again",
      gone, base::Join(left->findings, "; "), base::Join(left->commands, " and "),
      left->data ? " (this deletes its data)" : "");
}

std::optional<std::string> cutOffSetup() {
  const std::string dir = mode::Named();
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(components::PendingWorkPath(dir), ec)) return std::nullopt;
  auto work = components::PendingWork(dir);
  if (!work) return work.error().message();
  // The file can hold work of other kinds; without setup's own entry, the folder is not a setup
  // that was cut off.
  if (std::none_of(work->begin(), work->end(),
                   [](const components::Work& w) { return w.Name == kSetupWork; })) {
    return std::nullopt;
  }
  // When the lookup fails, the state file is taken as written. The other answer tells the user to
  // run rm -rf, which must not rest on a doubt.
  if (fs::exists(fs::path(dir) / "zarnu.json", ec) || ec) {
    return fmt::format(
        "the setup of {} was cut off before it finished: run sudo zarnu apply to finish it", dir);
  }
  // The folder is quoted only inside the command, where it will be pasted into a shell: unquoted,
  // "/srv/my zarnu" would make rm -rf act on two paths.
  return fmt::format(
      "the setup of {} was cut off before it recorded the install: remove what it left with sudo "
      "rm -rf {}, then run setup again",
      dir, base::ShellQuote(dir));
}

}  // namespace zarnu::cmd
