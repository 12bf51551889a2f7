// The command tree of zarnu: the constructor of every command (one file each), the pre-run
// check of command modes, the error block, and the tables and helpers the command files share.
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
// output as well) and reads the install folder from currentMode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/cli/cli.h"
#include "internal/mode/mode.h"

namespace re2 {
class RE2;
}

namespace zarnu::cmd {

// ---- the tree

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
// standard streams (or the given ones: the ui printers follow out).
Result<void> execute(cli::Command& root, const std::vector<std::string>& argv,
                     std::ostream* out = nullptr, std::ostream* err = nullptr);

// ---- shapes and annotations

// Sets the "modes" annotation to the names joined by ",": "install", "server", "remote".
void modes(cli::Command& cmd, std::initializer_list<std::string_view> names);
// Sets the "root" annotation to "true": the command changes the server and needs root there.
void needsRoot(cli::Command& cmd);
// A strict group takes no positional arguments; run bare it prints its help and succeeds, and a
// word that names no sub-command fails with the unknown-command error.
void strictGroup(cli::Command& cmd);
// The value of key on the command or the nearest command above it that holds the key (even an
// empty value); empty when none does.
std::string annotation(const cli::Command& cmd, const std::string& key);

// The body of a command that a later version builds: "<command path> is not built in this
// version".
Result<void> notBuilt(cli::Invocation& inv);

// ---- modes

// The process-wide record of where this runs: mode 1 on the server of an install (dir is its
// folder), else 0 with an empty folder. Filled by checkMode before a command body runs; setup
// sets it once its install exists.
struct CurrentMode {
  int mode = 0;
  std::string dir;
};
extern CurrentMode currentMode;

// What checkMode reads of the machine; tests replace it to reach the refusals that cannot
// happen here.
struct Platform {
  std::string os;    // "linux", …
  std::string arch;  // "amd64", "arm64", …
  std::function<uid_t()> euid;
  std::function<mode::Detected()> detect;
};
// The machine this runs on (the build's OS and architecture, geteuid, mode::Detect).
Platform& platform();
Platform realPlatform();

// The root's persistent pre-run: refuses a command on the wrong machine or without root.
Result<void> checkMode(cli::Invocation& inv);

// ---- the error block

// The first word to a capital when it is all lower-case letters (trailing punctuation aside).
std::string sentenceStart(std::string_view text);
// The error with one final period (and the blanks and newlines behind it) dropped from its
// message; unchanged when the message does not end in a period. The cause stays reachable.
Error withoutFinalPeriod(const Error& err);
// Prints the error block of err on out.
void printError(std::ostream& out, const cli::Terminal& term, const Error& err);
// The error block's terminal: colours when standard error is a terminal, the width of standard
// output's terminal (at most 120, 120 when it cannot be read).
cli::Terminal errorTerminal();

// ---- tables

// Host names of the stack's databases and the container that serves each.
const std::map<std::string, std::string>& sqldHosts();
// The label of each step of an upgrade run, by step number; a step without one has none.
const std::map<int, std::string>& stepLabels();
// A host name: two or more dot-separated labels of letters, digits and inner hyphens.
const re2::RE2& hostPattern();

// ---- helpers

// The empty text, or a host name that matches hostPattern.
Result<void> validHost(std::string_view text);

struct EnvPairs {
  std::map<std::string, std::string> values;
  std::vector<std::string> keys;  // in order of first appearance
};
// KEY=VALUE arguments: the key trimmed, the value verbatim; a key given twice keeps its first
// place and takes the last value. An argument without "=", with an empty key, with a key that
// holds white space or starts with "#", or with a value that holds a line break, fails with
// "%q is not KEY=VALUE".
Result<EnvPairs> parseEnvPairs(const std::vector<std::string>& args);

// A byte count for people: "512 bytes", "1.5 KB", "1024.0 KB", "2.0 MB", "1.0 GB".
std::string humanSize(int64_t n);

// Creates path exclusively with mode and writes data; an existing path fails with
// "%s already exists; pick another name with --out" and is left untouched.
Result<void> writeNew(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace zarnu::cmd
