/*
 * Turns a release version into its three image names and back; the way back rebuilds the names
 * from the app's tag and compares all three, so only ReleaseImages knows the naming.
 */
#include "internal/updater/images.h"

#include "internal/settings/settings.h"

namespace zarnu::updater {

bool IsReleaseVersion(std::string_view v) {
  int runs = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (++runs == 3) return i == v.size();
    if (i == v.size() || v[i] != '.') return false;
    ++i;
  }
}

state::Images ReleaseImages(std::string_view v) {
  std::string app = settings::ImageRepository() + ":" + std::string(v);
  return {.App = app, .Preflight = app + "-preflight", .Worker = app + "-worker"};
}

std::string ImagesVersion(const state::Images& images) {
  std::string prefix = settings::ImageRepository() + ":";
  if (!images.App.starts_with(prefix)) return "";
  std::string v = images.App.substr(prefix.size());
  if (!IsReleaseVersion(v) || images != ReleaseImages(v)) return "";
  return v;
}

}  // namespace zarnu::updater
