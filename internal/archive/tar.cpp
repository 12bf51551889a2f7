#include "internal/archive/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/fd.h"

// The pax writer takes in libarchive's table of every writer it has, and of those the xar writer
// alone needs libxml2, which needs ICU and its data table of about 30 MB. An export is a tar file
// and nothing here asks for xar, so the stand-in refuses as libarchive refuses a format it lacks;
// defined here, beside the only use of the pax writer, it is in every link that takes the table.
// -1 is libarchive's ARCHIVE_ERRNO_MISC, which its public header leaves out.
extern "C" int archive_write_set_format_xar(struct archive* a) {
  archive_set_error(a, -1, "xar is not in this build");
  return ARCHIVE_FATAL;
}

namespace zarnu::archive::detail {

namespace {

constexpr size_t kReadBuffer = 1 << 20;
// What libarchive gathers before it hands bytes to the output: its default of 10 KiB would
// mean a hundred thousand writes per GB. The last block is not padded (1 byte), so the bytes
// written do not depend on it.
constexpr int kWriteBlock = 1 << 20;

Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Errorf("{}: {}", what, msg ? msg : "tar error");
}

}  // namespace

struct TarWriter::Impl {
  struct archive* a = nullptr;
  Writer& out;
  std::filesystem::path path;
  std::optional<Error> writeErr;  // the error of the last failed write, kept for the message
  Impl(Writer& w, std::filesystem::path p) : out(w), path(std::move(p)) {}
  ~Impl() {
    if (a) archive_write_free(a);
  }
  Error fail(std::string_view what) {
    if (writeErr) return *writeErr;
    return archiveError(a, what);
  }
};

namespace {

la_ssize_t writeCallback(struct archive*, void* client, const void* buf, size_t n) {
  auto* impl = static_cast<TarWriter::Impl*>(client);
  if (auto r = impl->out.Write(static_cast<const uint8_t*>(buf), n); !r) {
    impl->writeErr = r.error();
    return -1;
  }
  return la_ssize_t(n);
}

}  // namespace

TarWriter::TarWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarWriter::~TarWriter() = default;

