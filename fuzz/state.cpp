// zarnu.json as an operator, an older tool or a damaged disk may leave it: Decode gives a record
// or an error, never a crash, and the record written again reads back the same.
#include "internal/state/state.h"

#include "fuzz/kit.h"
#include "internal/state/codec.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)state::detail::DecodeUpgradeHead(text);
  auto st = state::detail::Decode(text);
  if (!st) return 0;
  (void)st->RunningOperation();
  (void)st->RunningUpgradeStart();
  (void)st->Holder();
  auto written = state::detail::Encode(*st);
  ZARNU_FUZZ_CHECK(written);
  auto again = state::detail::Decode(*written);
  ZARNU_FUZZ_CHECK(again);
  ZARNU_FUZZ_CHECK(*again == *st);
  auto twice = state::detail::Encode(*again);
  ZARNU_FUZZ_CHECK(twice && *twice == *written);
  return 0;
}
