#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/gateways/gateways.h"
#include "internal/gateways/stream.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"

namespace zarnu::gateways {

namespace {

// The release site and the source repository are fetched through one client. It keeps the
// connect time-out and stall limit of the HTTP client and sets no overall limit: a release file
// on a slow line may take long, but a site that stops sending fails instead of hanging a deploy.
Result<const http::Client*> releaseClient() {
  static const Result<http::Client>* client = [] {
    http::Options o;
    o.user_agent = "zarnu/" + settings::Version();
    return new Result<http::Client>(http::Client::New(std::move(o)));
  }();
  if (!*client) return client->error();
  return &client->value();
}

std::string baseURL(std::string base) { return std::string(base::TrimRight(base, "/")); }

// A file name that stays one entry of its folder, both in the release's address and in the
// cache: not empty, not "." or "..", no "/" and no NUL.
bool plainName(std::string_view file) {
  return !file.empty() && file != "." && file != ".." &&
         file.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Errorf("reading the zip: {}", text != nullptr ? text : "unknown error");
}

}  // namespace

bool isReleaseVersion(std::string_view v) {
  int runs = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++runs;
    if (i == v.size()) return runs == 3;
    if (v[i] != '.' || runs == 3) return false;
    ++i;
  }
}

Result<std::string> fetch(const Context& ctx, const std::string& url, size_t limit) {
  // What a release gives is run: its address must be one where no one on the way can swap it.
  // A sum fetched over plain http would vouch for nothing, so the rule covers the sums as well.
  if (!http::SecureOrLoopback(url)) {
    return Errorf("{} is not https; release files are fetched only over https", url);
  }
  auto client = releaseClient();
  if (!client) return client.error();
  // The rule holds for every hop: a redirect from https to plain http is refused as well.
  auto stream = (*client)->Stream(
      ctx, http::Request{.method = "GET",
                         .url = url,
                         .redirect_targets = http::RedirectTargets::SecureOrLoopback});
  if (!stream) return stream.error();
  auto& s = **stream;
  if (s.status != 200) return Errorf("GET {}: HTTP {}", url, s.status);
  // Read through the stream rather than with a capped read-all, which would fail on a long body.
  return readUpTo(s, limit);
}

std::optional<std::string> listedSum(std::string_view sums, std::string_view file) {
  for (std::string_view rest = sums; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto f = fields(line);
    if (f.size() != 2) continue;
    std::string_view name = f[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == file) return std::string(f[0]);
  }
  return std::nullopt;
}

Result<std::string> checksum(std::string_view sums, std::string_view file) {
  if (auto sum = listedSum(sums, file)) return std::move(*sum);
  return Errorf("SHA256SUMS lists no {}", file);
}

Result<std::string> Latest(const Context& ctx, std::string_view kind) {
  std::string base = baseURL(settings::ReleaseBaseURL());
  auto text = fetch(ctx, fmt::format("{}/{}/version.txt", base, kind), kVersionLimit);
  if (!text) return Errorf("finding the newest {} release: {}", kind, text.error());
  std::string_view v = base::TrimSpace(*text);
  if (!isReleaseVersion(v)) {
    return Errorf("{}/{}/version.txt names no release version: {}", base, kind, base::Quote(v));
  }
  return std::string(v);
}

Result<std::string> Resolve(const Context& ctx, std::string_view kind, std::string_view requested) {
  std::string_view v = base::TrimSpace(requested);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty()) return Latest(ctx, kind);
  if (isReleaseVersion(v)) return std::string(v);
  return Errorf("--version {} is not a release version such as 0.1.0", base::Quote(v));
}

Result<Release> OpenRelease(const Context& ctx, std::string_view kind, std::string_view version) {
  // The version becomes part of the release's address and of a path under the cache folder.
  if (!isReleaseVersion(version)) {
    return Errorf("{} is not a release version such as 0.1.0", base::Quote(version));
  }
  Release r{std::string(kind), std::string(version),
            fmt::format("{}/{}/v{}/", baseURL(settings::ReleaseBaseURL()), kind, version), ""};
  auto sums = fetch(ctx, r.Folder + "SHA256SUMS", kSumsLimit);
  if (!sums) return sums.error();
  r.Sums = std::move(*sums);
  return r;
}

