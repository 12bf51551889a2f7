// Versions and names from the release site and the registry: tags compare in Semantic Versioning
// order as a total preorder (each equal to itself, the order of two reversed when swapped, and
// transitive), a release version's images name it again, and an image repository reference
// gives a repository or an error, its host and name reading back the same. The input is up to
// three versions, one per line.
#include <algorithm>

#include "fuzz/kit.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"
#include "internal/updater/registry.h"

using namespace zarnu;
using updater::CompareVersions;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), "\n", 3);
  while (parts.size() < 3) parts.push_back(parts.back());
  std::string_view a = parts[0], b = parts[1], c = parts[2];

  ZARNU_FUZZ_CHECK(CompareVersions(a, a) == 0);
  ZARNU_FUZZ_CHECK(sign(CompareVersions(a, b)) == -sign(CompareVersions(b, a)));
  std::vector<std::string_view> v = {a, b, c};
  std::sort(v.begin(), v.end(),
            [](std::string_view x, std::string_view y) { return CompareVersions(x, y) < 0; });
  ZARNU_FUZZ_CHECK(CompareVersions(v[0], v[1]) <= 0 && CompareVersions(v[1], v[2]) <= 0);
  ZARNU_FUZZ_CHECK(CompareVersions(v[0], v[2]) <= 0);
  (void)updater::CLISatisfies(a);

  if (updater::IsReleaseVersion(a)) {
    ZARNU_FUZZ_CHECK(updater::ImagesVersion(updater::ReleaseImages(a)) == a);
  }
  (void)updater::ImagesVersion({std::string(a), std::string(b), std::string(c)});

  if (auto repo = updater::ParseRepository(a)) {
    ZARNU_FUZZ_CHECK(!repo->host.empty() && !repo->name.empty());
    ZARNU_FUZZ_CHECK(repo->scheme == "http" || repo->scheme == "https");
    auto again = updater::ParseRepository(repo->host + "/" + repo->name);
    ZARNU_FUZZ_CHECK(again);
    ZARNU_FUZZ_CHECK(again->host == repo->host && again->name == repo->name &&
                     again->scheme == repo->scheme);
  }
  return 0;
}
