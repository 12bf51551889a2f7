// What the release site answers about releases: a release's zarnu.json (its version and the
// oldest tool that may install it) and its notes, read with their size limits, and the walk for
// the newest compatible release over the versions the registry lists. Each gives a value or an
// error, never a crash; notes are well-formed UTF-8 without surrounding white space. The input
// scripts the answers (see fuzz::Answers); its first byte picks the call.
#include "fuzz/kit.h"
#include "internal/base/text.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"
#include "internal/updater/releases.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  uint8_t call = fuzz::TakeByte(input);
  fuzz::AnswerServer site(fuzz::Answers(input));
  testutil::ScopedEnv base("ZARNU_RELEASE_BASE_URL", site.URL("/releases"));
  testutil::ScopedEnv repo("ZARNU_IMAGE_REPOSITORY", site.Address() + "/zarnu/app");
  updater::ScopedToolVersion tool("1.2.0");
  const Context ctx = Context::Background();

  switch (call % 3) {
    case 0: {
      auto meta = updater::FetchMeta(ctx, "1.4.0");
      if (meta && *meta) {
        ZARNU_FUZZ_CHECK((*meta)->Version == "1.4.0");
        ZARNU_FUZZ_CHECK(updater::IsReleaseVersion((*meta)->MinCli));
      }
      break;
    }
    case 1: {
      auto notes = updater::FetchNotes(ctx, "1.4.0");
      if (notes && *notes) {
        ZARNU_FUZZ_CHECK(base::ValidUTF8(**notes));
        ZARNU_FUZZ_CHECK(base::TrimSpace(**notes) == **notes);
        ZARNU_FUZZ_CHECK((*notes)->size() <= 3 * 256 * 1024);
      }
      break;
    }
    case 2: {
      auto newest = updater::NewestCompatible(ctx);
      if (newest) {
        ZARNU_FUZZ_CHECK(updater::IsReleaseVersion(newest->Version));
        ZARNU_FUZZ_CHECK(updater::CLISatisfies(newest->MinCli));
      }
      break;
    }
  }
  return 0;
}
