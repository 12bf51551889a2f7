// The pinned Connect client for Node.js calling the updater service (TEST_DEPS
// rpc_client_fixture): internal/updaterv1connect/testdata/client/client.mjs with the modules that
// scripts/peers.sh installs into <build>/peers/rpc-client, reading the service from the build's
// descriptor set.
//
//   json calls = {{"socket", path}, {"protocol", "grpc"}, {"http", "2"}, {"codec", "proto"},
//                 {"calls", {{{"method", "getStatus"}}}}};
//   json got = testutil::RunRPCClient(dir, calls);  // [{"ok": true, "response": {...}}]
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace zarnu::testutil {

// Runs the client in a folder under dir on input (one run or a list of runs, see client.mjs;
// each run's descriptor is filled in) and gives its results: one per call, or a list of those
// for a list of runs. A client that is missing or fails fails the test and gives an empty array.
nlohmann::json RunRPCClient(const std::filesystem::path& dir, nlohmann::json input);

}  // namespace zarnu::testutil
