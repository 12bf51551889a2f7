// What a registry answers to the anonymous listing of an image repository's tags: the tag lists
// page by page (Link rel="next", relative or absolute), errors with their messages, and the
// Bearer challenge with its token exchange. Listing gives the tags or an error, never a crash or
// an endless walk; the release versions among them come newest first. The input scripts the
// answers (see fuzz::Answers; "$ORIGIN" is the registry); its first byte picks the call.
#include "fuzz/kit.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"
#include "internal/updater/registry.h"
#include "internal/updater/releases.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t call = fuzz::TakeByte(input);
  fuzz::AnswerServer registry(fuzz::Answers(input));
  const Context ctx = Context::Background();

  if (call % 2 == 0) {
    auto repo = updater::ParseRepository(registry.Address() + "/zarnu/app");
    ZARNU_FUZZ_CHECK(repo && repo->scheme == "http");
    (void)updater::ListTags(ctx, *repo);
    return 0;
  }
  testutil::ScopedEnv image("ZARNU_IMAGE_REPOSITORY", registry.Address() + "/zarnu/app");
  auto versions = updater::ListReleaseVersions(ctx);
  if (!versions) return 0;
  for (size_t i = 0; i < versions->size(); ++i) {
    ZARNU_FUZZ_CHECK(updater::IsReleaseVersion((*versions)[i]));
    if (i > 0) ZARNU_FUZZ_CHECK(updater::CompareVersions((*versions)[i - 1], (*versions)[i]) >= 0);
  }
  return 0;
}
