// The zarnu binary: builds the command tree, runs it on the command line and, when it fails,
// prints the error block on standard error and exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/error_block.h"

namespace {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  zarnu::cli::Command root = zarnu::cmd::newRootCommand();
  auto result = zarnu::cmd::execute(root, args);
  if (!result) {
    zarnu::cmd::printError(std::cerr, zarnu::cmd::errorTerminal(), result.error());
    return 1;
  }
  return 0;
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
