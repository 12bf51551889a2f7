/*
 * Turns protobuf messages into JSON and back through libprotobuf's json_util, giving failures as
 * Results that name the message's type. Loading this code also silences libprotobuf's logging,
 * through a constant initialised before main.
 */
#include "internal/updaterv1/schema.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

namespace zarnu::updaterv1 {

namespace pb = google::protobuf;

void QuietProtobufLogs() { pb::SetLogHandler(nullptr); }

namespace {

// The daemon's standard error is its log; libprotobuf would otherwise write its complaints
// there in a form of its own.
[[maybe_unused]] const bool kQuiet = (QuietProtobufLogs(), true);

}  // namespace

Result<std::string> ToJSON(const pb::Message& message) {
  std::string out;
  auto status = pb::util::MessageToJsonString(message, &out, pb::util::JsonPrintOptions());
  if (!status.ok()) {
    return Errorf("writing {} as JSON: {}", message.GetTypeName(), status.message().as_string());
  }
  return out;
}

Result<void> FromJSON(std::string_view json, pb::Message& message, UnknownMembers unknown) {
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = unknown == UnknownMembers::Ignore;
  auto status =
      pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) {
    // JsonStringToMessage can fail with the old contents still in message, so they are dropped
    // here and the caller never sees a stale or half-read value.
    message.Clear();
    return Errorf("reading {} from JSON: {}", message.GetTypeName(), status.message().as_string());
  }
  return Ok();
}

// FindValueByNumber answers null for a number the enum does not name, so 42 as a step comes out as
// "42".
std::string EnumText(const pb::EnumDescriptor& descriptor, int number) {
  const pb::EnumValueDescriptor* value = descriptor.FindValueByNumber(number);
  return value != nullptr ? value->name() : std::to_string(number);
}

}  // namespace zarnu::updaterv1
