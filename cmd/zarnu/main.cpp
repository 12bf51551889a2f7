#include <cstdio>
#include <cstring>

#include "internal/settings/settings.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("zarnu version %s\n", zarnu::settings::Version().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: zarnu --version\n");
  return 1;
}
