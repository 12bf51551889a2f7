// zarnu remove gateway-cloudflare: removes the Cloudflare gateway of a domain, from the install
// on the server, or with --remote from the Cloudflare account alone.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/remote_gateway.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/components/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

constexpr std::string_view kRemovedCloudflareKind = "gateway-cloudflare";

struct removeGatewayCloudflareFlags {
  std::string domain;
  bool remote = false;
  bool purge = false;
  bool yes = false;
};

Result<void> runRemoveGatewayCloudflare(cli::Invocation& inv,
                                        const removeGatewayCloudflareFlags& flags) {
  if (flags.remote) {
    auto domain = remoteGatewayDomain(flags.domain);
    if (!domain) return domain.error();
    if (auto r = components::RemoveCloudflare(inv.ctx, *domain, flags.purge); !r) {
      // A zone that left the account took the routing with it; the Worker is not found through
      // it, and may still run on the account that held the zone.
      if (r.error().Find<cloudflare::NoZone>() == nullptr) return r;
      ui::Warn("{}", components::CloudflareLeftovers(r.error(), *domain, flags.purge,
                                                     "the account that held " + *domain));
    }
    printRemoteGatewayRemoved(kRemovedCloudflareKind, *domain);
    return Ok();
  }
  components::Options options;
  options.Domain = flags.domain;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, kRemovedCloudflareKind, flags.yes, options);
}

}  // namespace

cli::Command newRemoveGatewayCloudflareCommand() {
  auto flags = std::make_shared<removeGatewayCloudflareFlags>();
  cli::Command cmd("gateway-cloudflare", "Remove the Cloudflare Email gateway");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->domain, "domain", "", "the mail domain");
  cmd.Flags().Bool(&flags->remote, "remote", false,
                   "work against the cloud account only and print the server entry");
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveGatewayCloudflare(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
