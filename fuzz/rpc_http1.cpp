// The RPC server's HTTP/1.1 side, as any local process can reach it on the updater's socket:
// the request line, header fields, bodies by length or in chunks with a trailer, pipelined
// requests, Expect: 100-continue. The input goes to a connection as it stands, which then closes
// its sending side: the server answers what it can and closes the connection, never crashing,
// hanging or failing to serve the next one. An input that opens with the HTTP/2 preface is
// answered in HTTP/2.
#include <unistd.h>

#include "fuzz/kit.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = fuzz::ConnectRPC();
  ZARNU_FUZZ_CHECK(fd >= 0);
  std::string_view input = fuzz::Text(data, size);
  std::string answer;
  bool closed = fuzz::Exchange(fd, input, true, std::chrono::seconds(5), answer);
  ::close(fd);
  // After the client's end of data nothing is left to wait for.
  ZARNU_FUZZ_CHECK(closed);
  ZARNU_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 ") ||
                   input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  return 0;
}
