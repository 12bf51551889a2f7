// One request as the RPC server's transports hand it on: routing, the method, the content type,
// the Connect protocol (POST and GET with its query), gRPC and gRPC-Web envelopes, timeouts and
// gzip both ways. Every request gets an answer, never a crash: a gRPC call's answer carries its
// status and its message in one well-formed envelope. The input is a request: a line
// "METHOD TARGET", header lines "name: value" up to an empty line, then the body.
#include <cstdint>

#include "fuzz/kit.h"
#include "internal/rpc/protocol.h"
#include "internal/rpc/rpc.h"

using namespace zarnu;
using namespace zarnu::rpc;

namespace {

detail::HTTPRequest request(std::string_view input) {
  detail::HTTPRequest req;
  auto line = [&input]() {
    size_t end = input.find('\n');
    std::string_view l = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return l;
  };
  auto first = fuzz::Parts(line(), " ", 2);
  req.method = std::string(first[0]);
  req.target = first.size() > 1 ? std::string(first[1]) : "/";
  while (!input.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    auto field = fuzz::Parts(l, ": ", 2);
    std::string name(field[0]);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), field.size() > 1 ? std::string(field[1]) : "");
  }
  req.body = std::string(input);
  return req;
}

std::optional<std::string> field(const detail::Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Router router = fuzz::RPCRouter();
  ServerOptions options;
  options.max_message_bytes = 1 << 16;
  options.compress_min_bytes = 16;
  detail::HTTPRequest req = request(fuzz::Text(data, size));
  req.body_too_large = req.body.size() > detail::BodyLimit(options);
  if (req.body_too_large) req.body.clear();
  auto resp = detail::Answer(router, options, Context::Background(), req);
  ZARNU_FUZZ_CHECK(resp.status >= 200 && resp.status <= 599);

  auto ct = req.Header("content-type");
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  bool grpc = ct && (*ct == "application/grpc" || *ct == "application/grpc+proto" ||
                     *ct == "application/grpc+json");
  if (req.method == "POST" && grpc && router.Find(path) != nullptr) {
    ZARNU_FUZZ_CHECK(resp.status == 200);
    auto status = resp.has_trailers ? field(resp.trailers, "grpc-status")
                                    : field(resp.headers, "grpc-status");
    ZARNU_FUZZ_CHECK(status);
    if (*status == "0") {
      // One envelope: flags, a big-endian length and that many bytes, gunzipped when flagged.
      ZARNU_FUZZ_CHECK(resp.body.size() >= 5);
      auto byte = [&](size_t i) { return uint32_t(static_cast<uint8_t>(resp.body[i])); };
      uint32_t n = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
      ZARNU_FUZZ_CHECK(resp.body.size() == 5 + size_t(n));
      if (byte(0) & 1) {
        ZARNU_FUZZ_CHECK(detail::Gunzip(std::string_view(resp.body).substr(5), 1 << 20));
      }
    }
  }

  // gzip of the body reads back; a body that is no gzip fails or stays within the limit.
  auto back = detail::Gunzip(detail::Gzip(req.body), req.body.size());
  ZARNU_FUZZ_CHECK(back && *back == req.body);
  if (auto any = detail::Gunzip(req.body, 1 << 16)) ZARNU_FUZZ_CHECK(any->size() <= (1 << 16));
  return 0;
}
