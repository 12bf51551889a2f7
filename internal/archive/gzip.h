// gzip (RFC 1952) on zlib: one member at the default level with a bare header when writing;
// every member up to the end of the data when reading.
#pragma once

#include <memory>

#include "internal/archive/stream.h"

namespace zarnu::archive::detail {

class GzipWriter : public Writer {
 public:
  explicit GzipWriter(Writer& out);
  ~GzipWriter();
  Result<void> Write(const uint8_t* p, size_t n) override;
  // Writes the last compressed bytes and the trailer.
  Result<void> Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class GunzipReader : public Reader {
 public:
  explicit GunzipReader(Reader& in);
  ~GunzipReader();
  // The checksum and length of each member are checked at its end; data that ends inside a
  // member fails with "unexpected EOF".
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Result<void> Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnu::archive::detail
