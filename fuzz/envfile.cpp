// Env files as operators edit them: Parse gives a file or "line N is not KEY=VALUE", a parsed
// file written out reads back the same (keys lose the blanks around them, nothing else changes),
// and a Set or Unset that succeeds is what a new read sees. The input is the file, then after NUL
// bytes a key and a value to set.
#include "internal/envfile/envfile.h"

#include "fuzz/kit.h"

using namespace zarnu;

namespace {

envfile::File reparse(const envfile::File& f) {
  auto again = envfile::Parse(f.String());
  ZARNU_FUZZ_CHECK(again);
  // A file without lines (every key unset) is written empty, and an empty file reads as one
  // blank line.
  ZARNU_FUZZ_CHECK(again->String() == (f.String().empty() ? "\n" : f.String()));
  ZARNU_FUZZ_CHECK(again->Map() == f.Map());
  ZARNU_FUZZ_CHECK(again->Keys() == f.Keys());
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::Text(data, size), std::string_view("\0", 1), 3);
  auto f = envfile::Parse(parts[0]);
  if (!f) return 0;
  for (const auto& key : f->Keys()) ZARNU_FUZZ_CHECK(f->Get(key) == f->Map().at(key));
  reparse(*f);
  if (parts.size() < 2) return 0;
  std::string key(parts[1]);
  std::string value(parts.size() > 2 ? parts[2] : "");

  envfile::File set = *f;
  if (set.Set(key, value)) {
    envfile::File read = reparse(set);
    ZARNU_FUZZ_CHECK(read.Get(key) == value);
    auto before = f->Map(), after = read.Map();
    before.erase(key);
    after.erase(key);
    ZARNU_FUZZ_CHECK(before == after);
  } else {
    ZARNU_FUZZ_CHECK(set.String() == f->String());
  }
  envfile::File unset = *f;
  unset.Unset(key);
  ZARNU_FUZZ_CHECK(!reparse(unset).Get(key));
  return 0;
}
