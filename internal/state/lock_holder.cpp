// A second process for the tests of the install lock: takes the lock of the folder in argv[1]
// ("acquire" waits, "try" does not), prints "locked" (or "busy") on standard output, and holds
// the lock until standard input reaches its end.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/state/state.h"

int main(int argc, char** argv) {
  using namespace zarnu;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR acquire|try\n", argv[0]);
    return 2;
  }
  std::string how = argv[2];
  auto lock =
      how == "try" ? state::TryAcquire(argv[1]) : state::Acquire(Context::Background(), argv[1]);
  if (!lock) {
    bool busy = lock.error().Is(state::ErrBusy);
    std::printf("%s\n", busy ? "busy" : lock.error().message().c_str());
    std::fflush(stdout);
    return busy ? 3 : 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
