// The RPC server's cleartext HTTP/2 side (prior knowledge), as any local process can reach it on
// the updater's socket: the input is the frames that follow the connection preface, and a
// GOAWAY follows them, so that the server closes once it has answered the streams that ended.
// It never crashes and always serves the next connection; a stream the input leaves open is cut
// off by closing the connection.
#include <unistd.h>

#include "fuzz/kit.h"

using namespace zarnu;

namespace {

// GOAWAY, last stream 0, NO_ERROR.
constexpr char kGoAway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = fuzz::ConnectRPC();
  ZARNU_FUZZ_CHECK(fd >= 0);
  std::string send = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  send.append(reinterpret_cast<const char*>(data), size);
  send.append(kGoAway, sizeof kGoAway);
  std::string answer;
  (void)fuzz::Exchange(fd, send, false, std::chrono::milliseconds(100), answer);
  ::close(fd);
  return 0;
}
