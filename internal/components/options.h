// The one set of arguments of a component's Add and Remove, apart from the component interface
// (components.h) so that a command that only fills it in compiles without the rest.
#pragma once

#include <string>
#include <vector>

namespace zarnu::components {

// How the updater daemon runs: "systemd", "docker", or empty to let the component choose.
using UpdaterMode = std::string;

// The one set of arguments of Add and Remove. A component reads only the fields it knows; the
// zero record asks for every default.
struct Options {
  int Replicas = 0;     // worker containers; 0 or less means 1
  std::string DataDir;  // the object store's host folder instead of its volume
  bool Direct = false;  // direct file transfers through the object store's public host
  components::UpdaterMode UpdaterMode;  // how the updater runs
  std::string Domain;                   // the public domain (caddy) or the mail domain (gateways)
  bool Purge = false;                   // on Remove: also delete the component's data volumes
  std::vector<std::string> Addresses;   // mail addresses of the Cloudflare gateway
  std::string Host;                     // public host name of the Resend gateway
  std::string Database;                 // where the Resend gateway keeps its database
  std::string Blobs;                    // where the Resend gateway keeps its blobs
  std::string Region;                   // the Resend region or the SES receiving region
  std::string DatabaseURL;              // the database of the SES gateway
  std::string DatabaseToken;            // the token for DatabaseURL
  std::string Version;                  // the gateway release to deploy
};

}  // namespace zarnu::components
