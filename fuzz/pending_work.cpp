// <install>/pending-work, which a change that did not finish leaves for the next one: its text
// gives the work or an error, and the work written again reads back the same.
#include "fuzz/kit.h"
#include "internal/components/install.h"

using namespace zarnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto work = components::detail::readWork(fuzz::Text(data, size));
  if (!work) return 0;
  for (const auto& w : *work) ZARNU_FUZZ_CHECK(!components::Describe(w).empty() || w.Name.empty());
  std::string text = components::detail::writeWork(*work);
  auto again = components::detail::readWork(text);
  ZARNU_FUZZ_CHECK(again);
  ZARNU_FUZZ_CHECK(*again == *work);
  ZARNU_FUZZ_CHECK(components::detail::writeWork(*again) == text);
  return 0;
}
