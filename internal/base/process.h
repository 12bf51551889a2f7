// Running other programs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::base {

// Where a program's standard error goes: into the output that Run returns, to this process's
// own standard error (so that the operator sees it and the output stays clean), or apart:
// captured and shown to nobody, so that Run returns standard output alone (a failure's
// ExitError carries it in errors).
enum class StderrTo { Output, Parent, Apart };

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
  // KEY=VALUE entries added to (and overriding) the process's own environment.
  std::vector<std::string> env;
  std::string dir;         // working folder; empty keeps the current one
  std::string stdin_data;  // fed to standard input; empty means /dev/null
  StderrTo stderr_to = StderrTo::Output;
};

// Why a program that ran did not succeed: its exit status (or -1 and the signal that ended it)
// and everything it wrote to standard output and standard error.
struct ExitError {
  int code = 0;
  int signal = 0;
  std::string output;
  std::string errors;  // standard error, with StderrTo::Apart
};

// Runs cmd to the end and returns what it wrote to standard output and standard error together
// (standard output alone with StderrTo::Parent or StderrTo::Apart).
// A non-zero exit fails with "exit status N" ("signal: killed" for a signal) and carries an
// ExitError; a program that cannot start fails with the reason. A context that is done kills
// the program; Run then returns once it is gone, without waiting for children it left behind
// that still hold its output open.
Result<std::string> Run(const Context& ctx, const Command& cmd);

// The full path of a program on PATH, or an error naming it.
Result<std::string> LookPath(const std::string& name);

}  // namespace zarnu::base
