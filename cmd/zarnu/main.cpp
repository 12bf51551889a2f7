// The zarnu binary: builds the command tree, runs it on the command line and, when it fails,
// prints the error block on standard error and exits with status 1.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/error_block.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  zarnu::cli::Command root = zarnu::cmd::newRootCommand();
  auto result = zarnu::cmd::execute(root, args);
  if (!result) {
    zarnu::cmd::printError(std::cerr, zarnu::cmd::errorTerminal(), result.error());
    return 1;
  }
  return 0;
}
