/*
 * Puts the updater's procedures on a router and carries each call from raw bytes to typed messages
 * and back. RegisterUpdaterServiceHandler gives add one lambda per procedure; add takes the path
 * and idempotency from describe and wraps the lambda in a codec-neutral procedure that runs
 * decode, the handler and encode, stopping at the first error. describe builds its table from the
 * generated descriptor on first use, and later calls only read it.
 */
#include "internal/updaterv1connect/updaterv1connect.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <string>

#include "internal/updaterv1/schema.h"

namespace zarnu::updaterv1connect {

namespace {

namespace pb = google::protobuf;

// A procedure's description, read once from the schema.
struct Description {
  std::string path;
  rpc::Idempotency idempotency = rpc::Idempotency::Unknown;
  const pb::MethodDescriptor* method = nullptr;
};

const Description& describe(std::string_view name) {
  // The initialiser runs once even when several threads arrive together, and the vector is not
  // freed, so the references handed out stay valid until the process ends.
  static const auto* all = [] {
    auto* out = new std::vector<Description>();
    const auto* service =
        v1::GetStatusRequest::descriptor()->file()->FindServiceByName("UpdaterService");
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* m = service->method(i);
      Description d;
      // For GetStatus this gives "/zarnu.updater.v1.UpdaterService/GetStatus", the form of the
      // constants in the header.
      d.path = "/" + std::string(service->full_name()) + "/" + std::string(m->name());
      d.method = m;
      // Only this level is carried over; a method with any other keeps Unknown.
      if (m->options().idempotency_level() == pb::MethodOptions::NO_SIDE_EFFECTS) {
        d.idempotency = rpc::Idempotency::NoSideEffects;
      }
      out->push_back(std::move(d));
    }
    return out;
  }();
  for (const auto& d : *all) {
    if (d.method->name() == name) return d;
  }
  std::abort();  // a method the generated schema lacks: a build fault
}

Result<void> decode(rpc::Codec codec, std::string_view body, pb::Message& message) {
  if (codec == rpc::Codec::Proto) {
    if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      return rpc::NewError(
          rpc::Code::InvalidArgument,
          fmt::format("unmarshal into {}: invalid protobuf wire data", message.GetTypeName()));
    }
    return Ok();
  }
  // The protobuf parser takes an empty body as a message with no field set, but in JSON even that
  // message is written {}, so zero bytes are an error here.
  if (body.empty()) {
    return rpc::NewError(rpc::Code::InvalidArgument,
                         fmt::format("unmarshal into {}: zero-length payload is not a valid "
                                     "JSON object",
                                     message.GetTypeName()));
  }
  auto r = updaterv1::FromJSON(body, message, updaterv1::UnknownMembers::Ignore);
  if (!r) return rpc::NewError(rpc::Code::InvalidArgument, r.error().message());
  return Ok();
}

Result<std::string> encode(rpc::Codec codec, const pb::Message& message) {
  // The message comes from the handler, not the caller, so a failure to write it is Internal,
  // where decode answers InvalidArgument.
  if (codec == rpc::Codec::JSON) {
    auto json = updaterv1::ToJSON(message);
    if (!json) return rpc::NewError(rpc::Code::Internal, json.error().message());
    return std::move(*json);
  }
  std::string out;
  if (!message.SerializeToString(&out)) {
    return rpc::NewError(rpc::Code::Internal,
                         fmt::format("marshal {}: cannot encode", message.GetTypeName()));
  }
  return out;
}

// Req and Resp must be spelled out by the caller: they cannot be deduced from a lambda that has
// yet to become a std::function.
template <class Req, class Resp>
void add(rpc::Router& server, std::string_view name,
         std::function<Result<Resp>(const Context&, const Req&)> call) {
  const auto& d = describe(name);
  server.Register(
      rpc::Procedure{d.path, d.idempotency,
                     [call = std::move(call)](const Context& ctx, rpc::Codec codec,
                                              std::string_view body) -> Result<std::string> {
                       Req request;
                       if (auto r = decode(codec, body, request); !r) return r.error();
                       auto response = call(ctx, request);
                       if (!response) return response.error();
                       return encode(codec, *response);
                     }});
}

}  // namespace

void RegisterUpdaterServiceHandler(rpc::Router& server, UpdaterServiceHandler& handler) {
  UpdaterServiceHandler* h = &handler;
  add<v1::GetStatusRequest, v1::GetStatusResponse>(
      server, "GetStatus",
      [h](const Context& ctx, const v1::GetStatusRequest& r) { return h->GetStatus(ctx, r); });
  add<v1::StartUpgradeRequest, v1::StartUpgradeResponse>(
      server, "StartUpgrade", [h](const Context& ctx, const v1::StartUpgradeRequest& r) {
        return h->StartUpgrade(ctx, r);
      });
  add<v1::GetUpgradeRequest, v1::GetUpgradeResponse>(
      server, "GetUpgrade",
      [h](const Context& ctx, const v1::GetUpgradeRequest& r) { return h->GetUpgrade(ctx, r); });
  add<v1::RollbackRequest, v1::RollbackResponse>(
      server, "Rollback",
      [h](const Context& ctx, const v1::RollbackRequest& r) { return h->Rollback(ctx, r); });
}

}  // namespace zarnu::updaterv1connect
