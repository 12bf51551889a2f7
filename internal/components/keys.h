// The instance-setting keys: the .env keys that the app also offers as settings on its
// dashboard. A value stored there outlives a change of .env unless the key is forced (see
// Install::Force), so the components and the settings commands ask which of their keys these are.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::components {

// The 78 keys in their fixed order.
extern const std::array<std::string_view, 78> instanceKeys;

// Whether key is one of the 78 (exact, case-sensitive).
bool IsInstanceKey(std::string_view key);

// The instance-setting keys among keys, in input order, each once (a repeated key keeps its
// first place).
std::vector<std::string> InstanceKeysOf(const std::vector<std::string>& keys);

}  // namespace zarnu::components
