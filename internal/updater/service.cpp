/*
 * Puts the upgrade manager behind the RPC interface. A handler hands its request fields to one
 * manager call, then moves the answer into the response or returns the error through withRPCCode.
 */
#include "internal/updater/service.h"

#include "internal/rpc/rpc.h"

namespace zarnu::updater {

namespace {

// err going out with the RPC code of its manager code (the same number), its message unchanged.
Error withRPCCode(const Error& err) {
  auto code = CodeOf(err);
  if (!code) return err;
  // The cast goes by number, so both enums must number their codes alike; a code renumbered on one
  // side would reach clients as another one.
  return err.With(rpc::CodeDetail{static_cast<rpc::Code>(static_cast<int>(*code))});
}

}  // namespace

Result<v1::GetStatusResponse> Service::GetStatus(const Context& ctx, const v1::GetStatusRequest&) {
  auto st = manager_->Status(ctx);
  if (!st) return withRPCCode(st.error());
  return std::move(*st);
}

Result<v1::GetUpgradeResponse> Service::GetUpgrade(const Context&, const v1::GetUpgradeRequest&) {
  v1::GetUpgradeResponse resp;
  // Without a run the upgrade field stays unset, which a client can tell apart from an empty run.
  if (auto last = manager_->Last()) *resp.mutable_upgrade() = std::move(*last);
  return resp;
}

Result<v1::RollbackResponse> Service::Rollback(const Context&, const v1::RollbackRequest& request) {
  auto run = manager_->Rollback(request.requested_by());
  if (!run) return withRPCCode(run.error());
  v1::RollbackResponse resp;
  *resp.mutable_upgrade() = std::move(*run);
  return resp;
}

Result<v1::StartUpgradeResponse> Service::StartUpgrade(const Context& ctx,
                                                       const v1::StartUpgradeRequest& request) {
  auto run = manager_->Upgrade(ctx, request.version(), request.requested_by(),
                               UpgradeOptions{.NoBackup = false});
  if (!run) return withRPCCode(run.error());
  v1::StartUpgradeResponse resp;
  *resp.mutable_upgrade() = std::move(*run);
  return resp;
}

}  // namespace zarnu::updater
