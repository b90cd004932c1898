#pragma once
// Writes a payload in the fixed-width little-endian encoding: integers and floats by width, lists and maps as a u64
// count then the elements, byte strings and texts as a u64 length then the bytes, enumerations as a u32 variant
// index then the variant's fields. Bytes are staged and handed to the sink in pieces, so a payload is never held
// whole (the sink is normally the message's streaming compressor).

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "game/network/codec/entity.h"

namespace network::codec {

static_assert(std::endian::native == std::endian::little, "the wire encoding assumes a little-endian host");

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

// Collects the plain payload bytes (tests, sizes, tools).
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::span<const std::uint8_t> bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  std::vector<std::uint8_t>& out_;
};

class PayloadEncoder {
 public:
  static constexpr std::size_t kStagingSize = 32768;

  explicit PayloadEncoder(ByteSink& sink) : sink_(sink) {}
  PayloadEncoder(const PayloadEncoder&) = delete;
  PayloadEncoder& operator=(const PayloadEncoder&) = delete;

  void u8(std::uint8_t v) { put(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void i32(std::int32_t v) { put(v); }
  void f32(float v) { put(std::bit_cast<std::uint32_t>(v)); }
  void count(std::size_t n) { u64(n); }
  void variant(std::uint32_t index) { u32(index); }
  void entity(Entity e) { u64(e.to_bits()); }
  void byte_string(std::span<const std::uint8_t> bytes) {
    count(bytes.size());
    raw(bytes);
  }
  void text(std::string_view text) {
    byte_string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void raw(std::span<const std::uint8_t> bytes);

  // Hands every staged byte to the sink; call once after the last field.
  void flush();

 private:
  template <class T>
  void put(T v) {
    if (used_ + sizeof(T) > kStagingSize) flush();
    std::memcpy(staging_ + used_, &v, sizeof(T));
    used_ += sizeof(T);
  }

  ByteSink& sink_;
  std::size_t used_ = 0;
  std::uint8_t staging_[kStagingSize];
};

}  // namespace network::codec
