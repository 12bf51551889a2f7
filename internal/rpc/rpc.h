// A server of unary RPC procedures on a Unix socket, for the updater daemon: the Connect
// protocol (POST, and GET for procedures free of side effects), gRPC and gRPC-Web; the binary
// Protocol Buffers and JSON codecs; gzip both ways. The types here are plain; the transport
// (Boost.Beast for HTTP/1.1, nghttp2 for cleartext HTTP/2 by prior knowledge) stays in the .cpp
// files.
//
// A procedure sees bytes in its codec's encoding; the messages behind them are the caller's
// (see internal/updaterv1connect). Errors go out with the code that they carry (NewError) and
// their message unchanged, without details; an error without a code goes out as unknown.
//
// A request whose header or trailer holds a field of more than 65,533 bytes (name or value), or
// runs past 1 MiB, is answered 431 without a call: over HTTP/1.1 its connection then closes, over
// HTTP/2 only the stream ends. Bytes that are no request close their connection. Either way the
// server goes on with its other connections; nothing the libraries throw leaves Serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::rpc {

// The RPC status codes, numbered as gRPC numbers them.
enum class Code {
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code's name on the wire of the Connect protocol: "invalid_argument", "not_found"…
std::string_view CodeName(Code code);

// The detail that gives an Error its code.
struct CodeDetail {
  Code code = Code::Unknown;
};

// An error that goes out with code and message.
Error NewError(Code code, std::string message);

// The code an error goes out with: the one it carries; canceled or deadline_exceeded for an
// ended context (base::ErrCanceled, base::ErrDeadlineExceeded); else unknown.
Code CodeOf(const Error& err);

// How a procedure's messages are encoded.
enum class Codec { Proto, JSON };

// Whether a procedure changes anything; the Connect protocol also takes those that do not by
// GET.
enum class Idempotency { Unknown, NoSideEffects };

// One call of a unary procedure: the request in the codec's encoding in, the response in the
// same encoding out. A request that does not decode fails with invalid_argument. The context
// ends at the call's deadline, when the caller resets the stream or closes the connection, and
// when a shutdown runs out of time.
using UnaryFunc =
    std::function<Result<std::string>(const Context& ctx, Codec codec, std::string_view request)>;

struct Procedure {
  std::string path;  // "/package.Service/Method"
  Idempotency idempotency = Idempotency::Unknown;
  UnaryFunc call;
};

// The procedures a server offers, by path. Under the service of a registered procedure
// ("/package.Service/"), a POST of an RPC content type to a path that no procedure holds is
// answered as the protocol's unimplemented; every other unknown path is a plain 404.
class Router {
 public:
  // Adds the procedure; one registered again at the same path replaces the earlier one.
  void Register(Procedure procedure);

  const Procedure* Find(std::string_view path) const;
  // True when path lies under the service of a registered procedure.
  bool InService(std::string_view path) const;
  // The paths in the order they were first registered.
  std::vector<std::string> Paths() const;

 private:
  std::vector<Procedure> procedures_;
  std::vector<std::string> services_;
};

struct ServerOptions {
  // How long a connection may take to send a request's header after its first byte (the first
  // request's: after the connection opened), or the HTTP/2 preface and first SETTINGS frame.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // How long a request's body may take to come once its header has (HTTP/2: a stream's request
  // from its first HEADERS frame to its end). A connection that takes longer is closed. There is
  // no other time limit.
  std::chrono::nanoseconds read_body_timeout = std::chrono::seconds(30);
  // A request message larger than this (after decompression) is resource_exhausted.
  size_t max_message_bytes = 4u << 20;
  // Responses of this size or more are gzipped for a client that accepts gzip.
  size_t compress_min_bytes = 1024;
};

// An HTTP server of a Router's procedures. Handlers run on a pool of worker threads, never on
// the thread that serves the connections; a blocked handler holds up no other call.
class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  // Cancels the calls that still run and waits for their handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listening Unix stream socket listen_fd, which the server takes over and closes,
  // on the calling thread until Shutdown. Returns no error when Shutdown ended it (also when
  // Shutdown came first), the failure otherwise. Only one Serve per server.
  Result<void> Serve(int listen_fd);

  // Stops the server: the listener closes, idle connections close (HTTP/2 ones after a GOAWAY),
  // and calls in flight may finish until ctx is done; then their contexts end and every
  // connection closes. Returns once no connection is left, or with ctx's error once it is done.
  Result<void> Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::rpc
