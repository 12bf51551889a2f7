// zarnu remove gateway-ses: removes the Amazon SES gateway of a domain, from the install on the
// server, or with --remote from the AWS account alone.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/remote_gateway.h"
#include "internal/components/gateways.h"

namespace zarnu::cmd {

namespace {

// Sends the removal down one of two paths. With --remote, the domain and region are checked,
// RemoveSES works on the account, and the removed entry is printed once that succeeds. Otherwise
// the flags become Options for removeComponent, which also receives the --yes answer.
constexpr std::string_view kRemovedSESKind = "gateway-ses";

struct removeGatewaySESFlags {
  std::string domain;
  std::string region;
  bool remote = false;
  bool purge = false;
  bool yes = false;
};

Result<void> runRemoveGatewaySES(cli::Invocation& inv, const removeGatewaySESFlags& flags) {
  if (flags.remote) {
    auto domain = remoteGatewayDomain(flags.domain);
    if (!domain) return domain.error();
    // Required on this path because RemoveSES takes the region straight from the flag; the check
    // comes before any call to the account.
    if (flags.region.empty()) return Errorf("pass --region, the gateway's region");
    if (auto r = components::RemoveSES(inv.ctx, *domain, flags.region, flags.purge); !r) return r;
    printRemoteGatewayRemoved(kRemovedSESKind, *domain);
    return Ok();
  }
  components::Options options;
  options.Domain = flags.domain;
  // May be empty here: the server path does not insist on a region.
  options.Region = flags.region;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, kRemovedSESKind, flags.yes, options);
}

}  // namespace

cli::Command newRemoveGatewaySESCommand() {
  // Shared with the run lambda, since the flags are bound by address and filled in after this
  // function returns.
  auto flags = std::make_shared<removeGatewaySESFlags>();
  cli::Command cmd("gateway-ses", "Remove the Amazon SES gateway");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->domain, "domain", "", "the mail domain");
  cmd.Flags().String(&flags->region, "region", "", "with --remote: the gateway's region");
  cmd.Flags().Bool(&flags->remote, "remote", false,
                   "work against the cloud account only and print the server entry");
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveGatewaySES(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
