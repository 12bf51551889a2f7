/*
 * Labels image triples in the call texts that key FakeBackend's hooks and gates.
 */
#include "internal/updater/manager_testing.h"

#include "internal/updater/images.h"

namespace zarnu::updater {

std::string ver(const state::Images& images) {
  std::string v = ImagesVersion(images);
  // Without the fallback, versionless triples would share one key.
  return v.empty() ? images.App : v;
}

}  // namespace zarnu::updater
