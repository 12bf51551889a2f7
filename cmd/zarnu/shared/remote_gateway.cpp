/*
 * Creates and deletes the temporary folder of a remote deploy and prints what the operator must
 * enter or remove. TempCache owns its folder through path_: Make creates it, a move hands it on,
 * and the destructor of the value that still has a path deletes it. Both print functions take the
 * server's key from components::ServerKey, so the two messages agree.
 */
#include "cmd/zarnu/shared/remote_gateway.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/components/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

Result<std::string> remoteGatewayDomain(std::string_view domain) {
  return components::gatewayDomain(domain);
}

Result<TempCache> TempCache::Make() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return Errorf("making the temporary release folder: {}", ec.message());
  // mkdtemp makes the folder 0700 under a name no one else holds.
  std::string name = (base / "zarnu-gateway-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so name must be a writable buffer
  // and holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) {
    return Errorf("making the temporary release folder: {}", std::strerror(errno));
  }
  return TempCache(std::filesystem::path(name));
}

TempCache::TempCache(TempCache&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path need not be empty. Left set, it would make the old value's destructor delete
  // the folder that the new value uses.
  other.path_.clear();
}

TempCache::~TempCache() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form reports a failure without throwing, which a destructor must not do; a
  // folder that cannot be removed stays behind silently.
  std::filesystem::remove_all(path_, ec);
}

void printRemoteGateway(std::string_view kind, std::string_view domain, std::string_view endpoint,
                        const secrets::Secret& admin_token) {
  ui::Info("");
  ui::Info("The gateway's admin token (API_TOKEN), shown once; zarnu gateway token needs it:");
  ui::Info("  {}", admin_token.Reveal());
  components::PrintEntry(components::ServerKey(kind),
                         components::GatewayEntry(kind, domain, endpoint));
}

void printRemoteGatewayRemoved(std::string_view kind, std::string_view domain) {
  ui::Info("Remove the server {} from Dashboard → System, or drop it from {}.",
           components::ServerID(kind, domain), components::ServerKey(kind));
}

}  // namespace zarnu::cmd
