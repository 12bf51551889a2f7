// What the remote roads of the gateway commands share: the domain of --domain, the temporary
// release cache of a remote deploy, and the lines that tell the operator what to enter in the app.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/secrets/secrets.h"

namespace zarnu::cmd {

// components::gatewayDomain of --domain: the normalised domain, or "pass --domain example.com",
// or "--domain "<value>" is not a domain name such as example.com".
Result<std::string> remoteGatewayDomain(std::string_view domain);

// A folder "zarnu-gateway-<random>" (mode 0700) in the system's temporary folder, removed with
// everything in it when the value goes: the release cache of one remote deploy.
class TempCache {
 public:
  // Fails with "making the temporary release folder: <cause>".
  static Result<TempCache> Make();
  TempCache(TempCache&& other) noexcept;
  TempCache& operator=(TempCache&&) = delete;
  TempCache(const TempCache&) = delete;
  TempCache& operator=(const TempCache&) = delete;
  ~TempCache();

  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit TempCache(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// What a remote deploy prints on standard output: a blank line, the admin token with the line
// that says it is shown once, and the server entry (components::PrintEntry).
void printRemoteGateway(std::string_view kind, std::string_view domain, std::string_view endpoint,
                        const secrets::Secret& admin_token);
// "Remove the server <id> from Dashboard → System, or drop it from <key>."
void printRemoteGatewayRemoved(std::string_view kind, std::string_view domain);

}  // namespace zarnu::cmd
