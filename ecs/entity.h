#pragma once
// Entity handles: a 32-bit index into the store and the 32-bit generation of that index's current occupant. A
// handle whose generation is no longer the index's is stale and finds nothing.

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

#include "fmt/format.h"

namespace ecs {

struct Entity {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;

  // The network form: generation in the high 32 bits, index in the low 32 bits.
  constexpr std::uint64_t to_bits() const { return std::uint64_t{generation} << 32 | index; }
  static constexpr Entity from_bits(std::uint64_t bits) {
    return Entity{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }

  friend constexpr auto operator<=>(const Entity&, const Entity&) = default;
  template <class H>
  friend H AbslHashValue(H state, const Entity& entity) {
    return H::combine(std::move(state), entity.to_bits());
  }
};

// "3v1": the index, the letter v, the generation.
inline std::string to_string(Entity entity) { return fmt::format("{}v{}", entity.index, entity.generation); }
inline std::ostream& operator<<(std::ostream& out, Entity entity) {
  return out << entity.index << 'v' << entity.generation;
}

}  // namespace ecs

template <>
struct fmt::formatter<ecs::Entity> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(ecs::Entity entity, FormatContext& context) const {
    return fmt::format_to(context.out(), "{}v{}", entity.index, entity.generation);
  }
};
