/*
 * Serves a made-up release site from an in-memory map of paths to contents, and builds the zip and
 * checksum files that go in it. The publishing methods write into files_, and the one handler that
 * the constructor registers looks each request's path up there. Sums are kept apart in sums_, from
 * which a folder's SHA256SUMS is written anew after each change. Tests and the handler share this
 * state under mu_, and the environment variables that lead clients here are swapped for the
 * fixture's lifetime.
 */
#include "internal/testutil/release_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/hex.h"

namespace zarnu::testutil {

namespace {

std::optional<std::string> swapEnv(const char* name, const std::string& value) {
  std::optional<std::string> saved;
  // The value is copied before setenv, which may invalidate getenv's pointer. An empty optional
  // means that the variable was unset, as opposed to set to an empty string.
  if (const char* v = ::getenv(name)) saved = v;
  ::setenv(name, value.c_str(), 1);
  return saved;
}

void restoreEnv(const char* name, const std::optional<std::string>& saved) {
  if (saved) {
    ::setenv(name, saved->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // libarchive writes into this buffer and cannot grow it, so the size is estimated generously: a
  // single entry a.js of 100 bytes reserves 4096 + 4 + 100 + 512 = 4712 bytes.
  size_t total = 4096;
  for (const auto& e : entries) total += e.first.size() + e.second.size() + 512;
  std::string buf(total, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_write_data(a, data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  // Closing writes the central directory, so used holds the zip's full length only after this; the
  // buffer is cut to it then.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

ReleaseFixture::ReleaseFixture() {
  savedBase_ = swapEnv("ZARNU_RELEASE_BASE_URL", server_.URL("/releases"));
  savedRaw_ = swapEnv("ZARNU_SOURCE_RAW_URL", server_.URL("/raw"));
  server_.Handle("", "/", [this](const HTTPFixture::Request& r) {
    std::chrono::milliseconds delay{0};
    std::optional<std::string> body;
    {
      // The lock covers the look-up but not the wait below, so a delayed answer does not block the
      // test's own calls on mu_. The content is copied here, so a change made during the wait does
      // not show in this answer.
      std::lock_guard lock(mu_);
      if (r.method != "GET") problems_.push_back(r.method + " " + r.target);
      if (r.Header("Authorization")) problems_.push_back(r.target + " with credentials");
      fetched_.push_back(r.path);
      if (auto f = files_.find(r.path); f != files_.end()) body = f->second;
      if (auto d = delays_.find(r.path); d != delays_.end()) delay = d->second;
    }
    for (auto until = std::chrono::steady_clock::now() + delay;
         !done_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return body ? HTTPFixture::Response::Text(200, *body)
                : HTTPFixture::Response::Text(404, "not found");
  });
}

ReleaseFixture::~ReleaseFixture() {
  // Set before Stop, so that a handler still waiting out a delay leaves its loop at the next
  // check, after about 5 ms.
  done_ = true;
  server_.Stop();
  restoreEnv("ZARNU_RELEASE_BASE_URL", savedBase_);
  restoreEnv("ZARNU_SOURCE_RAW_URL", savedRaw_);
}

void ReleaseFixture::SetLatest(const std::string& kind, const std::string& version) {
  std::lock_guard lock(mu_);
  files_["/releases/" + kind + "/version.txt"] = version + "\n";
}

void ReleaseFixture::listSum(const std::string& folder, const std::string& file,
                             const std::string& content) {
  sums_[folder][file] = base::SHA256Hex(content);
  writeSums(folder);
}

// Each line is the sum, two spaces and the name, the form sha256sum reads, in name order. A folder
// whose last sum was erased gets an empty file, so it still answers 200.
void ReleaseFixture::writeSums(const std::string& folder) {
  std::string text;
  for (const auto& [name, sum] : sums_[folder]) text += sum + "  " + name + "\n";
  files_[folder + "SHA256SUMS"] = text;
}

void ReleaseFixture::Unlist(const std::string& kind, const std::string& version,
                            const std::string& file) {
  std::lock_guard lock(mu_);
  std::string folder = "/releases/" + kind + "/v" + version + "/";
  sums_[folder].erase(file);
  writeSums(folder);
}

void ReleaseFixture::Publish(const std::string& kind, const std::string& version,
                             const std::string& file, const std::string& content) {
  std::lock_guard lock(mu_);
  std::string folder = "/releases/" + kind + "/v" + version + "/";
  files_[folder + file] = content;
  listSum(folder, file, content);
}

void ReleaseFixture::PublishSource(const std::string& kind, const std::string& version,
                                   const std::string& path, const std::string& content,
                                   Listed listed) {
  std::lock_guard lock(mu_);
  files_["/raw/" + kind + "-v" + version + "/" + path] = content;
  if (listed == Listed::Yes) {
    // Lists apps/gateway-cloudflare/schema.sql as schema.sql. A path without a slash is listed
    // whole, since npos + 1 is 0.
    listSum("/releases/" + kind + "/v" + version + "/", path.substr(path.rfind('/') + 1), content);
  }
}

void ReleaseFixture::PublishCloudflare(const std::string& version, const CloudflareRelease& release,
                                       Listed listed) {
  // No lock is taken here: Publish and PublishSource each lock mu_, which is not recursive.
  std::vector<std::pair<std::string, std::string>> entries;
  if (release.index) entries.emplace_back("index.js", *release.index);
  if (release.map) entries.emplace_back("index.js.map", *release.map);
  Publish("gateway-cloudflare", version, "gateway-cloudflare.zip", MakeZip(entries));
  PublishSource("gateway-cloudflare", version, "apps/gateway-cloudflare/wrangler.jsonc",
                release.wrangler, listed);
  PublishSource("gateway-cloudflare", version, "apps/gateway-cloudflare/schema.sql", release.schema,
                listed);
}

void ReleaseFixture::Tamper(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  // Tampering with a SHA256SUMS itself lasts until the next listing or unlisting in its folder
  // writes it again.
  files_[path] = content;
}

void ReleaseFixture::PublishApp(const std::string& version, const std::string& minCli,
                                const std::string& notes) {
  std::lock_guard lock(mu_);
  files_["/releases/v" + version + "/zarnu.json"] =
      nlohmann::json{{"version", version}, {"minCli", minCli}}.dump();
  files_["/releases/v" + version + "/release.md"] = notes;
}

void ReleaseFixture::Delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

std::vector<std::string> ReleaseFixture::Fetched() const {
  std::lock_guard lock(mu_);
  return fetched_;
}

std::vector<std::string> ReleaseFixture::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace zarnu::testutil
