// gzip (RFC 1952) on zlib: one member at the default level with a bare header when writing;
// every member up to the end of the data when reading.
#pragma once

#include <memory>

#include "internal/archive/stream.h"

namespace zarnu::archive::detail {

// The threads a GzipWriter of an archive compresses on: the number in ZARNU_DEFLATE_THREADS
// when it holds one from 1 to 32, otherwise the cores this process may run on (at most 32).
unsigned deflateThreads();

// Compresses what is written into one gzip member and writes it to out. Write, Close and every
// call of out.Write run on the caller's thread, and out receives the member's bytes in order.
//
// With one thread the member is one zlib stream compressed on the caller's thread. With more,
// the input is cut into blocks of 128 KiB that worker threads (owned by the writer) deflate
// at once, each primed with the 32 KiB before it as its dictionary and ended on a byte
// boundary, the last one finishing the stream; the blocks' outputs are written in order and
// their checksums combined, so every gzip reader sees one ordinary member. At most four blocks
// per thread are held. The first error (of zlib or of out) is returned by the call that meets
// it and by every call after it; the threads have ended by then, and end at the latest when the
// writer is destroyed.
class GzipWriter : public Writer {
 public:
  explicit GzipWriter(Writer& out, unsigned threads = 1);
  ~GzipWriter();
  Result<void> Write(const uint8_t* p, size_t n) override;
  // Writes the last compressed bytes and the trailer.
  Result<void> Close();

  struct Impl;

 private:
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
