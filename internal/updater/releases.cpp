/*
 * Turns the image repository's tags into a list of versions, newest first, and joins it with
 * metadata and notes fetched per version. NewestCompatible walks that list without a cache.
 * Releases keeps it: List refreshes stale versions, runs a notes pass when one is due and builds
 * its answer from the stored maps, which Find then searches. The Locked methods rely on List
 * holding mu_, and fetchNotesLocked needs versions_ already set by refreshLocked.
 */
#include "internal/updater/releases.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/settings/settings.h"
#include "internal/updater/images.h"
#include "internal/updater/registry.h"

namespace zarnu::updater {

namespace {

const base::Logger& releasesLog() {
  static const base::Logger* l = new base::Logger("[updater] ");
  return *l;
}

// With no current version everything counts as newer, so each version then needs metadata before
// List shows it.
bool newer(std::string_view v, std::string_view current) {
  return current.empty() || CompareVersions(v, current) > 0;
}

}  // namespace

Result<std::vector<std::string>> ListReleaseVersions(const Context& ctx) {
  auto repo = ParseRepository(settings::ImageRepository());
  if (!repo) return repo.error();
  auto tags = ListTags(ctx, *repo);
  if (!tags) return tags.error();
  std::vector<std::string> versions;
  for (auto& t : *tags) {
    if (IsReleaseVersion(t)) versions.push_back(std::move(t));
  }
  // Descending order, which NewestCompatible depends on; versions compare by number, so 1.10.0
  // comes before 1.4.0.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return CompareVersions(a, b) > 0; });
  return versions;
}

Result<Meta> NewestCompatible(const Context& ctx) {
  auto versions = ListReleaseVersions(ctx);
  if (!versions) {
    return Errorf("listing releases in {}: {}", settings::ImageRepository(), versions.error());
  }
  std::optional<std::string> needed;
  for (const auto& v : *versions) {
    // An error ends the walk, while an empty result means v has no metadata and the next older
    // version is tried.
    auto meta = FetchMeta(ctx, v);
    if (!meta) return meta.error();
    if (!*meta) continue;
    if (CLISatisfies((*meta)->MinCli)) return std::move(**meta);
    // The first refusal is kept: with tool 0.1.2 and minimums 0.3.0, then 0.2.0, the error names
    // 0.3.0.
    if (!needed) needed = (*meta)->MinCli;
  }
  if (needed) {
    return Errorf("every published release needs Zarnu CLI {} or later; this is {}", *needed,
                  ToolVersion());
  }
  return Errorf("no published release of {} has a {} yet", settings::ImageRepository(), kMetaFile);
}

Releases::Releases(Duration ttl, Clock& clock, Duration notesBudget)
    : ttl_(ttl), clock_(clock), notes_budget_(notesBudget) {}

Result<void> Releases::refreshLocked(const Context& ctx) {
  // fetched_at_ means nothing until versions_ is set, so that is tested first. An age of exactly
  // ttl_ is stale.
  if (versions_ && clock_.Now() - fetched_at_ < ttl_) return Ok();
  auto versions = ListReleaseVersions(ctx);
  if (!versions) {
    if (!versions_) return versions.error();
    releasesLog().Printf("listing releases failed, keeping the last list: {}", versions.error());
    // fetched_at_ keeps its old value, so the next call lists again.
    return Ok();
  }
  versions_ = std::move(*versions);
  fetched_at_ = clock_.Now();
  return Ok();
}

void Releases::fetchNotesLocked(const Context& ctx, std::string_view current) {
  auto [pass, cancel] = ctx.WithTimeout(notes_budget_);
  for (const auto& v : *versions_) {
    if (!newer(v, current)) continue;
    // Metadata and notes are stored apart, so a later pass asks just for the half still missing.
    // An empty result stores nothing and is asked for again.
    if (!metas_.contains(v)) {
      auto meta = FetchMeta(pass, v);
      if (!meta) {
        releasesLog().Printf("fetching {} failed: {}", MetaURL(v), meta.error());
      } else if (*meta) {
        metas_.emplace(v, std::move(**meta));
      }
    }
    if (!notes_.contains(v)) {
      auto notes = FetchNotes(pass, v);
      if (!notes) {
        releasesLog().Printf("fetching release notes for {} failed: {}", v, notes.error());
      } else if (*notes) {
        notes_.emplace(v, std::move(**notes));
      }
    }
  }
  cancel();
  // A pass that the caller gave up on is no pass: were it counted, one abandoned request would
  // hide the newer releases it did not get to for a whole TTL.
  if (ctx.Done()) return;
  notes_fetched_at_ = clock_.Now();
}

Result<std::vector<Release>> Releases::List(const Context& ctx, std::string_view current) {
  std::lock_guard lock(mu_);
  if (auto r = refreshLocked(ctx); !r) return r.error();
  if (!notes_fetched_at_ || clock_.Now() - *notes_fetched_at_ >= ttl_) {
    fetchNotesLocked(ctx, current);
  }
  std::vector<Release> out;
  for (const auto& v : *versions_) {
    auto meta = metas_.find(v);
    // A newer version stays hidden until its metadata is stored; one at or below current is listed
    // even with nothing read.
    if (newer(v, current) && meta == metas_.end()) continue;
    auto notes = notes_.find(v);
    out.push_back(Release{.Version = v,
                          .Notes = notes != notes_.end() ? notes->second : "",
                          .MinCli = meta != metas_.end() ? meta->second.MinCli : ""});
  }
  return out;
}

Result<std::optional<Release>> Releases::Find(const Context& ctx, std::string_view current,
                                              std::string_view version) {
  auto list = List(ctx, current);
  if (!list) return list.error();
  for (auto& r : *list) {
    if (r.Version == version) return std::optional<Release>(std::move(r));
  }
  return std::optional<Release>();
}

}  // namespace zarnu::updater
