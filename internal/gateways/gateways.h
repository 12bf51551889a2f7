// What every mail gateway kind shares: the naming rules from which every gateway resource name
// is built (a Worker, a database, a bucket, a server-entry id, an env file), the releases of the
// gateways on the release site with verified downloads and a local cache, raw files of the
// source repository at a release tag, and the client of the admin API that every deployed
// gateway serves (its mailbox tokens and its health).
//
// A kind is the component name of a gateway and the name of its release series:
// "gateway-cloudflare", "gateway-ses", "gateway-resend". The release site's base address and
// the source repository's raw-file base are settings (settings::ReleaseBaseURL,
// settings::SourceRawURL); below them:
//   <base>/<kind>/version.txt             the newest version, as plain text
//   <base>/<kind>/v<version>/SHA256SUMS   the sums of the release's files, as sha256sum writes
//   <base>/<kind>/v<version>/<file>       a release file
//   <raw base>/<kind>-v<version>/<path>   a file of the repository at the tag <kind>-v<version>
//
// Release fetches run under the caller's context with the HTTP client's connect time-out and
// stall limit, and no overall limit; they send "User-Agent: zarnu/<version>", follow at most
// 10 redirects to http and https addresses, and take only status 200 as success. A body above
// a fetch's limit is cut there without error. They go only to https addresses, or over plain
// http to this machine's loopback (http::SecureOrLoopback); any other address fails before a
// connection with "<address> is not https; release files are fetched only over https".
//
// The admin API: every request carries "Authorization: Bearer <admin token>" and is bounded by
// 30 seconds for the whole exchange; only status 200 succeeds. The admin token never appears
// in an error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/secrets/secrets.h"

