// What the release site says of a release: the order of versions, the addresses of a release's
// metadata and notes files, its metadata (the oldest tool that may install it) and its notes.
// Every request to the release site carries only the header
// User-Agent: zarnu/<tool version>; each is bounded by the caller's context alone (the client's
// connect and stall limits aside).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::updater {

// Semantic Versioning 2.0.0 precedence of a and b, each written without a leading "v": below
// zero when a orders below b, zero when they order the same, above zero otherwise. Numbers
// compare numerically (0.1.10 is above 0.1.9), a pre-release orders below its release
// (1.4.0-rc.1 < 1.4.0) and build metadata is ignored. A text that is no semantic version (a
// number with a leading zero as 1.02.0, a leading "v", 1.4) orders the same as every other such
// text and below every semantic version.
int CompareVersions(std::string_view a, std::string_view b);

// The tool's version as this package sees it: settings::Version(), or what a ScopedToolVersion
// set.
std::string ToolVersion();

// For tests: ToolVersion() answers version until the object goes.
class ScopedToolVersion {
 public:
  explicit ScopedToolVersion(std::string version);
  ScopedToolVersion(const ScopedToolVersion&) = delete;
  ScopedToolVersion& operator=(const ScopedToolVersion&) = delete;
  ~ScopedToolVersion();

 private:
  std::optional<std::string> old_;
};

// The file name of a release's metadata on the release site.
inline constexpr const char* kMetaFile = "zarnu.json";

// "<site>/v<version>/zarnu.json" and "<site>/v<version>/release.md", with the release site's
// base address (settings::ReleaseBaseURL()).
std::string MetaURL(std::string_view version);
std::string NotesURL(std::string_view version);

// A release's metadata file.
struct Meta {
  std::string Version;  // "version": the release it describes
  std::string MinCli;   // "minCli": the oldest tool version that may install it

  bool operator==(const Meta&) const = default;
};

// The metadata of release version, or nothing when the release site does not publish it (403
// or 404). Reads at most 64 KiB of the body as one JSON value (member names matched without
// regard to case, unknown members and anything after the value ignored). Errors: a transport
// error unchanged; "<url>: <reason>" for a body that does not decode; "<url> does not describe
// <version>" when its version is another or its minCli is no release version; "<url> answered
// <status>" for any other status.
Result<std::optional<Meta>> FetchMeta(const Context& ctx, std::string_view version);

// True when this tool may install a release that needs minCli: always for a development build
// (a tool version that is no release version), else when the tool's version orders at or above
// minCli.
bool CLISatisfies(std::string_view minCli);

// The notes of release version, or nothing when it has none (404), sent with Accept:
// text/markdown, text/plain. Reads at most 256 KiB of the body; the text is cut after the last
// whole UTF-8 character within that, each byte that starts no well-formed character becomes
// U+FFFD, and leading and trailing white space goes. The text may be empty. Errors: a transport
// or read error unchanged; "<url> answered <status>" for any other status, 403 included.
Result<std::optional<std::string>> FetchNotes(const Context& ctx, std::string_view version);

}  // namespace zarnu::updater
