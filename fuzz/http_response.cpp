// What a peer answers the HTTP client, byte for byte: the status line, interim answers, the
// header fields, a body by its length, in chunks or up to the end of the connection, and the
// chunked body's trailer. The client gives a response or an error, never a crash or a hang,
// and never more body than its limit. The first byte of the input picks the request (GET or
// HEAD, read whole or streamed in small reads, redirects followed or not); the rest is the
// answer, sent on a Unix socket, after which the server closes the connection.
#include "fuzz/kit.h"
#include "internal/base/context.h"
#include "internal/http/http.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t mode = fuzz::TakeByte(input);

  testutil::HTTPFixture server({.unix_socket = true});
  testutil::HTTPFixture::Response answer;
  answer.raw = [bytes = std::string(input)](const auto& send) { send(bytes); };
  server.Enqueue(std::move(answer));

  http::Options options;
  options.unix_socket = server.SocketPath().string();
  options.max_body = 1 << 16;
  options.max_redirects = mode & 1 ? 2 : 0;
  options.timeout = std::chrono::seconds(10);
  auto client = http::Client::New(options);
  ZARNU_FUZZ_CHECK(client);
  http::Request req;
  req.method = mode & 2 ? "HEAD" : "GET";
  req.url = "http://zarnu.test/v1/items?page=2";
  const Context ctx = Context::Background();

  if (mode & 4) {
    auto stream = client->Stream(ctx, req);
    if (!stream) return 0;
    ZARNU_FUZZ_CHECK((*stream)->status >= 200 || (*stream)->status == 101);
    std::vector<char> buf(1 + (mode >> 3));
    size_t total = 0;
    for (;;) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      ZARNU_FUZZ_CHECK(*n <= buf.size());
      total += *n;
      ZARNU_FUZZ_CHECK(total <= input.size());
    }
    return 0;
  }
  auto resp = client->Do(ctx, req);
  if (!resp) return 0;
  ZARNU_FUZZ_CHECK(resp->status >= 200 || resp->status == 101);
  ZARNU_FUZZ_CHECK(resp->body.size() <= options.max_body);
  if (req.method == "HEAD") ZARNU_FUZZ_CHECK(resp->body.empty());
  return 0;
}
