// The protocols behind Server: Connect unary (POST, and GET for procedures free of side
// effects), gRPC and gRPC-Web, the codecs' content types, gzip both ways and each protocol's
// encoding of an error. The transport that hands them whole requests is in server.cpp.
#include "internal/rpc/protocol.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace zarnu::rpc {

namespace {

// One row ties a code to its wire name and its HTTP status, so the two cannot drift apart. gRPC
// sends the number of the code itself and uses neither.
struct CodeEntry {
  Code code;
  std::string_view name;
  int http_status;  // for the Connect protocol
};

// Unknown has to stay at index 1, because entryOf falls back to that position. Several codes share
// a status, such as 400 for invalid_argument, failed_precondition and out_of_range, so a Connect
// client needs the name in the body to tell them apart.
constexpr CodeEntry kCodes[] = {
    {Code::Canceled, "canceled", 499},
    {Code::Unknown, "unknown", 500},
    {Code::InvalidArgument, "invalid_argument", 400},
    {Code::DeadlineExceeded, "deadline_exceeded", 504},
    {Code::NotFound, "not_found", 404},
    {Code::AlreadyExists, "already_exists", 409},
    {Code::PermissionDenied, "permission_denied", 403},
    {Code::ResourceExhausted, "resource_exhausted", 429},
    {Code::FailedPrecondition, "failed_precondition", 400},
    {Code::Aborted, "aborted", 409},
    {Code::OutOfRange, "out_of_range", 400},
    {Code::Unimplemented, "unimplemented", 501},
    {Code::Internal, "internal", 500},
    {Code::Unavailable, "unavailable", 503},
    {Code::DataLoss, "data_loss", 500},
    {Code::Unauthenticated, "unauthenticated", 401},
};

// A value outside the table gets the row for unknown, so callers need no check for a missing
// entry.
const CodeEntry& entryOf(Code code) {
  for (const auto& e : kCodes) {
    if (e.code == code) return e;
  }
  return kCodes[1];  // unknown
}

}  // namespace

std::string_view CodeName(Code code) { return entryOf(code).name; }

// The code travels as a detail attached to the error, where CodeOf finds it again. The message
// stays free of it.
Error NewError(Code code, std::string message) {
  return Error(std::move(message)).With(CodeDetail{code});
}

// An attached code wins over the context errors, so a procedure can report its own code for a
// deadline. An error with neither becomes unknown, which Connect sends as 500.
Code CodeOf(const Error& err) {
  if (const auto* d = err.Find<CodeDetail>()) return d->code;
  if (err.Is(base::ErrDeadlineExceeded)) return Code::DeadlineExceeded;
  if (err.Is(base::ErrCanceled)) return Code::Canceled;
  return Code::Unknown;
}

// Also notes the service, which is the path up to and including its last slash: "/a.B/Get" gives
// "/a.B/". A path whose only slash is the first character names no service. The view reads from
// the procedure's own path, so the service is copied out before the procedure is moved.
void Router::Register(Procedure procedure) {
  std::string_view path = procedure.path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0) {
    std::string service(path.substr(0, slash + 1));
    if (std::find(services_.begin(), services_.end(), service) == services_.end()) {
      services_.push_back(std::move(service));
    }
  }
  for (auto& p : procedures_) {
    // Registering a path again replaces the procedure in its old place, so paths stay unique and
    // keep their order in Paths.
    if (p.path == procedure.path) {
      p = std::move(procedure);
      return;
    }
  }
  procedures_.push_back(std::move(procedure));
}

