// The tar layer of an export archive, a file from anywhere: the reader walks the entries and
// gives their bytes or an error, never a crash or a hang; the archive reader's own look at it
// (the metadata and the inspection that needs no key) ends the same way; and entries written by
// the writer read back as they were written.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/kit.h"
#include "internal/archive/archive.h"
#include "internal/archive/stream.h"
#include "internal/archive/tar.h"
#include "internal/base/fd.h"

using namespace zarnu;
using namespace zarnu::archive;

namespace {

// What one read of the file gave.
struct Entry {
  std::string name;
  int64_t size = 0;
  std::string data;
};

constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxData = 1 << 20;

// Every entry, or nothing once the reader fails.
std::optional<std::vector<Entry>> readAll(const std::filesystem::path& path) {
  auto tar = detail::TarReader::Open(path);
  ZARNU_FUZZ_CHECK(tar);
  std::vector<Entry> out;
  std::vector<uint8_t> buf(7919);  // odd, so that reads end inside blocks
  for (;;) {
    auto next = (*tar)->Next();
    if (!next) {
      // The failure sticks.
      ZARNU_FUZZ_CHECK(!(*tar)->Next());
      ZARNU_FUZZ_CHECK(!(*tar)->Read(buf.data(), buf.size()));
      return std::nullopt;
    }
    if (!*next) return out;
    if (out.size() == kMaxEntries) return out;
    Entry e{(*next)->Name, (*next)->Size, ""};
    for (;;) {
      auto n = (*tar)->Read(buf.data(), buf.size());
      if (!n) return std::nullopt;
      if (*n == 0) break;
      ZARNU_FUZZ_CHECK(*n <= buf.size());
      if (e.data.size() < kMaxData) e.data.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    out.push_back(std::move(e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemoryFile file(fuzz::Text(data, size));
  auto entries = readAll(file.Path());
  (void)ReadMetadata(file.Path());
  (void)Inspect(file.Path());
  if (!entries) return 0;

  // Written again, the entries read back the same.
  for (const auto& e : *entries) {
    if (e.data.size() >= kMaxData || int64_t(e.data.size()) != e.size) return 0;
  }
  fuzz::MemoryFile copy("");
  int fd = ::open(copy.Path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ZARNU_FUZZ_CHECK(fd >= 0);
  base::Fd owned(fd);
  detail::FdWriter out(fd, copy.Path());
  auto w = detail::TarWriter::Open(out, copy.Path());
  ZARNU_FUZZ_CHECK(w);
  for (const auto& e : *entries) {
    // A name that tar cannot carry is refused, not written wrong.
    if (!(*w)->Add(e.name, e.size, 1700000000)) return 0;
    auto written = (*w)->Write(reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size());
    ZARNU_FUZZ_CHECK(written);
  }
  ZARNU_FUZZ_CHECK((*w)->Close());
  ZARNU_FUZZ_CHECK(owned.Close() == 0);
  auto back = readAll(copy.Path());
  ZARNU_FUZZ_CHECK(back);
  ZARNU_FUZZ_CHECK(back->size() == entries->size());
  for (size_t i = 0; i < back->size(); ++i) {
    ZARNU_FUZZ_CHECK((*back)[i].name == (*entries)[i].name);
    ZARNU_FUZZ_CHECK((*back)[i].data == (*entries)[i].data);
  }
  return 0;
}
