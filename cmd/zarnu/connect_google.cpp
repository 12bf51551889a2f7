// zarnu connect google: creates the Google OAuth client and stores its keys.
#include <memory>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/google_signin.h"

namespace zarnu::cmd {

namespace {

// A flag that was not given arrives here as an empty string, so connectGoogle alone decides
// between the guided steps and the direct check.
Result<void> runConnectGoogle(cli::Invocation& inv, const googleFlags& flags) {
  return connectGoogle(inv.ctx, flags.clientID, flags.clientSecret, flags.project, flags.config);
}

}  // namespace

cli::Command newConnectGoogleCommand() {
  // The flag parser keeps pointers into this object and run reads it later, both after this
  // function has returned, so it lives on the heap and the closure shares it.
  auto flags = std::make_shared<googleFlags>();
  cli::Command cmd("google", "Create the Google OAuth client and store it");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->clientID, "client-id", "",
                     "an existing client ID, skipping the guided steps");
  cmd.Flags()
      .String(&flags->clientSecret, "client-secret", "", "the secret for --client-id")
      .Secret();
  cmd.Flags().String(&flags->project, "project", "", "the Google Cloud project to use");
  // This flag, --version and --yes fill the nested config, which connectGoogle takes as one
  // argument.
  cmd.Flags().String(&flags->config.envFile, "env-file", "",
                     "away from the server: the deployment's environment file");
  cmd.Flags().String(&flags->config.version, "version", "",
                     "with --env-file: the release the deployment runs");
  cmd.Flags().Bool(&flags->config.yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runConnectGoogle(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
