// The updater RPC schema (zarnu/updater/v1/updater.proto, package zarnu.updater.v1), shared by
// the updater and its Connect handler: its messages and enums are generated into
// zarnu::updater::v1 at build time (v1 here). This header adds what the generated code lacks or
// does differently from what its users need: the protobuf JSON form with the readers' two rules,
// an enum's text that never comes out empty, and libprotobuf's log lines kept off standard error.
//
// Messages are values: copying one (its copy constructor or CopyFrom) copies it deeply, nested
// messages and lists included, so the manager can hand out its run record without sharing it.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/result.h"
#include "zarnu/updater/v1/updater.pb.h"

namespace zarnu::updaterv1 {

namespace v1 = zarnu::updater::v1;

// The message in the protobuf JSON form with the default options: compact, lower-camel-case
// member names, members holding their default value left out, enums as their names, timestamps
// as RFC 3339 texts in UTC. Fails only for a value that the form cannot hold (a timestamp
// outside the years 1 to 9999).
Result<std::string> ToJSON(const google::protobuf::Message& message);

// What a reader does with a member that the message does not have.
enum class UnknownMembers {
  Refuse,  // an error, as for the stored run in the state file
  Ignore,  // skipped (also an enum name the schema lacks), as for RPC requests from newer apps
};

// Replaces message with the one that json describes. Members may carry the JSON names or the
// schema's field names; enums may be names or numbers. Fails with "reading <type> from JSON:
// <reason>" on text that is not JSON, a member of the wrong type, and unknown members as
// unknown says; message is then left empty.
Result<void> FromJSON(std::string_view json, google::protobuf::Message& message,
                      UnknownMembers unknown);

// The value's name in its enum, or its decimal number when the enum names no such value
// (libprotobuf's own name function answers the empty text then).
std::string EnumText(const google::protobuf::EnumDescriptor& descriptor, int number);

template <class E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Sends libprotobuf's own log lines nowhere instead of standard error. A program that uses any
// function of this header has it done before main runs; calling it again does no harm.
void QuietProtobufLogs();

}  // namespace zarnu::updaterv1
