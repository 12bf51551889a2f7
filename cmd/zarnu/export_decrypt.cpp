// zarnu export decrypt: writes the plain files of an export.
#include <memory>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/identity.h"
#include "internal/archive/archive.h"
#include "internal/base/file.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

struct exportDecryptFlags {
  identityFlags identity;
  std::string out;
};

Result<void> runExportDecrypt(cli::Invocation& inv, const exportDecryptFlags& flags) {
  auto id = flags.identity.read(inv.ctx);
  if (!id) return id.error();
  if (auto r = base::MakeDirs(flags.out, 0700); !r) return r.error();
  auto written = archive::Extract(inv.args[0], id->key, id->passphrase, flags.out);
  if (!written) return written.error();
  for (const char* name : {"app.sqlite.gz.enc", "mastra.sqlite.gz.enc", "boot.env.gz.enc",
                           "gateway-resend.sqlite.gz.enc"}) {
    auto it = written->find(name);
    if (it != written->end()) ui::Done("Wrote {}", it->second.lexically_normal());
  }
  ui::Warn("These files are not encrypted; boot.env holds the instance's secrets.");
  return Ok();
}

}  // namespace

cli::Command newExportDecryptCommand() {
  auto flags = std::make_shared<exportDecryptFlags>();
  cli::Command cmd("decrypt FILE", "Decrypt an export into plain SQLite files and boot.env");
  cmd.args = cli::ExactArgs(1);
  flags->identity.add(cmd);
  cmd.Flags().String(&flags->out, "out", ".", "the folder to write into");
  cmd.run = [flags](cli::Invocation& inv) { return runExportDecrypt(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