// The pointer leads into the router's own list, so it must not outlive the router, and registering
// the same path again overwrites what it points to. The path is matched exactly, without its
// query.
const Procedure* Router::Find(std::string_view path) const {
  for (const auto& p : procedures_) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

// The stored prefixes end in a slash, so "/a.B/" does not claim a path such as "/a.BC/Get".
bool Router::InService(std::string_view path) const {
  return std::any_of(services_.begin(), services_.end(),
                     [&](const std::string& s) { return path.starts_with(s); });
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  for (const auto& p : procedures_) out.push_back(p.path);
  return out;
}

namespace detail {

const Error ErrTooLarge("decompressed message is too large");

// Names are compared exactly and the callers here ask in lower case, so the transport has to
// supply them in lower case. The first of several equal names wins. The returned view points into
// the request and is valid only as long as it.
std::optional<std::string_view> HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// The 5 extra bytes leave room for the gRPC envelope, one flag byte and four length bytes, around
// a message of the full size. Connect bodies have no envelope, so inflateMessage still checks the
// message itself against the exact limit.
size_t BodyLimit(const ServerOptions& options) { return options.max_message_bytes + 5; }

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from zlib's upper bound for this input, which is what lets a single
  // deflate call with Z_FINISH complete the stream. The excess is cut off below by total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Accepts exactly one complete gzip stream. Output is collected in pieces of 16384 bytes and
// measured after each, so a small input that expands enormously is stopped at most one piece past
// max. The zlib state is released on each way out after a successful start.
Result<std::string> Gunzip(std::string_view data, size_t max) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Error("gzip: cannot start zlib");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // When the input runs out early, zlib can make no more progress and returns Z_BUF_ERROR, which
    // also ends the loop for empty input. It is reported as truncation, apart from damaged data.
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return Error(rc == Z_BUF_ERROR ? "gzip: unexpected end of data"
                                     : fmt::format("gzip: {}", z.msg ? z.msg : "invalid data"));
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > max) {
      inflateEnd(&z);
      return ErrTooLarge;
    }
  }
  // Input left after the end of the stream is refused, and that includes a second gzip member
  // placed behind the first.
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) return Error("gzip: data after the end of the stream");
  return out;
}

namespace {

enum class Protocol { None, Connect, GRPC, GRPCWeb };

// A protocol of None stands for a type that is not served. The base is kept because a gRPC answer
// repeats the request's own media type.
struct ContentType {
  Protocol protocol = Protocol::None;
  Codec codec = Codec::Proto;
  std::string base;  // the media type without parameters, in lower case
};

ContentType parseContentType(std::string_view raw) {
  ContentType ct;
  std::string_view params;
  if (auto semi = raw.find(';'); semi != std::string_view::npos) {
    params = raw.substr(semi + 1);
    raw = raw.substr(0, semi);
  }
  ct.base = base::ToLower(base::TrimSpace(raw));
  struct Known {
    std::string_view type;
    Protocol protocol;
    Codec codec;
  };
  // The match is on the whole media type. The gRPC types without a suffix mean proto.
  static constexpr Known kKnown[] = {
      {"application/proto", Protocol::Connect, Codec::Proto},
      {"application/json", Protocol::Connect, Codec::JSON},
      {"application/grpc", Protocol::GRPC, Codec::Proto},
      {"application/grpc+proto", Protocol::GRPC, Codec::Proto},
      {"application/grpc+json", Protocol::GRPC, Codec::JSON},
      {"application/grpc-web", Protocol::GRPCWeb, Codec::Proto},
      {"application/grpc-web+proto", Protocol::GRPCWeb, Codec::Proto},
      {"application/grpc-web+json", Protocol::GRPCWeb, Codec::JSON},
  };
  for (const auto& k : kKnown) {
    if (ct.base == k.type) {
      ct.protocol = k.protocol;
      ct.codec = k.codec;
    }
  }
  // The only parameter a client may add is the character set, and only UTF-8.
  params = base::TrimSpace(params);
  // Blanks and case are ignored, so "Charset = UTF-8" passes. Another parameter, or a second one
  // after the character set, turns a known type back into None, which Answer refuses with 415 for
  // a registered path.
  if (!params.empty()) {
    std::string p = base::ToLower(params);
    p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
    if (p != "charset=utf-8" && p != "charset=\"utf-8\"") ct.protocol = Protocol::None;
  }
  return ct;
}

// Sent with a 415 to tell the client what it may post. It lists the same types as kKnown, so a
// type added there belongs here too.
constexpr std::string_view kAcceptPost =
    "application/grpc, application/grpc+json, application/grpc+proto, application/grpc-web, "
    "application/grpc-web+json, application/grpc-web+proto, application/json, "
    "application/proto";

HTTPResponse plain(int status, std::string body) {
  HTTPResponse r;
  r.status = status;
  // An empty body gets no content type, since there is nothing to describe.
  if (!body.empty()) {
    r.headers = {{"content-type", "text/plain; charset=utf-8"},
                 {"x-content-type-options", "nosniff"}};
  }
  r.body = std::move(body);
  return r;
}

HTTPResponse notFound() { return plain(404, "404 page not found\n"); }

// True when a comma list of encodings (Accept-Encoding, grpc-accept-encoding) takes gzip.
bool acceptsGzip(std::optional<std::string_view> header) {
  if (!header) return false;
  // "gzip;q=0, br" refuses gzip and "gzip;q=0.5" takes it. A bare "*" is not read as gzip, which
  // only means that the answer goes out uncompressed.
  for (const auto& part : base::Split(*header, ",")) {
    auto fields = base::Split(part, ";");
    if (base::ToLower(base::TrimSpace(fields[0])) != "gzip") continue;
    bool refused = false;
    for (size_t i = 1; i < fields.size(); ++i) {
      auto f = std::string(base::TrimSpace(fields[i]));
      f.erase(std::remove(f.begin(), f.end(), ' '), f.end());
      if (f == "q=0" || f == "q=0.0" || f == "q=0.00" || f == "q=0.000") refused = true;
    }
    if (!refused) return true;
  }
  return false;
}

// Reads the value of a compression header: none, identity or gzip are known.
Result<bool> gzipped(std::optional<std::string_view> header) {
  // The result has two layers: a failed Result is an encoding that is not known, while the bool
  // inside says whether the data is compressed. Callers have to test the first before they read
  // the second.
  if (!header) return false;
  std::string v = base::ToLower(base::TrimSpace(*header));
  if (v.empty() || v == "identity") return false;
  if (v == "gzip") return true;
  return NewError(Code::Unimplemented,
                  fmt::format("unknown compression \"{}\": supported encodings are gzip", *header));
}

// A zero result means that no header was sent, and invoke then sets no deadline. The whole value
// must be digits, ten at most, so "-5", "5s" and an empty header all fail as invalid_argument. A
// sent "0" becomes the smallest Duration so that it is not mistaken for an absent header.
Result<Duration> connectTimeout(std::optional<std::string_view> header) {
  if (!header) return Duration::zero();
  uint64_t ms = 0;
  auto v = *header;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || v.size() > 10 || ec != std::errc() || end != v.data() + v.size()) {
    return NewError(Code::InvalidArgument,
                    fmt::format("protocol error: invalid connect-timeout-ms \"{}\"", v));
  }
  // Zero is a deadline that has passed already.
  return std::max<Duration>(std::chrono::milliseconds(ms), Duration(1));
}

