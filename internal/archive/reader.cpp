/*
 * Reads an export back: returns its metadata, checks its stored bytes without a key, or decrypts
 * entries into a folder. All three start by parsing the first tar entry, which leaves the reader
 * just before the data entries. Extraction then unwraps the data key for the matching recipient
 * and takes entries in tar order. Their bytes flow through a digest tee, the chunk opener and
 * gunzip into a partial file, which gets its final name once size and digest match the metadata.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/archive/chunks.h"
#include "internal/archive/crypto.h"
#include "internal/archive/files.h"
#include "internal/archive/gzip.h"
#include "internal/archive/json.h"
#include "internal/archive/metadata.h"
#include "internal/archive/tar.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::archive {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr size_t kOpenBuffer = 256 * 1024;

// Hashes and counts the bytes read through it.
class teeReader : public Reader {
 public:
  explicit teeReader(Reader& in) : in_(in) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    auto r = in_.Read(buf, n);
    if (r) {
      sha_.Update(buf, *r);
      count_ += int64_t(*r);
    }
    return r;
  }
  int64_t count() const { return count_; }
  std::string hexDigest() { return base::Hex(sha_.Sum()); }

 private:
  Reader& in_;
  SHA256 sha_;
  int64_t count_ = 0;
};

Error notPlain(const fs::path& path, std::string_view name) {
  return Errorf("{}: the entry name {} is not a plain file name", path, base::Quote(name));
}

// Leaves tar at the end of the metadata entry, so the caller's next Next() gives the first data
// entry.
Result<Metadata> readMetadata(TarReader& tar, const fs::path& path) {
  auto first = tar.Next();
  if (!first || !*first || (*first)->Name != kMetadataName) {
    return Errorf("{} is not a Zarnu export: it does not start with {}", path, kMetadataName);
  }
  // The declared size is checked before any data is read, which bounds how far text can grow.
  if ((*first)->Size > kMaxMetadataSize) {
    return Errorf("{}: {} is too large", path, kMetadataName);
  }
  std::string text;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = tar.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto md = decodeMetadata(text);
  if (!md) return Errorf("{}: reading {}: {}", path, kMetadataName, md.error());
  if (md->Format != kFormat) {
    return Errorf(
        "{} is a {} archive; this CLI reads {}, so a newer CLI may be needed (run zarnu "
        "self-update)",
        path, base::Quote(md->Format), kFormat);
  }
  auto header = decodeHeader(md->RawHeader);
  if (!header) return Errorf("{}: reading the header: {}", path, header.error());
  md->Header = std::move(*header);
  return md;
}

// Rebuilds the wrapping key from the ECDH secret and both public keys, mirroring the writer. The
// associated data is the header hash without recipients, because the writer adds the wrapped keys
// to the header after taking that hash.
Result<std::string> unwrap(const Recipient& rec, const keys::PrivateKey& key, const Hash& hNoRcpt) {
  auto ephemeral = keys::PublicKey::FromBytes(rec.Ephemeral);
  if (!ephemeral) {
    return Errorf("recipient {} has a damaged ephemeral key: {}", rec.Fingerprint,
                  ephemeral.error());
  }
  auto shared = key.ECDH(*ephemeral);
  if (!shared) return shared.error();
  auto gcm = wrapAEAD(*shared, rec.Ephemeral, key.Public().Bytes());
  if (!gcm) return gcm.error();
  // A wrapped key shorter than the tag gives size 0 here, where a bare subtraction would wrap
  // around; kTagSize + 32 bytes gives 32.
  std::string dataKey(rec.WrappedKey.size() >= kTagSize ? rec.WrappedKey.size() - kTagSize : 0,
                      '\0');
  // The length test comes first, so Open does not run with a dataKey buffer of another size.
  if (dataKey.size() != 32 ||
      !gcm->Open(Nonce{}, HashBytes(hNoRcpt),
                 reinterpret_cast<const uint8_t*>(rec.WrappedKey.data()), rec.WrappedKey.size(),
                 reinterpret_cast<uint8_t*>(dataKey.data()))) {
    return Error(
        "the export key could not be unwrapped: the header was changed or the archive is damaged");
  }
  return dataKey;
}

// A private key takes precedence: the passphrase is then not tried, even when no recipient matches
// the key. Without one, passphrase recipients are tried in header order.
Result<std::string> unlock(const Metadata& md, const std::optional<keys::PrivateKey>& key,
                           const keys::Passphrase& passphrase) {
  auto hashes = headerHashes(md.RawHeader);
  if (!hashes) return hashes.error();
  if (key) {
    std::string fp = keys::Fingerprint(key->Public());
    for (const Recipient& rec : md.Header.Recipients) {
      if (rec.Fingerprint == fp) return unwrap(rec, *key, hashes->NoRecipients);
    }
    return Errorf("the key {} is not a recipient of this export; its recipients are {}", fp,
                  base::Join(md.Fingerprints(), ", "));
  }
  std::vector<keys::KDF> kdfs;
  for (const Recipient& rec : md.Header.Recipients) {
    if (rec.KDF) kdfs.push_back(*rec.KDF);
  }
  // A crafted header could hold thousands of passphrase records, each a derivation at the
  // ceiling: refused before the first one runs.
  if (!WithinKDFWork(kdfs)) {
    return Errorf(
        "the passphrase recipients of this export ask for more key derivation than this CLI "
        "does (at most {} recipients and {} passes over 1 GiB in all)",
        kMaxPassphraseRecipients, kMaxKDFWork / keys::kMaxKDFMemory);
  }
  bool anyKDF = false;
  for (const Recipient& rec : md.Header.Recipients) {
    if (!rec.KDF) continue;
    anyKDF = true;
    auto derived = keys::Derive(passphrase, *rec.KDF);
    if (!derived) return derived.error();
    // The fingerprint of the derived public key shows whether the passphrase fits, so a wrong
    // passphrase is told apart from a wrapped key that fails to open.
    if (keys::Fingerprint(derived->Public()) == rec.Fingerprint) {
      return unwrap(rec, *derived, hashes->NoRecipients);
    }
  }
  if (anyKDF) return Error("the passphrase does not open this export");
  return Error("this export has no passphrase recipient; pass --identity with a private key file");
}

// Decrypts the current entry of tar into out, through out + ".partial".
Result<void> decryptEntry(TarReader& tar, const std::string& name, std::string_view dataKey,
                          const Hash& hFull, const Metadata& md, const fs::path& out) {
  auto listed = md.File(name);
  if (!listed) return Errorf("{} is not listed in {}", name, kMetadataName);
  auto gcm = fileAEAD(dataKey, name);
  if (!gcm) return gcm.error();
  fs::path partial = out;
  partial += kPartialSuffix;
  // With O_EXCL a partial file already at this path is an error, and this return leaves it in
  // place; fail, which unlinks, is for a file created here.
  base::Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::ErrnoError("open", partial, errno);
  auto fail = [&](Error e) -> Result<void> {
    fd.Close();
    ::unlink(partial.c_str());
    return e;
  };

  // The tee sits below the opener, so it sees the encrypted bytes as stored in the tar; Size and
  // SHA256 in the metadata describe those, not the plain file.
  teeReader stored(tar);
  opener chunks(*gcm, std::string(HashBytes(hFull)), stored, name);
  GunzipReader gz(chunks);
  FdWriter file(fd.get(), partial);
  std::vector<uint8_t> buf(kOpenBuffer);
  for (;;) {
    auto n = gz.Read(buf.data(), buf.size());
    if (!n) return fail(Errorf("{}: {}", name, n.error()));
    if (*n == 0) break;
    if (auto r = file.Write(buf.data(), *n); !r) return fail(Errorf("{}: {}", name, r.error()));
  }
  if (auto r = gz.Close(); !r) return fail(r.error());
  if (stored.count() != listed->Size || stored.hexDigest() != listed->SHA256) {
    return fail(Errorf("{} does not match the size and SHA-256 in {}", name, kMetadataName));
  }
  // Synced before the rename, so that the final name is not given to data still waiting to reach
  // the disk.
  if (::fsync(fd.get()) != 0) return fail(base::ErrnoError("sync", partial, errno));
  if (fd.Close() != 0) return fail(base::ErrnoError("close", partial, errno));
  if (auto r = renameNoReplace(partial, out); !r) {
    ::unlink(partial.c_str());
    if (r.error().Is(base::ErrExist)) return Errorf("{} already exists", out);
    return r.error();
  }
  return Ok();
}

}  // namespace

std::optional<File> Metadata::File(std::string_view name) const {
  for (const archive::File& f : Files) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

std::vector<std::string> Metadata::Fingerprints() const {
  std::vector<std::string> out;
  for (const Recipient& r : Header.Recipients) out.push_back(r.Fingerprint);
  return out;
}

Result<Metadata> ReadMetadata(const fs::path& path) {
  auto tar = TarReader::Open(path);
  if (!tar) return tar.error();
  return readMetadata(**tar, path);
}

// Needs no key, as it compares stored bytes with the metadata. Only a failure to open the archive
// or read its metadata is returned as an error; later findings are gathered in Problems.
Result<Inspection> Inspect(const fs::path& path) {
  auto tar = TarReader::Open(path);
  if (!tar) return tar.error();
  auto md = readMetadata(**tar, path);
  if (!md) return md.error();
  Inspection out{std::move(*md), {}};
  const Metadata& m = out.Metadata;
  std::set<std::string> seen;
  std::vector<uint8_t> buf(kOpenBuffer);
  for (;;) {
    auto entry = (*tar)->Next();
    if (!entry) {
      // The reader repeats its failure on every later call, so the loop has to end here. The
      // number reported counts distinct listed names.
      out.Problems.push_back(
          fmt::format("the archive is damaged after {} entries: {}", seen.size(), entry.error()));
      break;
    }
    if (!*entry) break;
    const std::string& name = (*entry)->Name;
    auto listed = m.File(name);
    if (!listed) {
      out.Problems.push_back(fmt::format("{} is not listed in {}", name, kMetadataName));
      continue;
    }
    // Recorded before the data is read, so an entry that turns out damaged is not reported as
    // missing too.
    seen.insert(name);
    SHA256 sha;
    int64_t count = 0;
    std::optional<Error> readErr;
    for (;;) {
      auto n = (*tar)->Read(buf.data(), buf.size());
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) break;
      sha.Update(buf.data(), *n);
      count += int64_t(*n);
    }
    // The first mismatch wins: with 100 bytes listed and 90 read, only the size is reported. After
    // a read error the next Next() fails too and adds a second problem.
    if (readErr) {
      out.Problems.push_back(fmt::format("{} could not be read: {}", name, *readErr));
    } else if (count != listed->Size) {
      out.Problems.push_back(
          fmt::format("{} is {} bytes, {} says {}", name, count, kMetadataName, listed->Size));
    } else if (base::Hex(sha.Sum()) != listed->SHA256) {
      out.Problems.push_back(
          fmt::format("{} does not match its SHA-256 in {}", name, kMetadataName));
    }
  }
  // Measured against the header's list, while the loop above used the metadata's: a tar entry
  // named only in the header is reported both as unlisted and as missing.
  for (const std::string& name : m.Header.Files) {
    if (!seen.count(name)) out.Problems.push_back(fmt::format("{} is missing", name));
  }
  return out;
}

Result<std::map<std::string, fs::path>> Extract(const fs::path& path,
                                                const std::optional<keys::PrivateKey>& key,
                                                const keys::Passphrase& passphrase,
                                                const fs::path& dir,
                                                const std::vector<std::string>& names) {
  auto tar = TarReader::Open(path);
  if (!tar) return tar.error();
  auto md = readMetadata(**tar, path);
  if (!md) return md.error();
  // An empty names asks for all files in the header.
  const std::vector<std::string>& wanted = names.empty() ? md->Header.Files : names;

  // Names come from the archive, which anyone with a recipient's public key can write: each
  // must stay inside dir.
  for (const auto& list : {std::cref(md->Header.Files), std::cref(wanted)}) {
    for (const std::string& name : list.get()) {
      if (!plainName(name)) return notPlain(path, name);
    }
  }
  // Targets are checked before the costly key derivation; renameNoReplace still catches a file
  // that appears later.
  for (const std::string& name : wanted) {
    fs::path out = dir / PlainName(name);
    auto exists = occupied(out);
    if (!exists) return exists.error();
    if (*exists) return Errorf("{} already exists", out);
  }

  std::map<std::string, fs::path> written;
  // Removes what this call has already put in dir, so one bad entry undoes the whole extraction.
  // The plain returns below come before the first write.
  auto fail = [&](Error e) -> Result<std::map<std::string, fs::path>> {
    for (const auto& [name, p] : written) ::unlink(p.c_str());
    return e;
  };
  auto dataKey = unlock(*md, key, passphrase);
  if (!dataKey) return dataKey.error();
  // Declared after dataKey, so its destructor runs while the string still exists, on every return
  // from here on.
  struct wiped {
    std::string& s;
    ~wiped() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{*dataKey};
  auto hashes = headerHashes(md->RawHeader);
  if (!hashes) return hashes.error();

  // As sets, a name asked for twice is extracted once.
  std::set<std::string> want(wanted.begin(), wanted.end());
  std::set<std::string> inHeader(md->Header.Files.begin(), md->Header.Files.end());
  for (;;) {
    auto entry = (*tar)->Next();
    if (!entry) return fail(Errorf("reading {}: {}", path, entry.error()));
    if (!*entry) break;
    const std::string& name = (*entry)->Name;
    if (!plainName(name)) return fail(notPlain(path, name));
    if (!want.count(name)) continue;
    if (!inHeader.count(name)) return fail(Errorf("{} is not listed in the header", name));
    fs::path out = dir / PlainName(name);
    // A second tar entry of the same name fails here, since the first already holds the target,
    // and fail then removes that one as well.
    if (auto r = decryptEntry(**tar, name, *dataKey, hashes->Full, *md, out); !r) {
      return fail(r.error());
    }
    // Recorded only after success: fail must not unlink a file that decryptEntry found already in
    // place.
    written[name] = out;
  }
  for (const std::string& name : wanted) {
    if (!written.count(name)) return fail(Errorf("{} has no {}", path, name));
  }
  return written;
}

}  // namespace zarnu::archive