Result<std::string> Artifact(const Context& ctx, const Release& release, std::string_view file,
                             const std::filesystem::path& cache) {
  // The name becomes part of the file's address and of a path under the cache folder.
  if (!plainName(file)) return Errorf("{} is not a release file name", base::Quote(file));
  auto want = checksum(release.Sums, file);
  if (!want) return want.error();

  std::filesystem::path cached;
  if (!cache.empty()) {
    cached = cache / "gateways" / release.Kind / release.Version / std::string(file);
    if (auto data = base::ReadFile(cached); data && base::SHA256Hex(*data) == *want) {
      return std::move(*data);
    }
  }

  auto data = fetch(ctx, release.Folder + std::string(file), kArtifactLimit);
  if (!data) return data.error();
  if (base::SHA256Hex(*data) != *want) {
    return Errorf("{}{} does not match its SHA256SUMS entry", release.Folder, file);
  }
  // The cache only saves the next download: a failure to fill it costs nothing now.
  if (!cached.empty() && base::MakeDirs(cached.parent_path(), 0700)) {
    (void)base::WriteFileAtomic(cached, *data, 0600);
  }
  return data;
}

Result<std::string> Artifact(const Context& ctx, std::string_view kind, std::string_view version,
                             std::string_view file, const std::filesystem::path& cache) {
  if (!isReleaseVersion(version)) {
    return Errorf("{} is not a release version such as 0.1.0", base::Quote(version));
  }
  if (!plainName(file)) return Errorf("{} is not a release file name", base::Quote(file));
  // The sums are fetched every time: a cached file is only as good as the sum it matches.
  auto release = OpenRelease(ctx, kind, version);
  if (!release) return release.error();
  return Artifact(ctx, *release, file, cache);
}

Result<std::string> VerifiedFile(const Context& ctx, std::string_view folder, std::string_view file,
                                 size_t limit) {
  const std::string dir(folder);
  auto sums = fetch(ctx, dir + "SHA256SUMS", kSumsLimit);
  if (!sums) return sums.error();
  auto want = checksum(*sums, file);
  if (!want) return want.error();
  auto data = fetch(ctx, dir + std::string(file), limit);
  if (!data) return data.error();
  if (base::SHA256Hex(*data) != *want) {
    return Errorf("{}{} does not match its SHA256SUMS entry", folder, file);
  }
  return data;
}

Result<std::string> ZipFile(std::string_view zip, std::string_view name) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Error("reading the zip: out of memory");
  // The seekable reader takes the entries from the central directory, as zip tools do, rather
  // than from the local headers in the stream.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return archiveError(a.get());
  }
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get());
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr || name != path) continue;
    std::string out;
    while (out.size() < kArtifactLimit) {
      size_t have = out.size();
      size_t want = std::min<size_t>(kArtifactLimit - have, 64u << 10);
      out.resize(have + want);
      la_ssize_t n = archive_read_data(a.get(), out.data() + have, want);
      if (n < 0) return archiveError(a.get());
      out.resize(have + static_cast<size_t>(n));
      if (n == 0) break;
    }
    return out;
  }
  return Errorf("the zip has no {}", name);
}

Result<std::string> SourceFile(const Context& ctx, const Release& release, std::string_view path) {
  // A release that lists the file vouches for it; the repository at the tag alone does not, and
  // what comes from it is run (a schema) or shapes what runs (a Worker's settings).
  std::string_view name = path.substr(path.rfind('/') + 1);
  auto want = checksum(release.Sums, name);
  if (!want) return want.error();
  std::string url = fmt::format("{}/{}-v{}/{}", baseURL(settings::SourceRawURL()), release.Kind,
                                release.Version, path);
  auto data = fetch(ctx, url, kSourceLimit);
  if (!data) return data.error();
  if (base::SHA256Hex(*data) != *want) return Errorf("{} does not match its SHA256SUMS entry", url);
  return data;
}

Result<std::string> SourceFile(const Context& ctx, std::string_view kind, std::string_view version,
                               std::string_view path) {
  auto release = OpenRelease(ctx, kind, version);
  if (!release) return release.error();
  return SourceFile(ctx, *release, path);
}

}  // namespace zarnu::gateways
