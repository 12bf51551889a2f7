// The command tree of zarnu: the constructor of every command (one file each) and the run of
// the tree.
//
// A command file holds its constructor and its run function:
//
//   cli::Command newStatusCommand() {
//     cli::Command cmd("status", "Show the components, containers and the last upgrade");
//     cmd.args = cli::NoArgs();
//     modes(cmd, {"server"});
//     cmd.run = runStatus;  // Result<void> runStatus(cli::Invocation& inv)
//     return cmd;
//   }
//
// A run function writes to inv.out and inv.err (the line printers of ui write to standard
// output as well) and reads the install folder from currentMode. What the command files share
// lives in cmd/zarnu/shared/, a header for each piece: the mode check and its annotations
// (mode_check.h), the shapes of a group or an unbuilt command (shapes.h), the error block
// (error_block.h), the tables (tables.h), small helpers (helpers.h), the change driver
// (change.h) and the stack and runner of an install (server_stack.h). A shared header names the
// stack's and the components' types through their fwd.h where it can, so that a command file
// includes the heavy headers only when it calls into them.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/cli/cli.h"

namespace zarnu::cmd {

cli::Command newRootCommand();

cli::Command newSetupCommand();
cli::Command newStatusCommand();
cli::Command newApplyCommand();
cli::Command newAddCommand();
cli::Command newAddSqldCommand();
cli::Command newAddRedisCommand();
cli::Command newAddWorkerCommand();
cli::Command newAddObjstoreCommand();
cli::Command newAddUpdaterCommand();
cli::Command newAddGatewayCloudflareCommand();
cli::Command newAddGatewayResendCommand();
cli::Command newAddGatewaySESCommand();
cli::Command newRemoveCommand();
cli::Command newRemoveSqldCommand();
cli::Command newRemoveRedisCommand();
cli::Command newRemoveWorkerCommand();
cli::Command newRemoveObjstoreCommand();
cli::Command newRemoveUpdaterCommand();
cli::Command newRemoveGatewayCloudflareCommand();
cli::Command newRemoveGatewayResendCommand();
cli::Command newRemoveGatewaySESCommand();
cli::Command newLogsCommand();
cli::Command newRestartCommand();
cli::Command newDomainCommand();
cli::Command newDomainSetCommand();
cli::Command newDomainRemoveCommand();
cli::Command newConfigCommand();
cli::Command newConfigSetCommand();
cli::Command newConfigUnsetCommand();
cli::Command newConnectCommand();
cli::Command newConnectGoogleCommand();
cli::Command newGatewayCommand();
cli::Command newGatewayTokenCommand();
cli::Command newGatewayTokenCreateCommand();
cli::Command newGatewayTokenNameCommand();
cli::Command newGatewayTokenListCommand();
cli::Command newGatewayTokenRevokeCommand();
cli::Command newSqldAuthCommand();
cli::Command newKeygenCommand();
cli::Command newDBCommand();
cli::Command newDBExportCommand();
cli::Command newDBLoadCommand();
cli::Command newDBMoveCommand();
cli::Command newExportCommand();
cli::Command newExportDecryptCommand();
cli::Command newExportInspectCommand();
cli::Command newExportRecipientsCommand();
cli::Command newExportRecipientsAddCommand();
cli::Command newExportRecipientsListCommand();
cli::Command newExportRecipientsRemoveCommand();
cli::Command newUpdateCommand();
cli::Command newUndoCommand();
cli::Command newSelfUpdateCommand();
cli::Command newVersionCommand();
cli::Command newUpdaterCommand();
cli::Command newUpdaterServeCommand();

// Parses and runs the command line against root, with the tool's version, on the process's
// standard streams (or the given ones: the ui printers follow out). On the server, a failure of
// a user other than root with "Permission denied" behind it ends "; run it with sudo" unless it
// names sudo already.
Result<void> execute(cli::Command& root, const std::vector<std::string>& argv,
                     std::ostream* out = nullptr, std::ostream* err = nullptr);

}  // namespace zarnu::cmd
