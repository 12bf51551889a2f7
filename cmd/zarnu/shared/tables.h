// Fixed tables that several command files read.
#pragma once

#include <map>
#include <string>

namespace zarnu::cmd {

// Host names of the stack's databases and the container that serves each.
const std::map<std::string, std::string>& sqldHosts();
// The label of each step of an upgrade run, by step number; a step without one has none.
const std::map<int, std::string>& stepLabels();

}  // namespace zarnu::cmd
