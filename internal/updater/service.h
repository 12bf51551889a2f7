// The updater's RPC service: each procedure is one call of the upgrade manager, its answer or
// its error passed on with the manager's code and message.
#pragma once

#include <memory>

#include "internal/updater/manager.h"
#include "internal/updaterv1connect/updaterv1connect.h"

namespace zarnu::updater {

class Service : public updaterv1connect::UpdaterServiceHandler {
 public:
  explicit Service(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}

  // The manager's status; ctx bounds the release look-up.
  Result<v1::GetStatusResponse> GetStatus(const Context& ctx,
                                          const v1::GetStatusRequest& request) override;
  // The run in progress or the last one; without one, no upgrade. Never fails.
  Result<v1::GetUpgradeResponse> GetUpgrade(const Context& ctx,
                                            const v1::GetUpgradeRequest& request) override;
  // Starts an undo; the run never depends on the request's context.
  Result<v1::RollbackResponse> Rollback(const Context& ctx,
                                        const v1::RollbackRequest& request) override;
  // Starts an upgrade to the version exactly as sent, always with a database snapshot where the
  // install takes one; ctx bounds only the release look-up.
  Result<v1::StartUpgradeResponse> StartUpgrade(const Context& ctx,
                                                const v1::StartUpgradeRequest& request) override;

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace zarnu::updater
