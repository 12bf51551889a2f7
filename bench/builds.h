// What the benchmarks that run builds of zarnu side by side share: their NAME=PATH-TO-ZARNU
// arguments, their rounds and their failure line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace zarnu::bench {

// The builds named on the command line, in order, or none after the usage line (then exit 2).
inline std::optional<std::vector<std::pair<std::string, std::string>>> Builds(int argc,
                                                                              char** argv) {
  std::vector<std::pair<std::string, std::string>> builds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      builds.clear();
      break;
    }
    builds.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (builds.empty()) {
    std::fprintf(stderr, "usage: %s NAME=PATH-TO-ZARNU...\n", argv[0]);
    return std::nullopt;
  }
  return builds;
}

// ZARNU_BENCH_ROUNDS, at least 1, else fallback.
inline int Rounds(int fallback) {
  const char* r = std::getenv("ZARNU_BENCH_ROUNDS");
  return r ? std::max(1, std::atoi(r)) : fallback;
}

inline int Fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

}  // namespace zarnu::bench