Result<std::unique_ptr<TarWriter>> TarWriter::Open(Writer& out, std::filesystem::path path) {
  auto impl = std::make_unique<Impl>(out, std::move(path));
  impl->a = archive_write_new();
  if (!impl->a) return Error("tar: out of memory");
  // pax_restricted writes plain ustar headers unless an entry needs more.
  if (archive_write_set_format_pax_restricted(impl->a) != ARCHIVE_OK ||
      archive_write_add_filter_none(impl->a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(impl->a, kWriteBlock) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(impl->a, 1) != ARCHIVE_OK ||
      archive_write_open2(impl->a, impl.get(), nullptr, writeCallback, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return impl->fail("writing " + impl->path.string());
  }
  return std::unique_ptr<TarWriter>(new TarWriter(std::move(impl)));
}

Result<void> TarWriter::Add(const std::string& name, int64_t size, int64_t mtime) {
  struct archive_entry* e = archive_entry_new();
  if (!e) return Error("tar: out of memory");
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_size(e, size);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
  archive_entry_set_mtime(e, mtime, 0);
  int rc = archive_write_header(impl_->a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return impl_->fail("writing the tar header of " + name);
  return Ok();
}

Result<void> TarWriter::Write(const uint8_t* p, size_t n) {
  while (n > 0) {
    la_ssize_t w = archive_write_data(impl_->a, p, n);
    if (w <= 0) return impl_->fail("writing " + impl_->path.string());
    p += w;
    n -= size_t(w);
  }
  return Ok();
}

Result<void> TarWriter::Close() {
  if (archive_write_close(impl_->a) != ARCHIVE_OK) {
    return impl_->fail("writing " + impl_->path.string());
  }
  return Ok();
}

struct TarReader::Impl {
  struct archive* a = nullptr;
  base::Fd fd;
  std::filesystem::path path;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kReadBuffer);
  bool eof = false;              // the file's end was reached
  std::optional<Error> readErr;  // the file could not be read
  std::optional<Error> sticky;   // the failure every later call repeats
  bool opened = false;
  const uint8_t* block = nullptr;  // what is left of the current data block
  size_t blockLeft = 0;
  ~Impl() {
    if (a) archive_read_free(a);
  }
  Error fail(Error e) {
    if (readErr) e = *readErr;
    sticky = e;
    return e;
  }
  Error failHeader() { return fail(archiveError(a, "reading a tar header")); }
  // Reading an entry's data fails only on a read error or at the end of the file.
  Error failData() { return fail(eof ? ErrUnexpectedEOF : archiveError(a, "reading a tar entry")); }
};

namespace {

la_ssize_t readCallback(struct archive*, void* client, const void** out) {
  auto* impl = static_cast<TarReader::Impl*>(client);
  for (;;) {
    ssize_t n = ::read(impl->fd.get(), impl->buf.data(), impl->buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      impl->readErr = base::ErrnoError("read", impl->path, errno);
      return -1;
    }
    if (n == 0) impl->eof = true;
    *out = impl->buf.data();
    return n;
  }
}

// Skips by seeking, but never past the end of the file, so that a file cut short is still
// found out by reading what is left.
la_int64_t skipCallback(struct archive*, void* client, la_int64_t request) {
  auto* impl = static_cast<TarReader::Impl*>(client);
  struct stat st;
  off_t pos = ::lseek(impl->fd.get(), 0, SEEK_CUR);
  if (pos < 0 || ::fstat(impl->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  la_int64_t room = st.st_size - pos;
  la_int64_t n = std::min(request, room);
  if (n <= 0) return 0;
  if (::lseek(impl->fd.get(), off_t(n), SEEK_CUR) < 0) return 0;
  return n;
}

}  // namespace

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarReader::~TarReader() = default;

Result<std::unique_ptr<TarReader>> TarReader::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (impl->fd.get() < 0) return base::ErrnoError("open", path, errno);
  impl->a = archive_read_new();
  if (!impl->a) return Error("tar: out of memory");
  // Only tar, and no decompression filters: an export is a plain tar file.
  if (archive_read_support_format_tar(impl->a) != ARCHIVE_OK ||
      archive_read_set_read_callback(impl->a, readCallback) != ARCHIVE_OK ||
      archive_read_set_skip_callback(impl->a, skipCallback) != ARCHIVE_OK ||
      archive_read_set_callback_data(impl->a, impl.get()) != ARCHIVE_OK) {
    return archiveError(impl->a, "reading " + path.string());
  }
  return std::unique_ptr<TarReader>(new TarReader(std::move(impl)));
}

Result<std::optional<TarEntry>> TarReader::Next() {
  if (impl_->sticky) return *impl_->sticky;
  if (!impl_->opened) {
    // Opening reads the first header to tell the format.
    impl_->opened = true;
    if (archive_read_open1(impl_->a) != ARCHIVE_OK) return impl_->failHeader();
  }
  struct archive_entry* e = nullptr;
  impl_->block = nullptr;
  impl_->blockLeft = 0;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarEntry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return impl_->failHeader();
  TarEntry entry;
  const char* name = archive_entry_pathname(e);
  if (!name) name = archive_entry_pathname_utf8(e);
  entry.Name = name ? name : "";
  entry.Size = archive_entry_size(e);
  return std::optional<TarEntry>(std::move(entry));
}

Result<size_t> TarReader::Read(uint8_t* buf, size_t n) {
  if (impl_->sticky) return *impl_->sticky;
  // Block by block, so that the bytes before a cut are handed out before the cut is reported.
  while (impl_->blockLeft == 0) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(impl_->a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return size_t(0);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return impl_->failData();
    impl_->block = static_cast<const uint8_t*>(block);
    impl_->blockLeft = size;
  }
  size_t take = std::min(n, impl_->blockLeft);
  std::memcpy(buf, impl_->block, take);
  impl_->block += take;
  impl_->blockLeft -= take;
  return take;
}

}  // namespace zarnu::archive::detail
