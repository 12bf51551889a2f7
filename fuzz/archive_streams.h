// The archive's streams over memory, for the targets of the archive's layers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/archive/stream.h"

namespace zarnu::fuzz {

// Hands out bytes in pieces of at most step.
class MemoryReader : public archive::detail::Reader {
 public:
  MemoryReader(std::string_view data, size_t step) : data_(data), step_(step ? step : 1) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Keeps what is written in out.
class MemoryWriter : public archive::detail::Writer {
 public:
  Result<void> Write(const uint8_t* p, size_t n) override {
    out.append(reinterpret_cast<const char*>(p), n);
    return Ok();
  }
  std::string out;
};

}  // namespace zarnu::fuzz
