#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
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

constexpr size_t kWriteBuffer = 1 << 20;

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
  if (auto r =
          gcm->Seal(Nonce{}, HashBytes(hNoRcpt), reinterpret_cast<const uint8_t*>(dataKey.data()),
                    dataKey.size(), reinterpret_cast<uint8_t*>(wrapped.data()));
      !r) {
    return r.error();
  }
  return Recipient{keys::Fingerprint(to.Key), e, wrapped, to.KDF};
}

Result<File> encryptFile(const Context& ctx, const Source& src, const fs::path& workPath,
                         std::string_view dataKey, const Hash& hFull) {
  base::Fd in(::open(src.Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::ErrnoError("open", src.Path, errno);
  base::Fd out(
      ::open(workPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return base::ErrnoError("open", workPath, errno);
  auto gcm = fileAEAD(dataKey, src.Name);
  if (!gcm) return gcm.error();

  FdWriter file(out.get(), workPath);
  countingWriter counted(file);
  sealer seal(*gcm, std::string(HashBytes(hFull)), counted);
  GzipWriter gz(seal, deflateThreads());
  FdReader source(in.get(), src.Path);
  std::vector<uint8_t> buf(kWriteBuffer);
  for (;;) {
    if (auto done = ctx.Err()) return *done;
    auto n = source.Read(buf.data(), buf.size());
    if (!n) return Errorf("encrypting {}: {}", src.Name, n.error());
    if (*n == 0) break;
    if (auto r = gz.Write(buf.data(), *n); !r)
      return Errorf("encrypting {}: {}", src.Name, r.error());
  }
  if (auto r = gz.Close(); !r) return r.error();
  if (auto r = seal.Close(); !r) return r.error();
  if (out.Close() != 0) return base::ErrnoError("close", workPath, errno);
  return File{src.Name, counted.count(), counted.hexDigest()};
}

// Writes to a file that is synced at its end, and asks the kernel to start writing each 8 MiB
// back as soon as it is written, so that the sync at the end waits for the last of it only.
class writebackWriter : public Writer {
 public:
  writebackWriter(int fd, const fs::path& path) : fd_(fd), out_(fd, path) {}
  Result<void> Write(const uint8_t* p, size_t n) override {
    if (auto r = out_.Write(p, n); !r) return r;
    written_ += off_t(n);
    if (written_ - started_ >= kWriteback) {
      // Only a hint: the sync at the end reports what fails.
      (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return Ok();
  }

 private:
  static constexpr off_t kWriteback = 8 << 20;
  int fd_;
  FdWriter out_;
  off_t written_ = 0, started_ = 0;
};

// The archive while it is written: target + ".partial", created exclusively and locked, so that
// the sweep of another run into the same folder leaves it alone. Deleted when it goes, unless
// Commit has moved it to the target.
class partialFile {
 public:
  static Result<partialFile> Create(const fs::path& target) {
    fs::path path = target;
    path += kPartialSuffix;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Exclusive: a link planted under this name cannot redirect the write, and a second writer
      // of the same name cannot interleave with this one.
      base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() < 0) return base::ErrnoError("open", path, errno);
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return base::ErrnoError("lock", path, errno);
        // A sweep that found it before it was locked removes it: the name is free again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat", path, errno);
      if (st.st_nlink == 0) continue;  // removed by a sweep before it was locked
      return partialFile(std::move(path), std::move(fd));
    }
    return Errorf("open {}: another run keeps removing it", path);
  }
  partialFile(partialFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  partialFile& operator=(partialFile&&) = delete;
  ~partialFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Flushes it to stable storage, closes it and moves it to target, never replacing a file
  // there ("%s already exists"); its size.
  Result<int64_t> Commit(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) return base::ErrnoError("sync", path_, errno);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return base::ErrnoError("stat", path_, errno);
    if (auto r = renameNoReplace(path_, target); !r) {
      if (r.error().Is(base::ErrExist)) return Errorf("{} already exists", target);
      return r.error();
    }
    path_.clear();
    // Closed after the move: the lock holds until the archive has its name.
    if (fd_.Close() != 0) return base::ErrnoError("close", target, errno);
    return int64_t(st.st_size);
  }

 private:
  partialFile(fs::path path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  base::Fd fd_;
};

Result<Written> writeTar(const Context& ctx, const fs::path& target, std::string_view metadata,
                         const std::vector<File>& records, const fs::path& work, int64_t mtime) {
  auto partial = partialFile::Create(target);
  if (!partial) return partial.error();
  const fs::path& path = partial->path();
  // Hashed on the way out, so that the archive is not read again for its digest.
  writebackWriter file(partial->fd(), path);
  countingWriter counted(file);
  auto tar = TarWriter::Open(counted, path);
  if (!tar) return tar.error();
  if (auto r = (*tar)->Add(std::string(kMetadataName), int64_t(metadata.size()), mtime); !r) {
    return r.error();
  }
  if (auto r = (*tar)->Write(reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size());
      !r) {
    return r.error();
  }
  std::vector<uint8_t> buf(kWriteBuffer);
  for (const File& f : records) {
    if (auto r = (*tar)->Add(f.Name, f.Size, mtime); !r) return r.error();
    fs::path p = work / f.Name;
    base::Fd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return base::ErrnoError("open", p, errno);
    FdReader source(in.get(), p);
    for (;;) {
      if (auto done = ctx.Err()) return *done;
      auto n = source.Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      if (auto r = (*tar)->Write(buf.data(), *n); !r) return r.error();
    }
  }
  if (auto r = (*tar)->Close(); !r) return r.error();
  auto size = partial->Commit(target);
  if (!size) return size.error();
  (void)base::SyncDir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return Written{target, *size, counted.hexDigest()};
}

// Wipes the data key on every way out.
struct wiped {
  std::string& s;
  ~wiped() { std::fill(s.begin(), s.end(), '\0'); }
};

}  // namespace

Result<Written> Write(const Context& ctx, const fs::path& dir, TimePoint createdAt,
                      std::string_view appVersion, std::string_view migration,
                      std::string_view source, std::optional<TimePoint> maintenanceSince,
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

  auto work = TempDir(dir);
  if (!work) return work.error();
  std::vector<File> records;
  for (const Source& s : sources) {
    auto rec = encryptFile(ctx, s, work->Path() / s.Name, *dataKey, *hFull);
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
  return writeTar(ctx, target, *metadata, records, work->Path(), mtime);
}

}  // namespace zarnu::archive
