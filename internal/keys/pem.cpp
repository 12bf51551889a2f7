/*
 * Turns PEM text into blocks and blocks back into text. Decoding narrows a view over the caller's
 * text from the BEGIN marker through the headers and body to the END line, then moves the caller's
 * view on, so repeated calls yield the blocks in order. A candidate that breaks a rule is dropped
 * and the search goes on just behind its BEGIN marker. The helpers return views into the input
 * without copying; the finished block owns its strings.
 */
#include "internal/keys/pem.h"

#include "internal/base/base64.h"

namespace zarnu::keys::detail {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first line of data without its line end and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  // For "ab \r\ncd" the newline is at 4, the carriage return moves the end back to 3, and trimming
  // leaves "ab" with "cd" as the remainder. Without a newline the whole text is the line and the
  // remainder is empty.
  size_t i = data.find('\n');
  size_t next;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

// The position just after the next "-----BEGIN " that starts a line, or npos.
size_t findBegin(std::string_view s) {
  if (s.starts_with(kBegin)) return kBegin.size();
  // The newline belongs to the search so that a marker in mid-line does not count. In
  // "x\n-----BEGIN A" it is found at 1, and 1 + 1 + 11 gives 13, the position of "A".
  size_t i = s.find(std::string("\n").append(kBegin));
  return i == std::string_view::npos ? i : i + 1 + kBegin.size();
}

}  // namespace

std::optional<std::string> PEMBlock::Header(std::string_view name) const {
  std::optional<std::string> v;
  for (const auto& [k, val] : Headers) {
    // There is no early exit, so a later header of the same name replaces an earlier one.
    if (k == name) v = val;
  }
  return v;
}

std::optional<PEMBlock> DecodePEM(std::string_view& rest) {
  for (;;) {
    size_t at = findBegin(rest);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view s = rest.substr(at);
    // A later attempt starts after this BEGIN marker.
    rest = s;

    auto [typeLine, afterType] = getLine(s);
    if (!typeLine.ends_with(kDashes)) continue;
    PEMBlock block;
    block.Type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
    s = afterType;

    // Headers: "Name: value" lines up to the first line without a colon.
    bool truncated = false;
    for (;;) {
      if (s.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(s);
      size_t colon = line.find(':');
      // The line without a colon is not consumed: it may already be body text, and an empty
      // separator line vanishes when blanks are stripped from the body.
      if (colon == std::string_view::npos) break;
      block.Headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      s = next;
    }
    if (truncated) return std::nullopt;

    std::string endLine = std::string(kEnd).append(block.Type).append(kDashes);
    size_t bodyEnd;
    size_t endAt;
    // With no headers and no body, the END line follows the BEGIN line directly, and the search
    // below, which needs a newline in front, would miss it.
    if (block.Headers.empty() && s.starts_with(endLine)) {
      bodyEnd = 0;
      endAt = 0;
    } else {
      size_t i = s.find("\n" + endLine);
      if (i == std::string_view::npos) continue;
      bodyEnd = i;
      endAt = i + 1;
    }
    // Only blanks may follow the END line on its line.
    auto [tail, afterEnd] = getLine(s.substr(endAt + endLine.size()));
    if (!tail.empty()) continue;

    std::string b64;
    for (char c : s.substr(0, bodyEnd)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    }
    auto bytes = base::DecodeBase64(b64);
    if (!bytes) continue;
    block.Bytes = std::move(*bytes);
    // Only a complete block moves the caller past its END line.
    rest = afterEnd;
    return block;
  }
}

std::string EncodePEM(const PEMBlock& block) {
  std::string out;
  out.append(kBegin).append(block.Type).append(kDashes).append("\n");
  for (const auto& [k, v] : block.Headers) out.append(k).append(": ").append(v).append("\n");
  if (!block.Headers.empty()) out.append("\n");
  std::string b64 = base::EncodeBase64(block.Bytes);
  // A base64 text of 100 characters gives lines of 64 and 36; an empty body gives no line at all.
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).append("\n");
  out.append(kEnd).append(block.Type).append(kDashes).append("\n");
  return out;
}

}  // namespace zarnu::keys::detail
