/*
 * Turns a byte stream into separately authenticated chunks and back, and derives the keys used for
 * that. The sealer gathers plaintext until a chunk is full and more bytes arrive, or until Close,
 * while the opener fetches one sealed chunk at a time and hands its plaintext out in pieces. Both
 * sides count chunks from zero and feed the count and a last-chunk flag into the nonce, so order
 * and end are authenticated without being stored. Nonces restart with each sealer, so a key must
 * serve a single stream, and Close must come once, after the last Write.
 */
#include "internal/archive/chunks.h"

#include <cstring>

namespace zarnu::archive::detail {

Nonce chunkNonce(uint64_t index, bool last) {
  Nonce n{};
  // Index 258 puts 1 in byte 9 and 2 in byte 10, leaving bytes 3 to 8 zero.
  for (int i = 0; i < 8; ++i) n[3 + i] = uint8_t(index >> (56 - 8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

Result<GCM> fileAEAD(std::string_view dataKey, std::string_view entryName) {
  auto key = HKDF32(dataKey, "", std::string("zarnu-export/v1/file/").append(entryName));
  if (!key) return key.error();
  return GCM::New(*key);
}

Result<GCM> wrapAEAD(const std::array<uint8_t, 32>& shared, std::string_view ephemeral,
                     std::string_view recipient) {
  std::string salt = std::string(ephemeral).append(recipient);
  auto kek = HKDF32(std::string_view(reinterpret_cast<const char*>(shared.data()), shared.size()),
                    salt, "zarnu-export/v1/wrap");
  if (!kek) return kek.error();
  return GCM::New(*kek);
}

sealer::sealer(GCM& gcm, std::string aad, Writer& out)
    : gcm_(gcm), aad_(std::move(aad)), out_(out), sealed_(kSealedChunkSize) {
  buf_.reserve(kChunkSize);
}

Result<void> sealer::Write(const uint8_t* p, size_t n) {
  while (n > 0) {
    // A single write of 65,537 bytes fills the buffer, seals it on the second pass and leaves one
    // byte for Close.
    if (buf_.size() == kChunkSize) {
      if (auto r = seal(false); !r) return r;
    }
    size_t take = std::min(n, kChunkSize - buf_.size());
    buf_.insert(buf_.end(), p, p + take);
    p += take;
    n -= take;
  }
  return Ok();
}

Result<void> sealer::Close() { return seal(true); }

Result<void> sealer::seal(bool last) {
  if (auto r = gcm_.Seal(chunkNonce(index_, last), aad_, buf_.data(), buf_.size(), sealed_.data());
      !r) {
    return r;
  }
  // The index moves on before the output is written, so a failed write can't lead to a second seal
  // under the same nonce.
  ++index_;
  size_t n = buf_.size() + kTagSize;
  buf_.clear();
  return out_.Write(sealed_.data(), n);
}

opener::opener(GCM& gcm, std::string aad, Reader& in, std::string name)
    : gcm_(gcm),
      aad_(std::move(aad)),
      in_(in),
      name_(std::move(name)),
      stored_(kSealedChunkSize + 1),
      plain_(kChunkSize) {}

Result<size_t> opener::Read(uint8_t* buf, size_t n) {
  // The last chunk may hold no plaintext; the loop then comes round once more and reports the end
  // through last_.
  while (plainPos_ == plainLen_) {
    if (last_) return size_t(0);
    if (auto r = next(); !r) return r.error();
  }
  size_t take = std::min(n, plainLen_ - plainPos_);
  std::memcpy(buf, plain_.data() + plainPos_, take);
  plainPos_ += take;
  return take;
}

Result<void> opener::next() {
  // Fill one sealed chunk and one byte more: that byte tells whether this chunk is the last.
  bool lookAheadFailed = false;
  while (have_ < stored_.size() && !ended_) {
    auto r = in_.Read(stored_.data() + have_, stored_.size() - have_);
    if (!r) {
      // A file cut short ends the data like its end does; the chunks tell whether it is whole.
      if (r.error().Is(ErrUnexpectedEOF)) {
        ended_ = true;
        break;
      }
      // An error on the byte after a full chunk counts as more data; reading on reports it.
      if (have_ == kSealedChunkSize) {
        lookAheadFailed = true;
        break;
      }
      return Errorf("{}: {}", name_, r.error());
    }
    if (*r == 0) {
      ended_ = true;
      break;
    }
    have_ += *r;
  }
  size_t take;
  bool last;
  // With 65,553 bytes held another chunk follows; with exactly 65,552 at the end of the input this
  // chunk must be the last.
  if (have_ > kSealedChunkSize || lookAheadFailed) {
    take = kSealedChunkSize;
    last = false;
  } else {
    take = have_;
    last = true;
  }
  if (take == 0) return Errorf("{} is truncated: it ends before its last chunk", name_);

  if (!gcm_.Open(chunkNonce(index_, last), aad_, stored_.data(), take, plain_.data())) {
    if (last && gcm_.Open(chunkNonce(index_, false), aad_, stored_.data(), take, plain_.data())) {
      // A whole chunk that was not sealed as the last: the data stops at a chunk boundary.
      plainLen_ = plainPos_ = 0;
      return Errorf("{} is truncated: it ends before its last chunk", name_);
    }
    return Errorf(
        "{}: chunk {} failed authentication; the file or its header was changed, or the chunks "
        "were reordered",
        name_, index_);
  }
  // The look-ahead byte is the first byte of the next chunk, so it moves to the front. After a
  // failed look-ahead nothing is left to move.
  std::memmove(stored_.data(), stored_.data() + take, have_ - take);
  have_ -= take;
  plainPos_ = 0;
  plainLen_ = take - kTagSize;
  ++index_;
  last_ = last;
  return Ok();
}

}  // namespace zarnu::archive::detail
