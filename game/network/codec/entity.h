#pragma once
// An entity as it crosses the network: one u64 with the generation (never 0) in the high half and the slot index
// in the low half.

#include <cstdint>

namespace network::codec {

struct Entity {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;

  std::uint64_t to_bits() const { return (std::uint64_t{generation} << 32) | index; }
  static Entity from_bits(std::uint64_t bits) {
    return Entity{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }
  bool operator==(const Entity&) const = default;
};

}  // namespace network::codec
