// Export archives: one tar file with a deployment's databases and environment, each file
// gzip-compressed and sealed in 64 KiB AES-256-GCM chunks under a per-archive data key that is
// wrapped for every recipient (ECDH P-256, HKDF-SHA256, AES-256-GCM).
//
// Layout: "metadata.json" first ({format, header, files}), then one entry per stored file. The
// canonical SHA-256 of the header without its recipients is the associated data of every
// wrapped key, that of the whole header the associated data of every chunk: a changed header
// breaks the wrapped keys, a changed recipient list breaks every chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/result.h"
#include "internal/keys/keys.h"

namespace zarnu::archive {

inline constexpr std::string_view kFormat = "zarnu-export/v1";
inline constexpr std::string_view kMetadataName = "metadata.json";
inline constexpr std::string_view kEncryptedSuffix = ".gz.enc";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kTempPrefix = ".zarnu-export-tmp-";
// The largest metadata.json a reader takes.
inline constexpr int64_t kMaxMetadataSize = 1024 * 1024;

// The key derivation that one archive may ask of its reader: at most kMaxPassphraseRecipients
// recipients with key-derivation parameters, whose passes times memory add up to at most
// kMaxKDFWork (in KiB: twice the ceiling of one derivation, 32 passes over 1 GiB). Write keeps
// to it; Extract with a passphrase refuses a header beyond it before it derives anything.
inline constexpr size_t kMaxPassphraseRecipients = 8;
inline constexpr uint64_t kMaxKDFWork = 2 * uint64_t{keys::kMaxKDFTime} * keys::kMaxKDFMemory;

// A plain file to put into an archive under an entry name. Names are plain file names: not
// empty, "." or "..", without "/", "\" or NUL, also once ".gz.enc" is taken off.
struct Source {
  std::string Name;
  std::filesystem::path Path;
};

// One stored entry as metadata.json lists it.
struct File {
  std::string Name;
  int64_t Size = 0;    // stored (encrypted) bytes
  std::string SHA256;  // of the stored bytes, 64 lower-case hexadecimal digits
};

// One recipient in the header.
struct Recipient {
  std::string Fingerprint;
  std::string Ephemeral;         // 65-byte uncompressed point
  std::string WrappedKey;        // 48 bytes: the sealed data key and its tag
  std::optional<keys::KDF> KDF;  // for a passphrase key
};

// What the archive says about itself. Authenticated only once a recipient's key has unwrapped
// the data key (the recipient list once an entry decrypts).
struct Header {
  std::string CreatedAt;  // UTC, RFC 3339 in whole seconds
  std::string AppVersion;
  std::string Migration;
  std::string Source;  // "sqld" or "turso"
  std::optional<std::string> MaintenanceSince;
  std::vector<std::string> Files;  // the entry names after metadata.json, in archive order
  std::vector<Recipient> Recipients;
};

// The content of metadata.json.
struct Metadata {
  std::string Format;
  std::string RawHeader;  // the header's bytes as they stand in metadata.json
  std::vector<archive::File> Files;
  archive::Header Header;  // parsed from RawHeader

  // The first stored entry of that name.
  std::optional<archive::File> File(std::string_view name) const;
  // The recipients' fingerprints in header order.
  std::vector<std::string> Fingerprints() const;
};

// name without a trailing ".gz.enc": "app.sqlite.gz.enc" gives "app.sqlite".
std::string PlainName(std::string_view name);

// "zarnu-export-" + t in UTC as 20260315T142501Z + ".tar".
std::string FileName(TimePoint t);

// Removes what killed runs left in dir: every entry named ".zarnu-export-tmp-*" (a temporary or
// work folder) with its content, and every "zarnu-export-*.tar.partial" (an unfinished archive,
// of any time), except what a running writer holds locked (see TempFolder). A missing dir is no
// error; the first failure ends the sweep.
Result<void> CleanStale(const std::filesystem::path& dir);

// The bytes that an unprivileged user may still write on the file system holding dir (the
// blocks kept for root are left out, for root too).
Result<uint64_t> FreeBytes(const std::filesystem::path& dir);

// A temporary folder of an export, a load or a restore, which holds plain copies of secrets.
// While it lives it is locked (flock), so that the sweep of another run into the same folder
// leaves it alone; when it goes it is removed with everything in it, on every way out. A folder
// that cannot be removed is named on the process log with the command that removes it.
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  // Empty for a TempFolder that holds none (made empty, moved from or removed).
  const std::filesystem::path& Path() const { return path_; }
  // Removes the folder now, as the destructor does, and returns the error of the removal.
  Result<void> Remove();

 private:
  friend Result<TempFolder> TempDir(const std::filesystem::path& dir);
  TempFolder(std::filesystem::path path, base::Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  base::Fd fd_;
};

// Creates dir/.zarnu-export-tmp-<random number> with mode 0700, locked.
Result<TempFolder> TempDir(const std::filesystem::path& dir);

struct Written {
  std::filesystem::path Path;
  int64_t Size = 0;
  std::string SHA256;  // of the archive as written, 64 lower-case hexadecimal digits
};

// Writes dir/FileName(createdAt): the header values, one wrapped data key per recipient in
// order, and one encrypted entry per source in order, through a work folder (a TempFolder) and
// the target with ".partial" appended, which is locked as the work folder is. Never replaces a
// file: a target that exists fails with "%s already exists". Fails with "an export needs at
// least one recipient", "an export takes at most 8 passphrase recipients and 32 passes over 1
// GiB of key derivation in all", "the entry name %q is not a plain file name", "encrypting %s:
// %w", the context's error once it is done, and the system's errors; on failure nothing of this
// call is left in dir. Runs on the caller's thread, which reads, seals, hashes and writes; only
// the compression is spread over worker threads, one per core the process may use
// (ZARNU_DEFLATE_THREADS=N sets the number; 1 compresses on the caller's thread), all ended when
// Write returns.
Result<Written> Write(const Context& ctx, const std::filesystem::path& dir, TimePoint createdAt,
                      std::string_view appVersion, std::string_view migration,
                      std::string_view source, std::optional<TimePoint> maintenanceSince,
                      const std::vector<keys::Public>& recipients,
                      const std::vector<Source>& sources);

// The metadata of the archive at path, read without a key (the header unauthenticated).
Result<Metadata> ReadMetadata(const std::filesystem::path& path);

// The metadata and the damage found by comparing every stored entry with metadata.json (no
// key needed, nothing decrypted): problems are texts in the order found, none when sound.
struct Inspection {
  archive::Metadata Metadata;
  std::vector<std::string> Problems;
};
Result<Inspection> Inspect(const std::filesystem::path& path);

// Unlocks the archive with key, or with passphrase when there is no key, and decrypts the
// entries named (all of the header's files when none are named) into dir, which must exist,
// each as dir/PlainName(name). Returns entry name → written path. Never replaces a file: an
// existing output fails with "%s already exists" before any key work. With a passphrase, a
// header that asks for more key derivation than Write allows fails with "the passphrase
// recipients of this export ask for more key derivation than this CLI does (at most 8
// recipients and 32 passes over 1 GiB in all)" before any derivation. A failure once the
// archive is being unlocked deletes every file this call had written.
Result<std::map<std::string, std::filesystem::path>> Extract(
    const std::filesystem::path& path, const std::optional<keys::PrivateKey>& key,
    const keys::Passphrase& passphrase, const std::filesystem::path& dir,
    const std::vector<std::string>& names = {});

}  // namespace zarnu::archive
