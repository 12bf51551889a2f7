// zarnu add gateway-resend: puts the Resend gateway of a domain on the server's stack, or with
// --endpoint sets the domain and a webhook up at Resend for a gateway that runs elsewhere.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/remote_gateway.h"
#include "internal/base/text.h"
#include "internal/components/gateway_resend.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

constexpr std::string_view kResendKind = "gateway-resend";

struct addGatewayResendFlags {
  std::string domain;
  std::string host;
  std::string database;
  std::string blobs;
  std::string region;
  std::string version;
  std::string endpoint;
  bool yes = false;
};

// Sets the domain up at Resend and points one webhook at the gateway, replacing the webhooks an
// earlier run made there, and prints what the gateway and the app need.
Result<void> addGatewayResendRemote(const Context& ctx, std::string_view endpoint,
                                    components::Options options) {
  auto domain = remoteGatewayDomain(options.Domain);
  if (!domain) return domain.error();
  secrets::Secret token = secrets::Hex(32);
  const std::string base(base::TrimRight(endpoint, "/"));
  options.Domain = *domain;
  auto resend = components::SetUpResendDomain(ctx, secrets::Secret(), {}, options);
  if (!resend) return resend.error();

  const std::string url = base + "/webhooks/resend";
  // Each webhook delivers every message once: the ones an earlier run made go first.
  auto [deleted, failed] = resend->Client.DeleteWebhooksTo(ctx, url);
  if (failed) return gateways::RunAgain(*failed);
  if (deleted > 0) ui::Done("Deleted {} earlier Resend webhook(s) to {}", deleted, url);
  auto made = resend->Client.CreateWebhook(ctx, url);
  if (!made) return gateways::RunAgain(Errorf("creating the Resend webhook: {}", made.error()));

  ui::Info("");
  ui::Info("Set these on the gateway at {}:", base);
  ui::Info("  MAIL_DOMAIN={}", *domain);
  ui::Info("  API_TOKEN={}", token.Reveal());
  ui::Info("  RESEND_API_KEY={}", resend->Key.Reveal());
  ui::Info("  RESEND_WEBHOOK_SECRET={}", made->SigningSecret.Reveal());
  components::PrintEntry(components::ServerKey(kResendKind),
                         components::GatewayEntry(kResendKind, *domain, base));
  return Ok();
}

Result<void> runAddGatewayResend(cli::Invocation& inv, const addGatewayResendFlags& flags) {
  components::Options options;
  options.Domain = flags.domain;
  options.Host = flags.host;
  options.Database = flags.database;
  options.Blobs = flags.blobs;
  options.Region = flags.region;
  options.Version = flags.version;
  if (!flags.endpoint.empty()) return addGatewayResendRemote(inv.ctx, flags.endpoint, options);
  return addComponent(inv.ctx, kResendKind, flags.yes, options);
}

}  // namespace

cli::Command newAddGatewayResendCommand() {
  auto flags = std::make_shared<addGatewayResendFlags>();
  cli::Command cmd("gateway-resend", "Set up the Resend gateway for a domain");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->domain, "domain", "", "the mail domain");
  cmd.Flags().String(&flags->host, "host", "",
                     "its public host (default resend. plus the domain Zarnu runs on)");
  cmd.Flags().String(&flags->database, "database", "",
                     "own (its own sqld, the default) or stack (a namespace on the server's sqld)");
  cmd.Flags().String(&flags->blobs, "blobs", "", "dir (the default) or objstore");
  cmd.Flags().String(&flags->region, "region", "", "the Resend region");
  cmd.Flags().String(&flags->version, "version", "",
                     "the gateway release to deploy (default: its newest)");
  cmd.Flags().String(&flags->endpoint, "endpoint", "",
                     "away from the server: where the gateway runs");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddGatewayResend(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
