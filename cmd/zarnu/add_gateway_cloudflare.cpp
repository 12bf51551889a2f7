// zarnu add gateway-cloudflare: deploys the Cloudflare gateway of a domain, recorded in the
// install on the server, or with --remote against the Cloudflare account alone.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/remote_gateway.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"

namespace zarnu::cmd {

namespace {

// Shared by the remote and the server path, so that release lookup, printout and addComponent all
// name the same kind.
constexpr std::string_view kCloudflareKind = "gateway-cloudflare";

// Filled in by the flag parser through pointers to its fields, and read only once the command
// runs.
struct addGatewayCloudflareFlags {
  std::string domain;
  std::vector<std::string> addresses;
  std::string version;
  bool remote = false;
  bool yes = false;
};

// Deploys with a fresh admin token and a release cache of its own, and prints what the app needs.
Result<void> addGatewayCloudflareRemote(const Context& ctx, components::Options options) {
  // Domain and addresses are checked before the release is resolved and anything is deployed, so
  // bad input ends the run with the account untouched by this function.
  auto domain = remoteGatewayDomain(options.Domain);
  if (!domain) return domain.error();
  auto addresses = components::gatewayAddresses(options.Addresses);
  if (!addresses) return addresses.error();
  // Made once and handed to both the deployment and the printout, so the token shown is the one
  // the gateway was deployed with.
  secrets::Secret token = secrets::Hex(32);
  auto version = gateways::Resolve(ctx, kCloudflareKind, options.Version);
  if (!version) return version.error();
  // Held in a local until the function returns, because the deployment works with its path.
  auto cache = TempCache::Make();
  if (!cache) return cache.error();
  // The checked values replace the raw flag values, so the deployment sees the same domain that is
  // printed at the end.
  options.Domain = *domain;
  options.Addresses = std::move(*addresses);
  auto deployed = components::DeployCloudflare(ctx, *version, cache->Path(), token, options);
  if (!deployed) return deployed.error();
  printRemoteGateway(kCloudflareKind, *domain, deployed->Endpoint, token);
  return Ok();
}

// Copies the flags into the options both paths take, then picks one: --remote goes to the cloud
// account alone, anything else through addComponent.
Result<void> runAddGatewayCloudflare(cli::Invocation& inv, const addGatewayCloudflareFlags& flags) {
  components::Options options;
  options.Domain = flags.domain;
  options.Addresses = flags.addresses;
  options.Version = flags.version;
  // Only the addComponent path takes --yes; the remote path is given no such answer.
  if (flags.remote) return addGatewayCloudflareRemote(inv.ctx, options);
  return addComponent(inv.ctx, kCloudflareKind, flags.yes, options);
}

}  // namespace

cli::Command newAddGatewayCloudflareCommand() {
  // Shared between the parser's pointers and the run callback: the callback's copy keeps the
  // struct alive after this function returns, so the pointers to its fields stay valid.
  auto flags = std::make_shared<addGatewayCloudflareFlags>();
  cli::Command cmd("gateway-cloudflare", "Set up the Cloudflare Email gateway for a domain");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->domain, "domain", "", "the mail domain");
  cmd.Flags().StringList(&flags->addresses, "addresses", {},
                         "route only these addresses instead of the whole domain");
  cmd.Flags().String(&flags->version, "version", "",
                     "the gateway release to deploy (default: its newest)");
  cmd.Flags().Bool(&flags->remote, "remote", false,
                   "work against the cloud account only and print the server entry");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddGatewayCloudflare(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
