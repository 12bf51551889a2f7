// Byte streams that the archive layers are stacked from: tar entry, digest tee, chunk opener,
// gzip, file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "internal/base/result.h"

namespace zarnu::archive::detail {

// "unexpected EOF": the data ended inside a tar entry or a tar header (a file cut short).
extern const Error ErrUnexpectedEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end of the data.
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // All n bytes, or an error.
  virtual Result<void> Write(const uint8_t* p, size_t n) = 0;
};

// Writes to an open descriptor; errors name path.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Result<void> Write(const uint8_t* p, size_t n) override;

 private:
  int fd_;
  std::filesystem::path path_;
};

// Reads from an open descriptor; errors name path.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace zarnu::archive::detail
