// zarnu remove gateway-resend: removes the Resend gateway from the server's stack, or with
// --endpoint deletes the Resend webhooks to a gateway that runs elsewhere.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/remote_gateway.h"
#include "internal/base/text.h"
#include "internal/resend/resend.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Turns the parsed flags into one of two removals, chosen by whether --endpoint is empty. With an
// endpoint, the webhooks are deleted through the Resend API and the removed entry is printed.
// Without one, the flags are copied into Options and removeComponent does the work; --purge and
// --yes are read on that path alone.
constexpr std::string_view kRemovedResendKind = "gateway-resend";

struct removeGatewayResendFlags {
  std::string domain;
  std::string endpoint;
  bool purge = false;
  bool yes = false;
};

// Deletes the webhooks to the gateway at endpoint; the Resend domain stays.
Result<void> removeGatewayResendRemote(const Context& ctx, std::string_view domain,
                                       std::string_view endpoint) {
  // Resolved before the key is asked for, so a bad domain ends the command without a prompt. The
  // name is used just for the printed entry.
  auto name = remoteGatewayDomain(domain);
  if (!name) return name.error();
  secrets::Secret key = resend::KeyFromEnv();
  if (key.empty()) {
    auto asked = ui::Secret(ctx, "Resend API key", "Set RESEND_API_KEY to skip this question.");
    if (!asked) return asked.error();
    key = std::move(*asked);
  }
  // Trims the end first so that "host/" gives "host/webhooks/resend", not a double slash that
  // would fail to match the registered URL.
  const std::string url = std::string(base::TrimRight(endpoint, "/")) + "/webhooks/resend";
  auto [deleted, failed] = resend::New(std::move(key)).DeleteWebhooksTo(ctx, url);
  if (failed) return *failed;
  ui::Done("Deleted {} Resend webhook(s) to {}", deleted, endpoint);
  printRemoteGatewayRemoved(kRemovedResendKind, *name);
  return Ok();
}

Result<void> runRemoveGatewayResend(cli::Invocation& inv, const removeGatewayResendFlags& flags) {
  if (!flags.endpoint.empty()) {
    return removeGatewayResendRemote(inv.ctx, flags.domain, flags.endpoint);
  }
  components::Options options;
  options.Domain = flags.domain;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, kRemovedResendKind, flags.yes, options);
}

}  // namespace

cli::Command newRemoveGatewayResendCommand() {
  // The flag parser writes through pointers into this struct after the function has returned; the
  // copy held by the run lambda keeps it alive.
  auto flags = std::make_shared<removeGatewayResendFlags>();
  cli::Command cmd("gateway-resend", "Remove the Resend gateway");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->domain, "domain", "", "the mail domain");
  cmd.Flags().String(&flags->endpoint, "endpoint", "",
                     "away from the server: where the gateway runs");
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveGatewayResend(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
