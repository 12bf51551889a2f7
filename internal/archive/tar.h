// POSIX tar on libarchive: ustar headers, with a pax header only where ustar cannot hold a name
// or a size.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/archive/stream.h"

namespace zarnu::archive::detail {

// Writes a tar file to out, which must outlive it; errors name path. Entries are regular files,
// mode 0600, owner and group 0 without names.
class TarWriter : public Writer {
 public:
  static Result<std::unique_ptr<TarWriter>> Open(Writer& out, std::filesystem::path path);
  ~TarWriter();
  // Starts an entry of size bytes; its data follows through Write.
  Result<void> Add(const std::string& name, int64_t size, int64_t mtime);
  Result<void> Write(const uint8_t* p, size_t n) override;
  // Ends the last entry and writes the end-of-archive blocks.
  Result<void> Close();

  struct Impl;

 private:
  explicit TarWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct TarEntry {
  std::string Name;
  int64_t Size = 0;
};

// Reads a tar file. Next() moves to the next entry (skipping what is left of the current one);
// Read() gives the current entry's data. A file cut short fails with ErrUnexpectedEOF; after a
// failure every call gives the same error.
class TarReader : public Reader {
 public:
  static Result<std::unique_ptr<TarReader>> Open(const std::filesystem::path& path);
  ~TarReader();
  // The next entry, or none at the end of the archive.
  Result<std::optional<TarEntry>> Next();
  Result<size_t> Read(uint8_t* buf, size_t n) override;

  struct Impl;

 private:
  explicit TarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::archive::detail
