// The chunked encryption of an entry: the compressed stream cut into 64 KiB chunks, each sealed
// with AES-256-GCM under the file key, a nonce of its index and last-chunk flag, and the header
// hash as associated data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/crypto.h"
#include "internal/archive/stream.h"
#include "internal/base/result.h"

namespace zarnu::archive::detail {

inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kSealedChunkSize = kChunkSize + kTagSize;

// Bytes 0-2 zero, 3-10 the index big-endian, 11 one for the last chunk.
Nonce chunkNonce(uint64_t index, bool last);

// The cipher of an entry: AES-256-GCM under HKDF-SHA256(data key, no salt,
// "zarnu-export/v1/file/" + entry name).
Result<GCM> fileAEAD(std::string_view dataKey, std::string_view entryName);

// The cipher that wraps the data key for one recipient: AES-256-GCM under HKDF-SHA256(the ECDH
// secret, ephemeral point + recipient point, "zarnu-export/v1/wrap").
Result<GCM> wrapAEAD(const std::array<uint8_t, 32>& shared, std::string_view ephemeral,
                     std::string_view recipient);

// Cuts what is written into chunks and writes them sealed to out. A full chunk is sealed as
// not the last only once more bytes follow, so Close() seals the rest (0 to 65,536 bytes) as
// the last chunk.
class sealer : public Writer {
 public:
  sealer(GCM& gcm, std::string aad, Writer& out);
  Result<void> Write(const uint8_t* p, size_t n) override;
  Result<void> Close();

 private:
  Result<void> seal(bool last);

  GCM& gcm_;
  std::string aad_;
  Writer& out_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> sealed_;
  uint64_t index_ = 0;
};

// Reads the plaintext of sealed chunks from in. Fails with "%s is truncated: it ends before its
// last chunk" or "%s: chunk %d failed authentication; …" (name).
class opener : public Reader {
 public:
  opener(GCM& gcm, std::string aad, Reader& in, std::string name);
  Result<size_t> Read(uint8_t* buf, size_t n) override;

 private:
  Result<void> next();

  GCM& gcm_;
  std::string aad_;
  Reader& in_;
  std::string name_;
  std::vector<uint8_t> stored_;  // one sealed chunk and the byte after it
  size_t have_ = 0;
  bool ended_ = false;  // in has reached its end
  std::vector<uint8_t> plain_;
  size_t plainPos_ = 0, plainLen_ = 0;
  uint64_t index_ = 0;
  bool last_ = false;
};

}  // namespace zarnu::archive::detail
