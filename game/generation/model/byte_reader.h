#pragma once
// The one bounded reader every model format reads through: little-endian fields at a cursor, and any read that would
// pass the end of the bytes (sizes that overflow included) is the error "Input index out-of-range." with nothing read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/result.h"
#include "game/generation/model/model_error.h"

namespace generation::map {

template <class T>
using ModelResult = base::Result<T, ModelError>;

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes, std::size_t position = 0)
      : bytes_(bytes), position_(position) {}

  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t remaining() const { return position_ <= bytes_.size() ? bytes_.size() - position_ : 0; }
  bool has(std::uint64_t n) const { return position_ <= bytes_.size() && n <= bytes_.size() - position_; }

  // Moves the cursor; a position past the end is only refused by the next read.
  void seek(std::size_t position) { position_ = position; }

  ModelResult<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
    if (!has(n)) return base::Err(input_out_of_range());
    const std::span<const std::uint8_t> out = bytes_.subspan(position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    return out;
  }
  ModelResult<void> skip(std::uint64_t n) {
    if (!has(n)) return base::Err(input_out_of_range());
    position_ += static_cast<std::size_t>(n);
    return {};
  }
  ModelResult<std::uint8_t> u8() {
    if (!has(1)) return base::Err(input_out_of_range());
    return bytes_[position_++];
  }
  ModelResult<std::uint32_t> u32() {
    if (!has(4)) return base::Err(input_out_of_range());
    const std::uint32_t v = load_u32(bytes_.data() + position_);
    position_ += 4;
    return v;
  }
  ModelResult<std::int32_t> i32() {
    const std::uint32_t v = BR_TRY(u32());
    return static_cast<std::int32_t>(v);
  }

  static std::uint32_t load_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace generation::map
