// The updater service with canned answers, for bench/rpc.sh: serves on the Unix socket given
// until SIGINT or SIGTERM. The connect-node server of bench/rpc_server.mjs gives the same
// answers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/rpc/rpc.h"
#include "internal/updaterv1connect/updaterv1connect.h"

namespace {

using namespace zarnu;
namespace v1 = zarnu::updater::v1;

class Canned : public updaterv1connect::UpdaterServiceHandler {
 public:
  Result<v1::GetStatusResponse> GetStatus(const Context&, const v1::GetStatusRequest&) override {
    v1::GetStatusResponse r;
    r.set_current_version("1.4.0");
    auto* a = r.add_releases();
    a->set_version("1.5.0");
    a->set_notes("Faster search; fixes for shared mailboxes.");
    // This release carries a version and no notes, so the list holds one entry with notes and one
    // without.
    r.add_releases()->set_version("1.4.1");
    r.set_rollback_version("1.3.2");
    r.set_snapshots(true);
    // The first mutable call creates the timestamp and the second returns the same one, so both
    // setters fill one value: 1796119200.5 seconds.
    r.mutable_rollback_snapshot_at()->set_seconds(1796119200);
    r.mutable_rollback_snapshot_at()->set_nanos(500000000);
    return r;
  }
  Result<v1::GetUpgradeResponse> GetUpgrade(const Context&, const v1::GetUpgradeRequest&) override {
    return v1::GetUpgradeResponse();
  }
  Result<v1::RollbackResponse> Rollback(const Context&, const v1::RollbackRequest&) override {
    return rpc::NewError(rpc::Code::FailedPrecondition, "there is nothing to undo");
  }
  Result<v1::StartUpgradeResponse> StartUpgrade(const Context&,
                                                const v1::StartUpgradeRequest&) override {
    return rpc::NewError(rpc::Code::Aborted, "an upgrade or rollback is already running");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread is started, because new threads inherit the mask. A signal then
  // stays pending until sigwait takes it, where the default action would end the process at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE and does not kill the
  // process.
  signal(SIGPIPE, SIG_IGN);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  // bind fails with EADDRINUSE if the path exists, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  Canned handler;
  rpc::Router router;
  updaterv1connect::RegisterUpdaterServiceHandler(router, handler);
  rpc::Server server(std::move(router));
  // Serve occupies the main thread, so this one waits for the signal and calls Shutdown, whose
  // context expires after 5 seconds.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
    (void)server.Shutdown(ctx);
    cancel();
  });
  auto r = server.Serve(fd);
  // The thread holds references to set and server, so it must finish before they go out of scope;
  // destroying it unjoined would call std::terminate.
  stopper.join();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
