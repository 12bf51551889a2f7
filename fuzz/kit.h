// What the fuzz targets share: the check that stops a run, inputs cut into parts, a file that
// holds bytes in memory, and local servers that answer the tool's clients with what an input
// scripts.
//
// A target is one file, fuzz/<name>.cpp, that defines LLVMFuzzerTestOneInput: it hands the
// bytes to a parser and checks what must always hold (a value or an error, no crash, and where
// there is a writer, that what it writes reads back the same). scripts/fuzz.sh builds each
// target into a libFuzzer program; the test build replays its corpus (fuzz/<name>/corpus) and
// every input that once failed it (fuzz/<name>/crashes) through fuzz/replay_test.cpp. The kit
// sets the process up as the test main does (LLVMFuzzerInitialize): SIGPIPE ignored, only
// loopback addresses reached (ZARNU_LOOPBACK_ONLY=1), no proxy of the machine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/rpc/rpc.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::fuzz {

// Prints what failed (and the input being replayed, in a replay test) and aborts, so that
// libFuzzer keeps the input as a crash and a replay test fails.
[[noreturn]] void Fail(std::string_view what, const char* file, int line);

// The input now being replayed, for Fail's message; empty in a fuzzer.
void SetInputName(std::string name);

#define ZARNU_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::zarnu::fuzz::Fail(#cond, __FILE__, __LINE__))

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// input cut at every sep: at least one part, the last holding the rest.
std::vector<std::string_view> Parts(std::string_view input, std::string_view sep,
                                    size_t most = SIZE_MAX);

// Takes the first byte of input off (0 for an empty input).
uint8_t TakeByte(std::string_view& input);

// A file of bytes in memory (memfd_create), reached through a path like any file.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes);
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();
  const std::filesystem::path& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// One scripted HTTP answer.
struct Answer {
  int status = 200;
  testutil::HTTPFixture::Fields headers;
  std::string body;
};

// The answers that input scripts, in order: parts split at lines "--"; each part a status line
// (three digits, 200 to 599; a part without one answers 200 and starts with its header), header
// lines "Name: value" up to an empty line, then the body. Fields that frame the message
// (Content-Length, Transfer-Encoding, Connection) and lines that are no field are dropped.
std::vector<Answer> Answers(std::string_view input);

// A local HTTP server (the test kit's HTTPFixture, on 127.0.0.1) that answers requests, whatever
// they ask, with the script's answers in order and then with 404 "not found". "$ORIGIN" in an
// answer stands for the server's "http://127.0.0.1:PORT" (its https address with TLS).
//
// With a TLS name the server is an https one with that name in its certificate, reached as
// clients reach the real one: through HTTPS_PROXY at a second server that relays CONNECT to it,
// with SSL_CERT_FILE naming its CA, both set while the AnswerServer lives.
class AnswerServer {
 public:
  explicit AnswerServer(const std::vector<Answer>& answers, std::string tls_name = "");
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;
  ~AnswerServer();

  // "http://127.0.0.1:PORT" and path.
  std::string URL(std::string_view path = "") const { return server_->URL(path); }
  // "127.0.0.1:PORT".
  std::string Address() const { return server_->Address(); }

 private:
  std::unique_ptr<testutil::HTTPFixture> server_;
  std::unique_ptr<testutil::HTTPFixture> proxy_;
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
};

// Writes send to the connected socket fd and reads what comes back, at the same time so that
// neither side waits on the other: with half_close the socket's sending side is shut once send
// is out. Reads until the peer closes (returns true) or nothing has come for idle (false).
bool Exchange(int fd, std::string_view send, bool half_close, std::chrono::milliseconds idle,
              std::string& received);

// The procedures of the RPC servers of the targets, in the service zarnu.fuzz.v1.FuzzService:
// Echo (free of side effects, so also by GET) answers the request's bytes, Fail fails with
// invalid_argument, Large answers 64 KiB (gzipped for a client that takes gzip).
rpc::Router RPCRouter();

// A new connection to the RPC server of this process (an rpc::Server of RPCRouter() on a Unix
// socket, started on the first call and serving until the process ends); -1 when it cannot be
// made. Every 256th call first checks that the server still answers a request.
int ConnectRPC();

}  // namespace zarnu::fuzz
