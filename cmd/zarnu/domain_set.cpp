// zarnu domain set: serves the app on a domain with HTTPS.
#include <memory>
#include <vector>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/passkeys.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/components/gateways.h"
#include "internal/hostname/hostname.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

struct domainSetFlags {
  bool yes = false;
};

Result<void> runDomainSet(cli::Invocation& inv, const domainSetFlags& flags) {
  auto caddy = components::Get("caddy");
  if (!caddy) return caddy.error();
  std::string_view typed = inv.args[0];
  if (typed.ends_with('.')) typed.remove_suffix(1);
  const std::string host = base::ToLower(typed);
  auto valid = hostname::Valid(host);
  if (!valid) return valid.error();
  components::Options options;
  options.Domain = host;
  // Every host the site serves once the change is made: the domain, the Resend gateway's host,
  // a direct store's storage host.
  std::vector<caddy::Site> sites;
  auto changed =
      change(inv.ctx, flags.yes, nullptr, [&](components::Install& install) -> Result<void> {
        if (auto r = (*caddy)->Add(inv.ctx, install, options); !r) return r;
        sites = caddy::Sites(install.State);
        return Ok();
      });
  if (!changed) return changed.error();
  // The domain is served by now: the DNS records are a help, never a failure.
  if (auto address = cloudflare::PublicIPv4(inv.ctx)) {
    std::vector<cloudflare::Record> records;
    for (const auto& site : sites) {
      cloudflare::Record record;
      record.Type = "A";
      record.Name = site.Host;
      record.Value = *address;
      record.FullyQualified = true;
      records.push_back(std::move(record));
    }
    auto published = components::PublishRecords(inv.ctx, host, records);
    if (!published) ui::Warn("{}", published.error());
  }
  ui::Done("Zarnu is served on https://{} once its DNS points at this server", host);
  warnPasskeys();
  return Ok();
}

}  // namespace

cli::Command newDomainSetCommand() {
  auto flags = std::make_shared<domainSetFlags>();
  cli::Command cmd("set HOST", "Serve Zarnu on a domain with HTTPS");
  cmd.args = cli::ExactArgs(1);
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runDomainSet(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