// The value is one to eight digits and a unit letter, whose case matters: "5M" is five minutes and
// "5m" is five milliseconds. As with Connect, zero is returned only for an absent header.
Result<Duration> grpcTimeout(std::optional<std::string_view> header) {
  if (!header) return Duration::zero();
  auto v = *header;
  auto bad = [&] {
    return NewError(Code::InvalidArgument,
                    fmt::format("protocol error: invalid grpc-timeout \"{}\"", v));
  };
  if (v.size() < 2 || v.size() > 9) return bad();
  uint64_t n = 0;
  // The range stops before the last character, the unit. The number has to fill it completely, so
  // "1.5S" is refused.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size() - 1, n);
  if (ec != std::errc() || end != v.data() + v.size() - 1) return bad();
  Duration d;
  switch (v.back()) {
    case 'H':
      d = std::chrono::hours(n);
      break;
    case 'M':
      d = std::chrono::minutes(n);
      break;
    case 'S':
      d = std::chrono::seconds(n);
      break;
    case 'm':
      d = std::chrono::milliseconds(n);
      break;
    case 'u':
      d = std::chrono::microseconds(n);
      break;
    case 'n':
      d = std::chrono::nanoseconds(n);
      break;
    default:
      return bad();
  }
  // Keeps "0S" apart from no timeout at all, as connectTimeout does.
  return std::max<Duration>(d, Duration(1));
}

// Runs the procedure under the call's deadline, with a context error as its code.
Result<std::string> invoke(const Procedure& p, const Context& ctx, Duration timeout, Codec codec,
                           std::string_view message) {
  // Zero can only come from an absent header here, because both timeout readers raise a sent zero
  // to one tick. The caller's context is then passed on as it is.
  if (timeout == Duration::zero()) return p.call(ctx, codec, message);
  auto [callCtx, cancel] = ctx.WithTimeout(timeout);
  auto r = p.call(callCtx, codec, message);
  // The procedure has returned by now, so cancelling ends the timed context without cutting the
  // call short.
  cancel();
  return r;
}

