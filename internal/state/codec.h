// The JSON form of zarnu.json, shared by the reader and the writer of the state package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/state/state.h"

namespace zarnu::state::detail {

// The file's bytes for st: two-space indent, keys in the fixed order, per-domain maps sorted,
// "<", ">" and "&" in strings escaped, one final newline. Fails only when Updater.Last is not
// JSON.
Result<std::string> Encode(const State& st);

// The record in data, decoded over New(), failing with the errors Load gives for the file's
// content (not JSON, a key of the wrong type, a newer schema).
Result<State> Decode(std::string_view data);

// The members "state", "startedAt", "kind" and "toVersion" of the last-upgrade record (keys matched
// as Load matches them), or nothing when last is empty, not JSON, or not an object of text members.
struct UpgradeHead {
  std::string State;
  std::string StartedAt;
  std::string Kind;
  std::string ToVersion;
};
std::optional<UpgradeHead> DecodeUpgradeHead(std::string_view last);

}  // namespace zarnu::state::detail
