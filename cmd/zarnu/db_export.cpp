// zarnu db export: exports the databases to an encrypted archive.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/export_report.h"
#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_export.h"
#include "cmd/zarnu/shared/shapes.h"
#include "internal/base/text.h"
#include "internal/export/env.h"
#include "internal/export/run.h"
#include "internal/export/s3.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"

namespace zarnu::cmd {

namespace {

// Turns the flags of the export command into one of two jobs. Without an environment file, and
// with currentMode.mode equal to 1, runDBExport hands over to runServerExport. Otherwise it reads
// the recipients and the environment file, fills the options and calls export_::Run itself.
// exportDestination runs first for both jobs, since the choice between them and the flags they
// accept depend on whether --out names S3. Flag values live in one shared dbExportFlags, which the
// parser fills and the run callback reads.
struct dbExportFlags {
  bool keepDown = false;
  std::string s3Endpoint;
  std::string s3Region;
  bool keepLocal = false;
  std::string envFile;
  std::vector<std::string> recipients;
  std::string out;
  std::string appURL;
  std::vector<std::string> dropEnv;
  bool force = false;
  std::string appVersion;
};

// --out as an S3 target with the S3 flags, or none for a local folder.
Result<std::optional<export_::S3Target>> exportDestination(const dbExportFlags& flags) {
  // Two kinds of "no" come back: a failed result is a malformed address and ends the command,
  // while an empty optional inside a good result means that --out is a folder.
  auto target = export_::ParseS3(flags.out);
  if (!target) return target.error();
  if (*target) {
    (*target)->Endpoint = flags.s3Endpoint;
    (*target)->Region = flags.s3Region;
    return *target;
  }
  // Refused instead of ignored, so that nobody believes a local export went to the endpoint they
  // named.
  if (!flags.s3Endpoint.empty() || !flags.s3Region.empty() || flags.keepLocal) {
    return Errorf(
        "--s3-endpoint, --s3-region and --keep-local work only with --out s3://bucket/prefix");
  }
  return std::optional<export_::S3Target>();
}

Result<void> runDBExport(cli::Invocation& inv, const dbExportFlags& flags) {
  auto target = exportDestination(flags);
  if (!target) return target.error();
  if (flags.envFile.empty() && currentMode.mode == 1) {
    // "." is the default of --out, so it counts as "not given" here; a folder named in any other
    // way falls through to the error below.
    if ((flags.out == "." || *target) && flags.appURL.empty() && flags.dropEnv.empty() &&
        !flags.force && flags.appVersion.empty()) {
      return runServerExport(inv.ctx, flags.recipients, flags.keepDown, *target, flags.keepLocal);
    }
    return Errorf(
        "--app-url, --drop-env, --force, --app-version and a local --out work only with "
        "--env-file; on the server the export goes to the install's exports folder, or to --out "
        "s3://bucket/prefix");
  }
  // Reached with --env-file or outside mode 1, so --keep-down has nothing to act on.
  if (flags.keepDown) return Errorf("--keep-down works only on the server, without --env-file");
  if (flags.envFile.empty()) {
    return Errorf(
        "pass --env-file FILE: the deployment's environment, with its database URLs and secrets");
  }
  std::string version = flags.appVersion;
  // "v1.4.2" becomes "1.4.2", the form that is checked and passed on. The check below looks at the
  // raw flag, so leaving it out is fine but a bare "v" is still checked.
  if (version.starts_with("v")) version.erase(0, 1);
  if (!flags.appVersion.empty() && !updater::IsReleaseVersion(version)) {
    return Errorf("--app-version {} is not a release version such as 1.4.0",
                  base::Quote(flags.appVersion));
  }
  auto recipients = readRecipients(flags.recipients);
  if (!recipients) return recipients.error();
  auto env = export_::ReadEnv(flags.envFile);
  if (!env) return env.error();

  export_::Options options;
  options.Env = std::move(*env);
  options.Recipients = std::move(*recipients);
  // An upload starts from an archive written into the current folder; the target itself travels
  // separately in options.S3.
  options.OutDir = *target ? std::filesystem::path(".") : std::filesystem::path(flags.out);
  options.AppURL = flags.appURL;
  options.DropEnv = flags.dropEnv;
  options.Force = flags.force;
  options.AppVersion = version;
  options.Logf = progressLine;
  options.LocalKind = "local";
  options.S3 = *target;
  options.KeepLocal = flags.keepLocal;
  auto result = export_::Run(inv.ctx, std::move(options));
  if (!result) return result.error();
  printExport(*result);
  ui::PrintLine("The app stays in maintenance until you remove ZARNU_MAINTENANCE and redeploy.");
  return Ok();
}

}  // namespace

cli::Command newDBExportCommand() {
  // Shared because the flag parser writes through these addresses after this function has
  // returned; the copy captured by cmd.run keeps them alive.
  auto flags = std::make_shared<dbExportFlags>();
  cli::Command cmd("export",
                   "Export to an encrypted archive: this server, or a deployment in maintenance "
                   "with --env-file");
  cmd.args = cli::NoArgs();
  auto& f = cmd.Flags();
  f.String(&flags->envFile, "env-file", "",
           "the deployment's environment file (on a server, leave it out to export this server)");
  f.Bool(&flags->keepDown, "keep-down", false,
         "on the server: leave the app in maintenance afterwards, for a move");
  f.Strings(&flags->recipients, "recipient", {}, "a public key (.pub) to encrypt to (repeatable)");
  // Keep this default equal to the "." that runDBExport compares with, or a plain server export is
  // refused.
  f.String(&flags->out, "out", ".",
           "the folder to write the archive into, or s3://bucket/prefix to upload it");
  f.String(&flags->s3Endpoint, "s3-endpoint", "",
           "with --out s3://: an S3-compatible endpoint instead of AWS");
  f.String(&flags->s3Region, "s3-region", "",
           "with --out s3://: the bucket's region (default from the AWS configuration)");
  f.Bool(&flags->keepLocal, "keep-local", false,
         "with --out s3://: keep the local archive after the upload");
  f.String(&flags->appURL, "app-url", "",
           "the address to check for maintenance (default BETTER_AUTH_URL)");
  f.Strings(&flags->dropEnv, "drop-env", {}, "a variable to leave out of the archive (repeatable)");
  f.Bool(&flags->force, "force", false,
         "skip the maintenance check, for an app that is already down");
  f.String(&flags->appVersion, "app-version", "", "with --force: the release the app ran");
  cmd.run = [flags](cli::Invocation& inv) { return runDBExport(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
