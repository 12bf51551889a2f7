/*
 * Keeps two fixed lookup tables, each built on its first call and handed out by const reference to
 * the same map from then on.
 */
#include "cmd/zarnu/shared/tables.h"

namespace zarnu::cmd {

const std::map<std::string, std::string>& sqldHosts() {
  static const std::map<std::string, std::string> hosts = {
      {"app.sqld", "zarnu-sqld"},
      {"mastra.sqld", "zarnu-sqld"},
      {"resend.sqld", "zarnu-sqld"},
      {"sqld-resend", "zarnu-sqld-resend"},
  };
  return hosts;
}

// Numbers are not the running order: an upgrade that takes a snapshot shows 6 between 1 and 2.
const std::map<int, std::string>& stepLabels() {
  static const std::map<int, std::string> labels = {
      {1, "Pulling the images"},
      {2, "Running preflight"},
      {3, "Switching releases"},
      {4, "Waiting for the app to answer"},
      {5, "Restoring the previous release"},
      {6, "Putting the app in maintenance and snapshotting the database"},
  };
  return labels;
}

}  // namespace zarnu::cmd