std::string tooLargeMessage(size_t size, const ServerOptions& o) {
  return fmt::format("message size {} is larger than configured max {}", size, o.max_message_bytes);
}

// Decompresses a request message when it came gzipped, within the size limit.
Result<std::string> inflateMessage(std::string message, bool gz, const ServerOptions& o) {
  // For gRPC, gz is the flag of the envelope, and for Connect it comes from the declared encoding.
  // The limit applies to the message after decompression, since the compressed size says little
  // about it.
  if (gz) {
    auto plainBody = Gunzip(message, o.max_message_bytes);
    if (!plainBody) {
      // Too large and damaged are different codes for the client. The text gives no actual size,
      // because decompression stopped before the full size was known.
      if (plainBody.error().Is(ErrTooLarge)) {
        return NewError(
            Code::ResourceExhausted,
            fmt::format("message is larger than configured max {}", o.max_message_bytes));
      }
      return NewError(Code::InvalidArgument,
                      fmt::format("decompress message: {}", plainBody.error().message()));
    }
    message = std::move(*plainBody);
  }
  // Catches messages that came uncompressed, since Gunzip has already held the others to the
  // limit. A message of exactly the maximum passes.
  if (message.size() > o.max_message_bytes) {
    return NewError(Code::ResourceExhausted, tooLargeMessage(message.size(), o));
  }
  return message;
}

// ---- The Connect protocol: unary calls.

HTTPResponse connectError(const Error& err) {
  // A not_found error with the message "no such user" gives status 404 and the body
  // {"code":"not_found","message":"no such user"}. An empty message leaves its field out.
  Code code = CodeOf(err);
  HTTPResponse r;
  r.status = entryOf(code).http_status;
  r.headers = {{"content-type", "application/json"}, {"accept-encoding", "gzip"}};
  std::string body = "{\"code\":";
  base::AppendJSONString(body, CodeName(code), base::JSONEscape::GoNoHTML);
  if (!err.message().empty()) {
    body += ",\"message\":";
    base::AppendJSONString(body, err.message(), base::JSONEscape::GoNoHTML);
  }
  body += "}";
  r.body = std::move(body);
  return r;
}

HTTPResponse connectAnswer(Result<std::string> out, Codec codec, bool mayGzip,
                           const ServerOptions& o) {
  if (!out) return connectError(out.error());
  HTTPResponse r;
  r.headers = {{"content-type", codec == Codec::JSON ? "application/json" : "application/proto"},
               {"accept-encoding", "gzip"}};
  // Below the minimum size the answer stays plain even when the client takes gzip. The
  // content-encoding header is added only together with a compressed body, so the two always
  // agree.
  if (mayGzip && out->size() >= o.compress_min_bytes) {
    r.headers.emplace_back("content-encoding", "gzip");
    r.body = Gzip(*out);
  } else {
    r.body = std::move(*out);
  }
  return r;
}

// A client may leave the header out. Only a version that is present and differs from "1" is
// refused.
Result<void> checkProtocolVersion(const HTTPRequest& req) {
  auto v = req.Header("connect-protocol-version");
  if (v && *v != "1") {
    return NewError(Code::InvalidArgument,
                    fmt::format("connect-protocol-version must be \"1\": got \"{}\"", *v));
  }
  return Ok();
}

// Headers are checked before the body, so a bad timeout or an unknown encoding is reported even
// when the body is also too large. The procedure runs only after all checks pass. The whole body
// is the message, with no envelope around it.
HTTPResponse connectPost(const Procedure& p, const ServerOptions& o, const Context& ctx,
                         const HTTPRequest& req, Codec codec) {
  if (auto v = checkProtocolVersion(req); !v) return connectError(v.error());
  auto timeout = connectTimeout(req.Header("connect-timeout-ms"));
  if (!timeout) return connectError(timeout.error());
  auto gz = gzipped(req.Header("content-encoding"));
  if (!gz) return connectError(gz.error());
  bool mayGzip = acceptsGzip(req.Header("accept-encoding"));
  // The transport sets this flag, and it has to be tested before req.body is read as a message.
  if (req.body_too_large) {
    return connectError(
        NewError(Code::ResourceExhausted,
                 fmt::format("message is larger than configured max {}", o.max_message_bytes)));
  }
  auto message = inflateMessage(req.body, *gz, o);
  if (!message) return connectError(message.error());
  return connectAnswer(invoke(p, ctx, *timeout, codec, *message), codec, mayGzip, o);
}

