// metadata.json of an export archive, which anyone holding a recipient's public key can write:
// the metadata and the header decode to values or errors, the JSON reader and its canonical
// form (the bytes the header hashes cover) agree with each other, and a header written again
// reads back the same.
#include "fuzz/kit.h"
#include "internal/archive/archive.h"
#include "internal/archive/json.h"
#include "internal/archive/metadata.h"

using namespace zarnu;
using namespace zarnu::archive;

namespace {

bool same(const Recipient& a, const Recipient& b) {
  return a.Fingerprint == b.Fingerprint && a.Ephemeral == b.Ephemeral &&
         a.WrappedKey == b.WrappedKey && a.KDF == b.KDF;
}

bool same(const Header& a, const Header& b) {
  if (a.CreatedAt != b.CreatedAt || a.AppVersion != b.AppVersion || a.Migration != b.Migration ||
      a.Source != b.Source || a.MaintenanceSince != b.MaintenanceSince || a.Files != b.Files ||
      a.Recipients.size() != b.Recipients.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Recipients.size(); ++i) {
    if (!same(a.Recipients[i], b.Recipients[i])) return false;
  }
  return true;
}

bool same(const std::vector<File>& a, const std::vector<File>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Size != b[i].Size || a[i].SHA256 != b[i].SHA256) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  if (auto v = detail::ParseJSON(text)) {
    std::string canonical = detail::CanonicalJSON(*v);
    auto again = detail::ParseJSON(canonical);
    ZARNU_FUZZ_CHECK(again);
    ZARNU_FUZZ_CHECK(detail::CanonicalJSON(*again) == canonical);
    ZARNU_FUZZ_CHECK(v->begin <= v->end && v->end <= text.size());
    if (v->kind == detail::Value::Kind::Object) {
      ZARNU_FUZZ_CHECK(detail::headerHashes(text));
      (void)detail::CanonicalJSON(*v, "recipients");
    }
  }

  if (auto header = detail::decodeHeader(text)) {
    std::vector<keys::KDF> kdfs;
    for (const auto& r : header->Recipients) {
      if (r.KDF) kdfs.push_back(*r.KDF);
    }
    (void)detail::WithinKDFWork(kdfs);
    if (auto written = detail::encodeHeader(*header)) {
      auto again = detail::decodeHeader(*written);
      ZARNU_FUZZ_CHECK(again);
      ZARNU_FUZZ_CHECK(same(*again, *header));
    }
  }

  if (auto md = detail::decodeMetadata(text)) {
    (void)md->Fingerprints();
    if (auto written = detail::encodeMetadata(md->Format, md->RawHeader, md->Files)) {
      auto again = detail::decodeMetadata(*written);
      ZARNU_FUZZ_CHECK(again);
      ZARNU_FUZZ_CHECK(again->Format == md->Format);
      ZARNU_FUZZ_CHECK(same(again->Files, md->Files));
    }
    // The header as the writer writes it, re-indented into metadata.json, keeps its canonical
    // form and so its hashes. (Any other JSON may lose digits of a number on the way.)
    auto header = detail::decodeHeader(md->RawHeader);
    auto stored = header ? detail::encodeHeader(*header) : Result<std::string>(header.error());
    if (stored) {
      auto written = detail::encodeMetadata(md->Format, *stored, md->Files);
      ZARNU_FUZZ_CHECK(written);
      auto again = detail::decodeMetadata(*written);
      ZARNU_FUZZ_CHECK(again);
      auto before = detail::headerHashes(*stored);
      auto after = detail::headerHashes(again->RawHeader);
      ZARNU_FUZZ_CHECK(before && after && before->Full == after->Full);
    }
  }
  return 0;
}
