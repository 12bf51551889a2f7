// The published releases: the release versions among the tags of the app's image repository,
// with the metadata and notes the release site holds for them, and the cache through which the
// upgrade manager lists and finds them.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/updater/meta.h"

namespace zarnu::updater {

// One published release as the release source lists it.
struct Release {
  std::string Version;
  std::string Notes;   // empty when none was read
  std::string MinCli;  // empty when no metadata was read

  bool operator==(const Release&) const = default;
};

// How the upgrade manager lists and finds releases. current is the version the install runs
// (empty when none is pinned).
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // The listed release whose version is exactly version, or nothing; fails only as List does.
  virtual Result<std::optional<Release>> Find(const Context& ctx, std::string_view current,
                                              std::string_view version) = 0;
  // The releases, newest first: every version at or below current, and the newer ones whose
  // metadata has been read.
  virtual Result<std::vector<Release>> List(const Context& ctx, std::string_view current) = 0;
};

// The release versions among the image repository's tags (settings::ImageRepository()), newest
// first; the list may be empty. A reference or listing error is returned unchanged.
Result<std::vector<std::string>> ListReleaseVersions(const Context& ctx);

// The metadata of the newest published release whose minimum this tool meets, walking the
// release versions newest first without a cache, each request bounded by ctx alone. Errors:
// "listing releases in <repository>: <cause>"; the first metadata failure unchanged; "every
// published release needs Zarnu CLI <min> or later; this is <tool version>" (the minimum of
// the newest release that asks for more); "no published release of <repository> has a
// zarnu.json yet".
Result<Meta> NewestCompatible(const Context& ctx);

// The time one notes pass may take, all its requests together.
inline constexpr Duration kNotesBudget = std::chrono::seconds(10);

// The cache of releases that the updater keeps. A listing stays fresh for ttl after it
// succeeded; a failed one keeps the last list (logged) and is tried again on the next call, and
// fails List only while no listing has ever succeeded. A notes pass runs on a List call at most
// once per ttl: within notesBudget it reads the metadata and notes of every listed version newer
// than current that it has not stored yet; failures are logged and tried again a ttl later,
// and what was read stays for the life of the cache. A pass cut short because the caller's
// context ended does not count: the next call runs another. List and Find hold one mutex for
// the whole call, requests included.
class Releases : public ReleaseSource {
 public:
  explicit Releases(Duration ttl, Clock& clock = base::SystemClock(),
                    Duration notesBudget = kNotesBudget);

  Result<std::optional<Release>> Find(const Context& ctx, std::string_view current,
                                      std::string_view version) override;
  Result<std::vector<Release>> List(const Context& ctx, std::string_view current) override;

 private:
  Result<void> refreshLocked(const Context& ctx);
  void fetchNotesLocked(const Context& ctx, std::string_view current);

  const Duration ttl_;
  Clock& clock_;
  const Duration notes_budget_;
  std::mutex mu_;
  std::optional<std::vector<std::string>> versions_;  // newest first
  TimePoint fetched_at_;
  std::map<std::string, std::string, std::less<>> notes_;
  std::map<std::string, Meta, std::less<>> metas_;
  std::optional<TimePoint> notes_fetched_at_;
};

}  // namespace zarnu::updater
