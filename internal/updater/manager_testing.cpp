#include "internal/testutil/upgrade_fixture.h"

#include "internal/updater/images.h"

namespace zarnu::testutil {

std::string ver(const state::Images& images) {
  std::string v = updater::ImagesVersion(images);
  return v.empty() ? images.App : v;
}

}  // namespace zarnu::testutil
