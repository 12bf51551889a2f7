// zarnu add objstore: adds the objstore component, or changes it.
#include <memory>
#include <string>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Defaults describe a run without flags: no host folder, no direct transfers, and a question
// before going ahead.
struct addObjstoreFlags {
  std::string dataDir;
  bool direct = false;
  bool yes = false;
};

// Passes both settings on as given, so leaving out --direct hands over false and leaving out
// --data-dir an empty folder name; addComponent does the rest.
Result<void> runAddObjstore(cli::Invocation& inv, const addObjstoreFlags& flags) {
  components::Options options;
  options.DataDir = flags.dataDir;
  options.Direct = flags.direct;
  return addComponent(inv.ctx, "objstore", flags.yes, options);
}

}  // namespace

cli::Command newAddObjstoreCommand() {
  // Captured by the run callback too, so the fields the flags point into outlive this function.
  auto flags = std::make_shared<addObjstoreFlags>();
  cli::Command cmd("objstore", "Run object storage on this server");
  cmd.args = cli::NoArgs();
  cmd.Flags().String(&flags->dataDir, "data-dir", "",
                     "keep the data in this host folder instead of a volume");
  cmd.Flags().Bool(&flags->direct, "direct", false,
                   "let browsers transfer files through storage. plus the domain");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddObjstore(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
