// zarnu add gateway-ses: deploys the Amazon SES gateway of a domain, recorded in the install on
// the server, or with --remote against the AWS account alone.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/remote_gateway.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"

namespace zarnu::cmd {

namespace {

// One name for both paths, used to resolve the release, label the printout and choose the
// component.
constexpr std::string_view kSESKind = "gateway-ses";

// Holds what the command line gave; the string fields stay empty for flags that were left out.
struct addGatewaySESFlags {
  std::string domain;
  std::string region;
  std::string databaseURL;
  std::string databaseToken;
  std::string version;
  bool remote = false;
  bool yes = false;
};

// Deploys with a fresh admin token and a release cache of its own, and prints what the app needs.
Result<void> addGatewaySESRemote(const Context& ctx, components::Options options) {
  // Comes first, so that a domain that fails the check stops the run before a token is made or a
  // release looked up.
  auto domain = remoteGatewayDomain(options.Domain);
  if (!domain) return domain.error();
  // A new token for each run; the deployment gets it and the printout shows the same one.
  secrets::Secret token = secrets::Hex(32);
  auto version = gateways::Resolve(ctx, kSESKind, options.Version);
  if (!version) return version.error();
  // Must outlive the DeploySES call below, which is given its path; as a local it lasts until the
  // function returns.
  auto cache = TempCache::Make();
  if (!cache) return cache.error();
  // Only the domain is replaced by its checked form; region, database URL and database token go on
  // as the flags gave them.
  options.Domain = *domain;
  auto deployed =
      components::DeploySES(ctx, *version, cache->Path(), token, options, "https://" + *domain, "");
  if (!deployed) return deployed.error();
  printRemoteGateway(kSESKind, *domain, deployed->Endpoint, token);
  return Ok();
}

// Moves the flags into options and chooses the path. Database settings go along on both, while
// --yes reaches addComponent only.
Result<void> runAddGatewaySES(cli::Invocation& inv, const addGatewaySESFlags& flags) {
  components::Options options;
  options.Domain = flags.domain;
  options.Region = flags.region;
  options.DatabaseURL = flags.databaseURL;
  options.DatabaseToken = flags.databaseToken;
  options.Version = flags.version;
  if (flags.remote) return addGatewaySESRemote(inv.ctx, options);
  return addComponent(inv.ctx, kSESKind, flags.yes, options);
}

}  // namespace

cli::Command newAddGatewaySESCommand() {
  // The parser writes into this struct after the function has returned, which works because the
  // run callback captures a shared pointer to it.
  auto flags = std::make_shared<addGatewaySESFlags>();
  cli::Command cmd("gateway-ses", "Set up the Amazon SES gateway for a domain");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->domain, "domain", "", "the mail domain");
  cmd.Flags().String(&flags->region, "region", "", "the SES receiving region");
  cmd.Flags().String(&flags->databaseURL, "database-url", "", "a libSQL URL Lambda can reach");
  // The secret mark is chained to this one flag, since its value is a credential; the database URL
  // above carries no mark.
  cmd.Flags()
      .String(&flags->databaseToken, "database-token", "", "the token for --database-url")
      .Secret();
  cmd.Flags().String(&flags->version, "version", "",
                     "the gateway release to deploy (default: its newest)");
  cmd.Flags().Bool(&flags->remote, "remote", false,
                   "work against the cloud account only and print the server entry");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddGatewaySES(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
