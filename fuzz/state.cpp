// zarnu.json as an operator, an older tool or a damaged disk may leave it: Decode gives a record
// or an error, never a crash, and the record written again reads back the same, and is written
// the same again.
#include "internal/state/state.h"

#include <nlohmann/json.hpp>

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
  // The last upgrade's record is kept as JSON text, which the writer lays out in its own way
  // (a float 0.0 as 0, "<" as \u003c): the same JSON, not always the same text.
  auto last = [](const state::State& s) {
    return nlohmann::json::parse(s.Updater.Last, nullptr, false);
  };
  ZARNU_FUZZ_CHECK(last(*again) == last(*st));
  state::State a = *again, b = *st;
  a.Updater.Last = b.Updater.Last = "";
  ZARNU_FUZZ_CHECK(a == b);
  auto twice = state::detail::Encode(*again);
  ZARNU_FUZZ_CHECK(twice && *twice == *written);
  return 0;
}
