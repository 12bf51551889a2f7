/*
 * Runs a Node.js client script as a child process and trades JSON with it through files in a work
 * folder: in.json carries the runs, each with the descriptor path added, and out.json brings back
 * the results. A missing client or a failed process is reported as a non-fatal gtest failure with
 * an empty array, so the caller goes on.
 */
#include "internal/testutil/rpc_client_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path buildDir() {
  const char* build = std::getenv("ZARNU_BUILD_DIR");
  return fs::path(build ? build : "build");
}

}  // namespace

json RunRPCClient(const fs::path& dir, json input) {
  const fs::path modules = buildDir() / "peers" / "rpc-client" / "node_modules";
  if (!fs::exists(modules / "@connectrpc" / "connect-node")) {
    ADD_FAILURE() << "the Connect client for Node.js is missing at " << modules
                  << "; run scripts/peers.sh build/peers";
    return json::array();
  }
  const std::string descriptor =
      (buildDir() / "gen" / "zarnu" / "updater" / "v1" / "updater.binpb").string();
  auto work = dir / "client";
  fs::create_directories(work);
  if (!fs::exists(work / "node_modules"))
    fs::create_directory_symlink(modules, work / "node_modules");
  // A copy, not a link: Node looks for node_modules from the script's real folder upward, and so
  // finds the link made above.
  fs::copy_file(ZARNU_RPC_CLIENT_SCRIPT, work / "client.mjs", fs::copy_options::overwrite_existing);
  if (input.is_array()) {
    for (auto& run : input) run["descriptor"] = descriptor;
  } else {
    input["descriptor"] = descriptor;
  }
  WriteTestFile(work / "in.json", input.dump());
  // Results of an earlier run in the same dir must not pass for those of this one.
  fs::remove(work / "out.json");
  auto r = base::Run(Context::Background(),
                     {.argv = {"node", "client.mjs", "in.json", "out.json"}, .dir = work});
  if (!r) {
    const auto* e = r.error().Find<base::ExitError>();
    ADD_FAILURE() << "client: " << r.error().message() << "\n" << (e ? e->output : "");
    return json::array();
  }
  return json::parse(ReadTestFile(work / "out.json"));
}

}  // namespace zarnu::testutil
