// PEM armour (RFC 7468, with the RFC 1421 "Name: value" headers that .pub files carry).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnu::keys::detail {

struct PEMBlock {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Headers;  // in file order
  std::string Bytes;                                         // the decoded body

  // The value of the last header of that name, if any.
  std::optional<std::string> Header(std::string_view name) const;
};

// The next well-formed block in rest, which is advanced past it; text outside blocks and
// malformed blocks are skipped. None when no block is left.
std::optional<PEMBlock> DecodePEM(std::string_view& rest);

// The block as text: the BEGIN line, the headers and an empty line when there are headers, the
// body in base64 lines of 64 characters, the END line and a final newline.
std::string EncodePEM(const PEMBlock& block);

}  // namespace zarnu::keys::detail
