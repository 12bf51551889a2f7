// The zarnu binary: holds the signals of the policy before any other thread starts, builds the
// command tree, runs it on the command line and, when it fails, prints the error block on
// standard error and exits with status 1 (128 + the signal's number when a signal stopped it).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/error_block.h"
#include "cmd/zarnu/shared/signals.h"

namespace {

int run(int argc, char** argv) {
  // Every thread started from here on inherits the blocked signals; the watcher that reads them
  // starts when a command runs.
  zarnu::cmd::holdSignals();
  std::vector<std::string> args(argv, argv + argc);
  zarnu::cli::Command root = zarnu::cmd::newRootCommand();
  auto result = zarnu::cmd::execute(root, args);
  zarnu::cmd::ending end = zarnu::cmd::commandEnding(result);
  if (end.shown) zarnu::cmd::printError(std::cerr, zarnu::cmd::errorTerminal(), *end.shown);
  return end.status;
}

}  // namespace

int main(int argc, char** argv) {
  int status = run(argc, argv);
  // Everything a command owns is gone once run returns. What exit() would do beyond the flush
  // is the static destructors of the libraries linked in (libprotobuf's default instances,
  // OpenSSL's clean-up), which free memory the kernel frees anyway and whose code pages would
  // be read in only to do so: a seventh of a short command's resident memory.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
