#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/archive/chunks.h"
#include "internal/archive/crypto.h"
#include "internal/archive/files.h"
#include "internal/archive/gzip.h"
#include "internal/archive/json.h"
#include "internal/archive/metadata.h"
#include "internal/archive/tar.h"
#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::archive {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

std::string_view asText(const Hash& h) {
  return std::string_view(reinterpret_cast<const char*>(h.data()), h.size());
}

// Hashes and counts the bytes on their way to out.
class countingWriter : public Writer {
 public:
  explicit countingWriter(Writer& out) : out_(out) {}
  Result<void> Write(const uint8_t* p, size_t n) override {
    if (auto r = out_.Write(p, n); !r) return r;
    sha_.Update(p, n);
    count_ += int64_t(n);
    return Ok();
  }
  int64_t count() const { return count_; }
  std::string hexDigest() { return base::Hex(sha_.Sum()); }

 private:
  Writer& out_;
  SHA256 sha_;
  int64_t count_ = 0;
};

Result<Recipient> wrapKey(std::string_view dataKey, const keys::Public& to, const Hash& hNoRcpt) {
  auto ephemeral = keys::Generate();
  if (!ephemeral) return ephemeral.error();
  auto shared = ephemeral->ECDH(to.Key);
  if (!shared) return shared.error();
  std::string e = ephemeral->Public().Bytes();
  auto gcm = wrapAEAD(*shared, e, to.Key.Bytes());
  if (!gcm) return gcm.error();
  std::string wrapped(dataKey.size() + kTagSize, '\0');
  // Every wrap has its own key, so the zero nonce is never used twice under one key.
  if (auto r = gcm->Seal(Nonce{}, asText(hNoRcpt), reinterpret_cast<const uint8_t*>(dataKey.data()),
                         dataKey.size(), reinterpret_cast<uint8_t*>(wrapped.data()));
      !r) {
    return r.error();
  }
  return Recipient{keys::Fingerprint(to.Key), e, wrapped, to.KDF};
}

