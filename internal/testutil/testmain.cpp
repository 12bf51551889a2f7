#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  // A peer that closes a connection must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Tests reach only loopback addresses, also when a test program runs outside CTest (which
  // sets this for every test).
  ::setenv("ZARNU_LOOPBACK_ONLY", "1", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