// A query's parameters, decoded as a form is ("+" is a blank); a bad escape fails.
Result<Fields> parseQuery(std::string_view query) {
  Fields out;
  auto unescape = [](std::string_view s) { return base::PercentDecode(s, base::Plus::Blank); };
  for (const auto& part : base::Split(query, "&")) {
    if (part.empty()) continue;
    // Only the first "=" separates name from value, so "message=YQ==" keeps its padding. A part
    // without "=" becomes a name with an empty value, and empty parts, as in "a=1&&b=2", are
    // skipped.
    auto eq = part.find('=');
    auto k = unescape(std::string_view(part).substr(0, eq));
    auto v = unescape(eq == std::string::npos ? std::string_view()
                                              : std::string_view(part).substr(eq + 1));
    if (!k || !v) return Error("invalid URL escape in the query");
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first of several equal names wins. A missing parameter is nullopt and thus differs from one
// that is present but empty.
std::optional<std::string> param(const Fields& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// URL-safe base64, with or without padding (the standard alphabet is read as well).
Result<std::string> decodeBase64Loose(std::string text) {
  // The two URL-safe characters are mapped to their standard counterparts first, so a single
  // alphabet serves both spellings.
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  // One character over a multiple of four carries only 6 bits, too few for a byte, so no valid
  // encoding has that length.
  if (text.size() % 4 == 1) return Error("illegal base64 data");
  while (text.size() % 4 != 0) text += '=';
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto i = kAlphabet.find(c);
    if (i == std::string_view::npos) return Error("illegal base64 data");
    // Each character adds 6 bits, and a byte is taken from the top once 8 are waiting. For "YWI"
    // the values are 24, 22 and 8: after two characters there are 12 bits, which give "a" and
    // leave 4, and the third makes 10, which give "b" and leave 2. Bits left at the end are
    // dropped.
    acc = (acc << 6) | static_cast<uint32_t>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Does the work of connectPost with the codec, compression and message taken from the query, since
// a GET has no body to describe. The timeout, the protocol version and the accepted encodings
// still come from headers.
HTTPResponse connectGet(const Procedure& p, const ServerOptions& o, const Context& ctx,
                        const HTTPRequest& req, std::string_view query) {
  auto q = parseQuery(query);
  if (!q) return connectError(NewError(Code::InvalidArgument, q.error().message()));
  auto encoding = param(*q, "encoding");
  Codec codec;
  if (encoding == "proto") {
    codec = Codec::Proto;
  } else if (encoding == "json") {
    codec = Codec::JSON;
  } else {
    // A missing or unknown encoding gets a bare 415 rather than a Connect error.
    HTTPResponse r;
    r.status = 415;
    return r;
  }
  if (auto c = param(*q, "connect"); c && *c != "v1") {
    return connectError(
        NewError(Code::InvalidArgument, fmt::format("connect must be \"v1\": got \"{}\"", *c)));
  }
  if (auto v = checkProtocolVersion(req); !v) return connectError(v.error());
  auto timeout = connectTimeout(req.Header("connect-timeout-ms"));
  if (!timeout) return connectError(timeout.error());
  auto compression = param(*q, "compression");
  // The optional is rewrapped because gzipped takes a view. The view points into compression,
  // which therefore has to stay alive during the call.
  auto gz = gzipped(compression ? std::optional<std::string_view>(*compression) : std::nullopt);
  if (!gz) return connectError(gz.error());
  bool mayGzip = acceptsGzip(req.Header("accept-encoding"));
  // A missing message is treated as an empty one, which is a valid encoding of a proto message
  // with no fields set.
  std::string message = param(*q, "message").value_or("");
  // Base64 is undone before decompression, because it is the outer layer that carries the gzip
  // bytes through the address.
  if (param(*q, "base64") == "1") {
    auto raw = decodeBase64Loose(std::move(message));
    if (!raw) {
      return connectError(NewError(Code::InvalidArgument, "message is not valid URL-safe base64"));
    }
    message = std::move(*raw);
  }
  auto m = inflateMessage(std::move(message), *gz, o);
  if (!m) return connectError(m.error());
  return connectAnswer(invoke(p, ctx, *timeout, codec, *m), codec, mayGzip, o);
}

// ---- gRPC and gRPC-Web.

// grpc-message: printable ASCII but "%" as it is, every other byte as %XX.
std::string percentEncode(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned, so those from 0x80 up compare as large values and are escaped.
  // "50% é" in UTF-8 becomes "50%25 %C3%A9".
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::AppendHex(out, c, 2, base::HexCase::Upper);
    }
  }
  return out;
}

// Builds the envelope: one flag byte, the payload's length in four bytes with the highest first,
// then the payload. For 300 bytes and no flags the prefix is 00 00 00 01 2C. Flag 1 marks a
// gzipped message and 0x80 the trailer block of gRPC-Web.
std::string frame(uint8_t flags, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 5);
  out += static_cast<char>(flags);
  uint32_t n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
  return out;
}

// The outcome of the call travels in grpc-status, and the HTTP status is left at its default even
// for an error. Where grpc-status goes depends on the protocol and the outcome: into the body for
// gRPC-Web, into the headers for a failed gRPC call and into trailers for a successful one.
HTTPResponse grpcAnswer(Result<std::string> out, const ContentType& ct, bool mayGzip,
                        const ServerOptions& o) {
  bool web = ct.protocol == Protocol::GRPCWeb;
  HTTPResponse r;
  r.headers = {{"content-type", ct.base}, {"grpc-accept-encoding", "gzip"}};
  Fields status;
  if (out) {
    if (mayGzip && out->size() >= o.compress_min_bytes) {
      r.headers.emplace_back("grpc-encoding", "gzip");
      r.body = frame(1, Gzip(*out));
    } else {
      r.body = frame(0, *out);
    }
    status = {{"grpc-status", "0"}};
  } else {
    // The enum's numeric value goes on the wire, so the values of Code have to be those that gRPC
    // defines.
    status = {{"grpc-status", std::to_string(static_cast<int>(CodeOf(out.error())))}};
    if (!out.error().message().empty()) {
      status.emplace_back("grpc-message", percentEncode(out.error().message()));
    }
  }
  // The trailers form a last frame in the body, behind the message if there is one. On success the
  // block is "grpc-status: 0" with its line end, 16 bytes, so its prefix is 80 00 00 00 10.
  if (web) {
    std::string block;
    for (const auto& [k, v] : status) block += k + ": " + v + "\r\n";
    r.body += frame(0x80, block);
  } else if (!out) {
    // Trailers-only: the status travels in the header of an empty answer.
    r.headers.insert(r.headers.end(), status.begin(), status.end());
  } else {
    r.has_trailers = true;
    r.trailers = std::move(status);
  }
  return r;
}

// Takes apart a body that must hold exactly one envelope. The checks run from the headers to the
// prefix, the lengths and the flags, so the message is copied and decompressed only once its
// framing is known to be sound.
HTTPResponse grpcCall(const Procedure& p, const ServerOptions& o, const Context& ctx,
                      const HTTPRequest& req, const ContentType& ct) {
  bool mayGzip = acceptsGzip(req.Header("grpc-accept-encoding"));
  // Failures go through grpcAnswer too, so they take the form the request's protocol expects.
  auto fail = [&](const Error& e) { return grpcAnswer(e, ct, false, o); };
  auto timeout = grpcTimeout(req.Header("grpc-timeout"));
  if (!timeout) return fail(timeout.error());
  auto gz = gzipped(req.Header("grpc-encoding"));
  if (!gz) return fail(gz.error());
  if (req.body_too_large) {
    return fail(
        NewError(Code::ResourceExhausted,
                 fmt::format("message is larger than configured max {}", o.max_message_bytes)));
  }
  std::string_view body = req.body;
  // The prefix has to be complete before its bytes are read, and this check also keeps the
  // subtractions of 5 below from wrapping around. An empty body gets its own text, since it holds
  // no message at all.
  if (body.size() < 5) {
    return fail(NewError(Code::InvalidArgument, body.empty()
                                                    ? "unary request has no message"
                                                    : "protocol error: incomplete envelope"));
  }
  auto flags = static_cast<uint8_t>(body[0]);
  // Each byte passes through uint8_t first. Without that, a byte such as 0xFF could be
  // sign-extended where char is signed and spoil the higher bits of the length.
  uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(body[3])) << 8) |
               static_cast<uint32_t>(static_cast<uint8_t>(body[4]));
  // The announced length is tested before it is compared with what arrived, so an oversized claim
  // reads as resource_exhausted and not as an incomplete envelope.
  if (n > o.max_message_bytes) {
    return fail(NewError(Code::ResourceExhausted, tooLargeMessage(n, o)));
  }
  if (body.size() - 5 < n) {
    return fail(NewError(Code::InvalidArgument, "protocol error: incomplete envelope"));
  }
  // Bytes behind the first message can only begin another one, and a unary call takes just one.
  if (body.size() - 5 > n) {
    return fail(NewError(Code::InvalidArgument, "unary request has multiple messages"));
  }
  // Only the lowest bit, compression, is known in a request. Flags of 2 or 0x80 are therefore
  // refused.
  if (flags & ~uint8_t{1}) {
    return fail(NewError(Code::InvalidArgument,
                         fmt::format("protocol error: invalid envelope flags {}", flags)));
  }
  bool compressed = flags & 1;
  // The flag says that this message is compressed and the header says how, so the flag alone is an
  // error. The reverse is allowed: with grpc-encoding set and the flag clear, the message is read
  // as plain, which is why compressed and not *gz is passed on.
  if (compressed && !*gz) {
    return fail(NewError(Code::Internal,
                         "protocol error: received compressed message without grpc-encoding"));
  }
  auto message = inflateMessage(std::string(body.substr(5)), compressed, o);
  if (!message) return fail(message.error());
  return grpcAnswer(invoke(p, ctx, *timeout, ct.codec, *message), ct, mayGzip, o);
}

}  // namespace