Result<File> encryptFile(const Source& src, const fs::path& workPath, std::string_view dataKey,
                         const Hash& hFull) {
  Fd in(::open(src.Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::ErrnoError("open", src.Path, errno);
  Fd out(::open(workPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return base::ErrnoError("open", workPath, errno);
  auto gcm = fileAEAD(dataKey, src.Name);
  if (!gcm) return gcm.error();

  FdWriter file(out.get(), workPath);
  countingWriter counted(file);
  sealer seal(*gcm, std::string(asText(hFull)), counted);
  GzipWriter gz(seal, deflateThreads());
  FdReader source(in.get(), src.Path);
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = source.Read(buf.data(), buf.size());
    if (!n) return Errorf("encrypting {}: {}", src.Name, n.error());
    if (*n == 0) break;
    if (auto r = gz.Write(buf.data(), *n); !r)
      return Errorf("encrypting {}: {}", src.Name, r.error());
  }
  if (auto r = gz.Close(); !r) return r.error();
  if (auto r = seal.Close(); !r) return r.error();
  if (out.close() != 0) return base::ErrnoError("close", workPath, errno);
  return File{src.Name, counted.count(), counted.hexDigest()};
}

Result<int64_t> writeTar(const fs::path& target, std::string_view metadata,
                         const std::vector<File>& records, const fs::path& work, int64_t mtime) {
  fs::path partial = target;
  partial += kPartialSuffix;
  // Exclusive: a link planted under this name cannot redirect the write, and a second writer
  // of the same name cannot interleave with this one.
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::ErrnoError("open", partial, errno);
  auto fail = [&](Error e) -> Result<int64_t> {
    fd.close();
    ::unlink(partial.c_str());
    return e;
  };

  auto tar = TarWriter::Open(fd.get(), partial);
  if (!tar) return fail(tar.error());
  if (auto r = (*tar)->Add(std::string(kMetadataName), int64_t(metadata.size()), mtime); !r) {
    return fail(r.error());
  }
  if (auto r = (*tar)->Write(reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size());
      !r) {
    return fail(r.error());
  }
  std::vector<uint8_t> buf(kCopyBuffer);
  for (const File& f : records) {
    if (auto r = (*tar)->Add(f.Name, f.Size, mtime); !r) return fail(r.error());
    fs::path p = work / f.Name;
    Fd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(base::ErrnoError("open", p, errno));
    FdReader source(in.get(), p);
    for (;;) {
      auto n = source.Read(buf.data(), buf.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto r = (*tar)->Write(buf.data(), *n); !r) return fail(r.error());
    }
  }
  if (auto r = (*tar)->Close(); !r) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(base::ErrnoError("sync", partial, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(base::ErrnoError("stat", partial, errno));
  if (fd.close() != 0) return fail(base::ErrnoError("close", partial, errno));
  if (auto r = renameNoReplace(partial, target); !r) {
    ::unlink(partial.c_str());
    if (r.error().Is(base::ErrExist)) return Errorf("{} already exists", target);
    return r.error();
  }
  (void)base::SyncDir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return int64_t(st.st_size);
}

// Removes the work folder on every way out of Write.
class workFolder {
 public:
  explicit workFolder(fs::path p) : path_(std::move(p)) {}
  workFolder(const workFolder&) = delete;
  workFolder& operator=(const workFolder&) = delete;
  ~workFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Wipes the data key on every way out.
struct wiped {
  std::string& s;
  ~wiped() { std::fill(s.begin(), s.end(), '\0'); }
};

}  // namespace

Result<Written> Write(const fs::path& dir, TimePoint createdAt, std::string_view appVersion,
                      std::string_view migration, std::string_view source,
                      std::optional<TimePoint> maintenanceSince,
                      const std::vector<keys::Public>& recipients,
                      const std::vector<Source>& sources) {
  if (recipients.empty()) return Error("an export needs at least one recipient");
  std::vector<keys::KDF> kdfs;
  for (const keys::Public& r : recipients) {
    if (r.KDF) kdfs.push_back(*r.KDF);
  }
  // A reader refuses more: the archive could not be opened with a passphrase.
  if (!WithinKDFWork(kdfs)) {
    return Errorf(
        "an export takes at most {} passphrase recipients and {} passes over 1 GiB of key "
        "derivation in all",
        kMaxPassphraseRecipients, kMaxKDFWork / keys::kMaxKDFMemory);
  }
  for (const Source& s : sources) {
    if (!plainName(s.Name)) {
      return Errorf("the entry name {} is not a plain file name", base::Quote(s.Name));
    }
  }
  auto dataKey = RandomBytes(32);
  if (!dataKey) return dataKey.error();
  wiped wipe{*dataKey};

  Header header;
  header.CreatedAt = base::FormatRFC3339(createdAt);
  header.AppVersion = std::string(appVersion);
  header.Migration = std::string(migration);
  header.Source = std::string(source);
  if (maintenanceSince) header.MaintenanceSince = base::FormatRFC3339(*maintenanceSince);
  for (const Source& s : sources) header.Files.push_back(s.Name);

  auto bare = encodeHeader(header);
  if (!bare) return bare.error();
  auto hNoRcpt = canonicalHash(*bare, "recipients");
  if (!hNoRcpt) return hNoRcpt.error();
  for (const keys::Public& r : recipients) {
    auto rec = wrapKey(*dataKey, r, *hNoRcpt);
    if (!rec) return rec.error();
    header.Recipients.push_back(std::move(*rec));
  }
  auto stored = encodeHeader(header);
  if (!stored) return stored.error();
  auto hFull = canonicalHash(*stored, std::nullopt);
  if (!hFull) return hFull.error();

  auto tmp = TempDir(dir);
  if (!tmp) return tmp.error();
  workFolder work(*tmp);
  std::vector<File> records;
  for (const Source& s : sources) {
    auto rec = encryptFile(s, work.path() / s.Name, *dataKey, *hFull);
    if (!rec) return rec.error();
    records.push_back(std::move(*rec));
  }
  auto metadata = encodeMetadata(kFormat, *stored, records);
  if (!metadata) return metadata.error();

  fs::path target = dir / FileName(createdAt);
  auto exists = occupied(target);
  if (!exists) return exists.error();
  if (*exists) return Errorf("{} already exists", target);
  int64_t mtime = std::chrono::floor<std::chrono::seconds>(createdAt.time_since_epoch()).count();
  auto size = writeTar(target, *metadata, records, work.path(), mtime);
  if (!size) return size.error();
  return Written{target, *size};
}

}  // namespace zarnu::archive
