// The maker's release site, on the HTTP fixture (TEST_DEPS release_fixture): for the mail
// gateways each kind's version.txt, each release's files with their SHA256SUMS, and the source
// repository's raw files at a release tag; for the app each release's metadata and notes. While it
// lives, ZARNU_RELEASE_BASE_URL and ZARNU_SOURCE_RAW_URL point at it. Requests other than GET, or
// carrying credentials, are noted in Problems().
//
//   testutil::ReleaseFixture site;
//   site.PublishCloudflare("0.4.2");
//   ... gateways::Artifact(ctx, "gateway-cloudflare", "0.4.2", "gateway-cloudflare.zip", cache) ...
//   EXPECT_EQ(site.Fetched(), ...);
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/testutil/http_fixture.h"

namespace zarnu::testutil {

// A zip of the entries, in order, deflated with a central directory as a zip tool writes it.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);

// The parts of a Cloudflare gateway release; an empty optional leaves the part out.
struct CloudflareRelease {
  std::optional<std::string> index = "export default { fetch() { return new Response('ok'); } };";
  std::optional<std::string> map = R"({"version":3,"sources":["src/index.ts"],"mappings":""})";
  std::string wrangler =
      "{\n  // the Worker\n  \"name\": \"gateway\",\n"
      "  \"compatibility_date\" : \"2025-04-01\",\n  \"main\": \"src/index.ts\"\n}\n";
  std::string schema = "CREATE TABLE IF NOT EXISTS tokens (address TEXT PRIMARY KEY, name TEXT);";
};

class ReleaseFixture {
 public:
  ReleaseFixture();
  ReleaseFixture(const ReleaseFixture&) = delete;
  ReleaseFixture& operator=(const ReleaseFixture&) = delete;
  // Restores the two variables.
  ~ReleaseFixture();

  // <base>/<kind>/version.txt
  void SetLatest(const std::string& kind, const std::string& version);
  // A release file, listed in the release's SHA256SUMS.
  void Publish(const std::string& kind, const std::string& version, const std::string& file,
               const std::string& content);
  // Whether the release's SHA256SUMS lists a source file, under the last element of its path, as
  // a published release does.
  enum class Listed { No, Yes };
  // A file of the source repository at the tag <kind>-v<version>.
  void PublishSource(const std::string& kind, const std::string& version, const std::string& path,
                     const std::string& content, Listed listed = Listed::Yes);
  // gateway-cloudflare.zip (index.js, index.js.map), apps/gateway-cloudflare/wrangler.jsonc and
  // apps/gateway-cloudflare/schema.sql of the release, the two listed as listed says.
  void PublishCloudflare(const std::string& version, const CloudflareRelease& release = {},
                         Listed listed = Listed::Yes);
  // The release's SHA256SUMS no longer lists file; the file itself is still served.
  void Unlist(const std::string& kind, const std::string& version, const std::string& file);
  // Serves content at path ("/releases/…" or "/raw/…") from now on, every sum left as it was: a
  // file changed after its release was published.
  void Tamper(const std::string& path, const std::string& content);

  // The app release's metadata <base>/v<version>/zarnu.json and its notes release.md.
  void PublishApp(const std::string& version, const std::string& minCli, const std::string& notes);
  // Answers to path (published or not) wait delay first; the wait ends when the fixture goes.
  void Delay(const std::string& path, std::chrono::milliseconds delay);

  // The paths fetched, in order ("/releases/gateway-cloudflare/v0.4.2/SHA256SUMS",
  // "/raw/gateway-cloudflare-v0.4.2/apps/gateway-cloudflare/schema.sql").
  std::vector<std::string> Fetched() const;
  std::vector<std::string> Problems() const;
  HTTPFixture& server() { return server_; }

 private:
  // Lists content's sum for file in the SHA256SUMS of folder; mu_ is held.
  void listSum(const std::string& folder, const std::string& file, const std::string& content);
  // Writes the folder's SHA256SUMS from sums_; mu_ is held.
  void writeSums(const std::string& folder);

  HTTPFixture server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;                 // by path
  std::map<std::string, std::chrono::milliseconds> delays_;  // by path
  std::atomic<bool> done_{false};
  std::map<std::string, std::map<std::string, std::string>> sums_;  // release folder → file → sum
  std::vector<std::string> fetched_, problems_;
  std::optional<std::string> savedBase_, savedRaw_;
};

}  // namespace zarnu::testutil
