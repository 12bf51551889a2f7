// zarnu sqld-auth: prints a fresh sqld key and its token.
#include <string>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/secrets/secrets.h"

namespace zarnu::cmd {

namespace {

// Nothing is written to a file: the operator copies the lines where they are needed.
Result<void> runSqldAuth(cli::Invocation& inv) {
  auto auth = secrets::NewSqldAuth();
  if (!auth) return auth.error();
  std::string token(auth->token.Reveal());
  std::string text = "SQLD_AUTH_JWT_KEY=" + auth->key + "\nDATABASE_AUTH_TOKEN=" + token +
                     "\nMASTRA_DATABASE_AUTH_TOKEN=" + token + "\n";
  inv.out.write(text.data(), static_cast<std::streamsize>(text.size()));
  inv.out.flush();
  if (!inv.out) return Error("writing to standard output failed");
  return Ok();
}

}  // namespace

cli::Command newSqldAuthCommand() {
  cli::Command cmd("sqld-auth", "Print a new sqld JWT key and the token that goes with it");
  modes(cmd, {"server", "remote"});
  cmd.args = cli::NoArgs();
  cmd.run = runSqldAuth;
  return cmd;
}

}  // namespace zarnu::cmd
