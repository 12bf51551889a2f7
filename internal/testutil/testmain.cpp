// The main of every test program (zarnu_testmain, linked by zarnu_test): GoogleTest's, with
// the guards that keep a test on this machine set even when the program runs outside CTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  // A peer that closes a connection must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Tests reach only loopback addresses, also when a test program runs outside CTest (which
  // sets this for every test).
  ::setenv("ZARNU_LOOPBACK_ONLY", "1", 0);
  // The guard checks where a request connects; through a proxy that would be the proxy only.
  // A proxy set on the machine is therefore dropped: a test that needs one sets its own.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
