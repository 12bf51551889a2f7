// zarnu self-update: replaces this binary with the newest or a given release.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/gateways/gateways.h"
#include "internal/settings/settings.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"

extern char** environ;

namespace zarnu::cmd {

namespace {

namespace fs = std::filesystem;

struct selfUpdateFlags {
  bool yes = false;
};

// A build is one static executable; this bounds what a release site can make the tool hold.
constexpr size_t kBuildLimit = 256u << 20;

// The running executable, its links resolved.
Result<fs::path> executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("finding this executable: {}", ec.message());
  return p;
}

// Writes data beside path as a temporary file of mode 0755, syncs it and renames it over path,
// then syncs the folder. The temporary file goes on every failure; path is then untouched.
Result<void> replaceExecutable(const fs::path& path, std::string_view data) {
  std::string tmpl = (path.parent_path() / ".zarnu-self-update-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("creating a file beside " + path.string(), errno);
  const fs::path tmp = tmpl;
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0755) != 0) return fail(base::ErrnoError("chmod " + tmp.string(), errno));
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::ErrnoError("writing " + tmp.string(), errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(base::ErrnoError("syncing " + tmp.string(), errno));
  if (::close(fd) != 0) {
    fd = -1;
    return fail(base::ErrnoError("writing " + tmp.string(), errno));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::ErrnoError("replacing " + path.string(), errno));
  }
  return base::SyncDir(path.parent_path());
}

// Runs the program with the arguments on this process's standard streams and environment.
Result<void> runBuild(const fs::path& program, const std::vector<std::string>& args) {
  std::cout.flush();
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string line = base::Join(words, " ");
  // The new build takes its own signals: it starts with their default handling, none blocked.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, interrupts;
  sigemptyset(&none);
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &interrupts);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return base::ErrnoError("running " + line, spawned);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoError("waiting for " + line, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFSIGNALED(status)) return Errorf("{} ended by signal {}", line, WTERMSIG(status));
  return Errorf("{} failed with exit status {}", line, WEXITSTATUS(status));
}

Result<void> runSelfUpdate(cli::Invocation& inv, const selfUpdateFlags& flags) {
  std::string folder = std::string(base::TrimRight(settings::ReleaseBaseURL(), "/")) + "/cli/";
  if (!inv.args.empty()) {
    std::string_view v = inv.args[0];
    if (v.starts_with('v')) v.remove_prefix(1);
    // The version becomes part of an address: only a release version goes there.
    if (!updater::IsReleaseVersion(v)) {
      return Errorf("{} is not a release version such as 1.4.0", base::Quote(inv.args[0]));
    }
    folder += "v" + std::string(v) + "/";
  }
  const std::string file = fmt::format("zarnu-{}-{}", platform().os, platform().arch);
  auto exe = executable();
  if (!exe) return exe.error();
  auto build = gateways::VerifiedFile(inv.ctx, folder, file, kBuildLimit);
  if (!build) return build.error();
  if (auto r = replaceExecutable(*exe, *build); !r) return r;
  ui::Done("Replaced {}", exe->string());
  if (auto r = runBuild(*exe, {"--version"}); !r) return r;
  if (currentMode.mode != 1) return Ok();

  // The new build applies the service definitions it carries; apply's plan and question are the
  // confirmation.
  std::vector<std::string> apply = {"apply"};
  if (flags.yes) apply.push_back("--yes");
  if (auto r = runBuild(*exe, apply); !r) return r;
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  // The daemon runs the new build too, or the app keeps meeting the old tool.
  if (st->Components.Updater) return runBuild(*exe, {"restart", "updater"});
  return Ok();
}

}  // namespace

cli::Command newSelfUpdateCommand() {
  cli::Command cmd("self-update [VERSION]",
                   "Replace this binary with the newest Zarnu CLI, or VERSION");
  modes(cmd, {"server", "remote"});
  needsRoot(cmd);
  cmd.args = cli::MaximumNArgs(1);
  auto flags = std::make_shared<selfUpdateFlags>();
  cmd.Flags().Bool(&flags->yes, "yes", false, "apply the new service definitions without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runSelfUpdate(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
