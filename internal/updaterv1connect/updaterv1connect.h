// The updater service's Connect handler: the interface that the updater's RPC service
// implements, and its registration on an RPC server. Each procedure's request is decoded from
// the call's codec (JSON requests may carry members the schema lacks: a newer app may send
// them), the handler's answer encoded back; a handler's error goes out unchanged.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/rpc/rpc.h"
#include "zarnu/updater/v1/updater.pb.h"

namespace zarnu::updaterv1connect {

namespace v1 = zarnu::updater::v1;

inline constexpr std::string_view kUpdaterServiceName = "zarnu.updater.v1.UpdaterService";
inline constexpr std::string_view kGetStatusProcedure =
    "/zarnu.updater.v1.UpdaterService/GetStatus";
inline constexpr std::string_view kStartUpgradeProcedure =
    "/zarnu.updater.v1.UpdaterService/StartUpgrade";
inline constexpr std::string_view kGetUpgradeProcedure =
    "/zarnu.updater.v1.UpdaterService/GetUpgrade";
inline constexpr std::string_view kRollbackProcedure = "/zarnu.updater.v1.UpdaterService/Rollback";

// The four procedures. Each may be called on several threads at once. An error that carries an
// RPC code (rpc::NewError) goes out with that code and its message; any other as unknown.
class UpdaterServiceHandler {
 public:
  virtual ~UpdaterServiceHandler() = default;
  virtual Result<v1::GetStatusResponse> GetStatus(const Context& ctx,
                                                  const v1::GetStatusRequest& request) = 0;
  virtual Result<v1::GetUpgradeResponse> GetUpgrade(const Context& ctx,
                                                    const v1::GetUpgradeRequest& request) = 0;
  virtual Result<v1::RollbackResponse> Rollback(const Context& ctx,
                                                const v1::RollbackRequest& request) = 0;
  virtual Result<v1::StartUpgradeResponse> StartUpgrade(const Context& ctx,
                                                        const v1::StartUpgradeRequest& request) = 0;
};

// Adds GetStatus, StartUpgrade, GetUpgrade and Rollback, in this order, to server, bound to
// handler, which must outlive every server made from it. GetStatus and GetUpgrade are marked
// free of side effects, as the schema marks them.
void RegisterUpdaterServiceHandler(rpc::Router& server, UpdaterServiceHandler& handler);

}  // namespace zarnu::updaterv1connect