// Picks the answer in the order path, method, content type. The path must match before the method
// is judged, so an unknown path gives 404 and never 405. The query is split off first, because
// procedures are registered without one.
HTTPResponse Answer(const Router& router, const ServerOptions& options, const Context& ctx,
                    const HTTPRequest& req) {
  std::string_view target = req.target;
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  auto ct = parseContentType(req.Header("content-type").value_or(""));
  const Procedure* p = router.Find(path);
  if (p == nullptr) {
    // An RPC client that calls an absent method of a known service gets unimplemented in its own
    // protocol. Other requests to an unknown path, such as a browser's GET, get the plain 404.
    if (req.method == "POST" && ct.protocol != Protocol::None && router.InService(path)) {
      auto err = NewError(Code::Unimplemented, fmt::format("{} is not implemented", path));
      if (ct.protocol == Protocol::Connect) return connectError(err);
      return grpcAnswer(err, ct, false, options);
    }
    return notFound();
  }
  bool getToo = p->idempotency == Idempotency::NoSideEffects;
  // GET is open only to procedures declared free of side effects. It is handled before the switch
  // because its codec comes from the query and its content type plays no part.
  if (req.method == "GET" && getToo) return connectGet(*p, options, ctx, req, query);
  if (req.method != "POST") {
    HTTPResponse r;
    r.status = 405;
    // The header names GET only where this procedure would accept it.
    r.headers = {{"allow", getToo ? "GET, POST" : "POST"}};
    return r;
  }
  // A content type of None leaves the switch and ends in the 415 below, with the types that would
  // be accepted.
  switch (ct.protocol) {
    case Protocol::Connect:
      return connectPost(*p, options, ctx, req, ct.codec);
    case Protocol::GRPC:
    case Protocol::GRPCWeb:
      return grpcCall(*p, options, ctx, req, ct);
    case Protocol::None:
      break;
  }
  HTTPResponse r;
  r.status = 415;
  r.headers = {{"accept-post", std::string(kAcceptPost)}};
  return r;
}

}  // namespace detail
}  // namespace zarnu::rpc