namespace zarnu::gateways {

// The domain with white space trimmed at both ends, lower-cased, and one trailing "." dropped.
std::string NormalizeDomain(std::string_view domain);

// The text lower-cased, every run of characters other than a-z and 0-9 replaced by one "-",
// and "-" trimmed at both ends: Slug(NormalizeDomain("Mail.Acme.Test.")) is "mail-acme-test".
std::string Slug(std::string_view text);

// The refusal of a gateway for domain whose resources would carry the name that those of the
// gateway of other already carry (both domains have one slug): "<domain> and <other> would share
// the name <name>; remove the gateway of <other> first".
Error SharedName(std::string_view domain, std::string_view other, std::string_view name);

// The newest release of kind, from <base>/<kind>/version.txt (white space trimmed). Fails with
// "finding the newest <kind> release: …" when the fetch fails, or with "<base>/<kind>/version.txt
// names no release version: "<text>"".
Result<std::string> Latest(const Context& ctx, std::string_view kind);

// The release to deploy for a --version value: trimmed, one leading "v" dropped; nothing left
// gives Latest(kind), a release version is the result without any request, and anything else
// fails with "--version "<value>" is not a release version such as 0.1.0".
Result<std::string> Resolve(const Context& ctx, std::string_view kind, std::string_view requested);

// One release of a kind with the text of its SHA256SUMS, against which every file taken
// through it is checked. A deploy opens the release once and takes all its files from it.
struct Release {
  std::string Kind;
  std::string Version;
  std::string Folder;  // "<base>/<kind>/v<version>/"
  std::string Sums;    // SHA256SUMS as fetched (64 KiB at most)
};

// Fetches the SHA256SUMS of the release version of kind. Fails before any request with
// ""<version>" is not a release version such as 0.1.0", then with the fetch's error.
Result<Release> OpenRelease(const Context& ctx, std::string_view kind, std::string_view version);

// The release file <folder><file>, checked against the release's sums. With a cache folder,
// <cache>/gateways/<kind>/<version>/<file> is returned without a download when its SHA-256
// equals the listed sum; otherwise the file is downloaded (64 MiB at most) and, when it
// matches, written there (folders 0700, the file 0600, replaced atomically). A cache that
// cannot be read or written is no error. An empty cache means none.
//
// Fails before any request or cache access with ""<file>" is not a release file name" (empty,
// ".", "..", or holding "/" or a NUL) or "SHA256SUMS lists no <file>"; then with the fetch's
// error or "<folder><file> does not match its SHA256SUMS entry" (nothing is cached then).
Result<std::string> Artifact(const Context& ctx, const Release& release, std::string_view file,
                             const std::filesystem::path& cache);
// The same after OpenRelease(kind, version): the sums are fetched on every call. A file name
// that is none fails before the sums are fetched.
Result<std::string> Artifact(const Context& ctx, std::string_view kind, std::string_view version,
                             std::string_view file, const std::filesystem::path& cache);

// The file <folder><file> of the release site (folder ends with "/"), up to limit bytes,
// checked against <folder>SHA256SUMS, which is fetched first; the release fetches' rules hold.
// Fails with the fetch's error, "SHA256SUMS lists no <file>", or "<folder><file> does not
// match its SHA256SUMS entry".
Result<std::string> VerifiedFile(const Context& ctx, std::string_view folder, std::string_view file,
                                 size_t limit);

// The content of the first entry of the zip archive zip whose name is exactly name, 64 MiB at
// most (the rest is left unread without error). Fails with "reading the zip: …" for a malformed
// archive or entry, or "the zip has no <name>".
Result<std::string> ZipFile(std::string_view zip, std::string_view name);

// The file at path of the source repository at the release's tag <kind>-v<version>, 1 MiB at
// most. The release's sums must list the last element of path ("schema.sql" for
// "apps/gateway-ses/schema.sql"): otherwise it fails with "SHA256SUMS lists no <name>" before
// any request, for the repository at the tag alone vouches for nothing. The file must match that
// sum: otherwise it fails with "<address> does not match its SHA256SUMS entry". Other failures
// are the fetch's.
Result<std::string> SourceFile(const Context& ctx, const Release& release, std::string_view path);
// The same after OpenRelease(kind, version).
Result<std::string> SourceFile(const Context& ctx, std::string_view kind, std::string_view version,
                               std::string_view path);

// The admin API of a deployed gateway. endpoint is its base address ("https://mail.acme.test");
// trailing "/" characters are dropped before the path is added. A status other than 200 fails
// with "<endpoint>/v1/tokens answered <status>: <error>" when the answer is a JSON object with
// a non-empty string "error", else "<endpoint>/v1/tokens answered <status>"; transport failures
// are the HTTP client's errors. An answer of 200 that CreateToken or ListTokens cannot read fails
// with "reading the answer of <endpoint>/v1/tokens: …".

// Mints a token for address, with the sender name name unless it is empty. An answer whose
// "token" is missing, null, empty or no text fails with "reading the answer of
// <endpoint>/v1/tokens: it holds no token" (its "token" is not a text): a token is what the
// operator is shown.
Result<secrets::Secret> CreateToken(const Context& ctx, std::string_view endpoint,
                                    const secrets::Secret& admin_token, std::string_view address,
                                    std::string_view name);
// Sets the sender name that mail from address carries; an empty name clears it.
Result<void> SetName(const Context& ctx, std::string_view endpoint,
                     const secrets::Secret& admin_token, std::string_view address,
                     std::string_view name);
// Revokes the token of address.
Result<void> RevokeToken(const Context& ctx, std::string_view endpoint,
                         const secrets::Secret& admin_token, std::string_view address);
// The elements of the answer's "tokens" list, each exactly as the gateway wrote it (spacing, key
// order, number forms and escapes kept), in its order; none when the list is null. An answer
// without "tokens" fails with "reading the answer of <endpoint>/v1/tokens: it holds no tokens":
// it would read as a gateway without tokens.
Result<std::vector<std::string>> ListTokens(const Context& ctx, std::string_view endpoint,
                                            const secrets::Secret& admin_token);

// Waits until GET <endpoint>/v1/health answers 200: tries at once, and after each failed try
// fails with "<endpoint>/v1/health did not answer within <timeout> (last: <result>)" once the
// clock has reached the deadline (now + timeout; "3m0s"; the result is "answered <status>" or
// the transport error's text), else sleeps 5 seconds on clock and tries again. A context that
// ends during a sleep ends the wait with its error (base::ErrCanceled or ErrDeadlineExceeded).
Result<void> WaitHealthy(const Context& ctx, std::string_view endpoint,
                         const secrets::Secret& admin_token, Duration timeout,
                         Clock& clock = base::SystemClock());

// The way on from a cloud step that failed after an earlier one changed something: every step
// looks up what the one before made, so the same command run again finishes the work. The cause
// with "; run the same command again to finish it", carrying that text as its base::WayBack; a
// cause that already names its way back is returned as it is.
Error RunAgain(const Error& cause);

// Inside the package and for its tests.

// Read limits of the fetches.
inline constexpr size_t kVersionLimit = 1u << 10;    // version.txt
inline constexpr size_t kSumsLimit = 64u << 10;      // SHA256SUMS
inline constexpr size_t kArtifactLimit = 64u << 20;  // a release file, and a zip entry
inline constexpr size_t kSourceLimit = 1u << 20;     // a file of the source repository

// True when v is a release version: three runs of ASCII digits joined by single dots and
// nothing else ("0.3.1"; not "v0.3.1", "0.3", "0.3.1-rc1").
bool isReleaseVersion(std::string_view v);

// GET url with the release client: the body, up to limit bytes, of a 200 answer; another status
// fails with "GET <url>: HTTP <status>". An address that is neither https nor loopback fails
// before any connection with "<url> is not https; release files are fetched only over https".
Result<std::string> fetch(const Context& ctx, const std::string& url, size_t limit);
// The sum that SHA256SUMS text sums lists for file: the first field of the first line that has
// exactly two fields and whose second, less one leading "*", is file. Fails with "SHA256SUMS
// lists no <file>".
Result<std::string> checksum(std::string_view sums, std::string_view file);
// The same, none when no line lists file.
std::optional<std::string> listedSum(std::string_view sums, std::string_view file);
// One request to <endpoint>/v1/tokens with method and, when given, body as compact JSON (keys
// in sorted order): the answer (1 MiB at most) when its status is 200.
Result<std::string> call(const Context& ctx, std::string_view method, std::string_view endpoint,
                         const secrets::Secret& admin_token, const nlohmann::json* body);
// The elements of the array at the top-level key "tokens" of body, a JSON text that parses, as
// spans of body; none when the value is null. Fails when the key is missing or the value is not
// an array.
Result<std::vector<std::string>> tokenSpans(std::string_view body);

}  // namespace zarnu::gateways
