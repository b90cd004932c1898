/*
 * Derives the radiance map's capacity, byte size and word offsets from a render size. The
 * logarithm from radiance_log2_capacity feeds both radiance_hashmap_size and
 * radiance_hashmap_layout, so buffer and header agree only when built from the same value. The
 * functions keep no state.
 */
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/layout.h"

#include <bit>

#include "base/fatal.h"

namespace graphics::pass::ray_marched {

std::uint32_t radiance_log2_capacity(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > (std::uint64_t{1} << 31)) base::fatal("argument of integer logarithm must be positive");
  // An empty size counts as one pixel; 1920 x 1080 rounds up to 2^21, whose bit width 22 less one
  // gives 21.
  return static_cast<std::uint32_t>(std::bit_width(std::bit_ceil(std::max<std::uint64_t>(pixels, 1))) - 1);
}

std::uint64_t radiance_hashmap_size(std::uint32_t log2_capacity) {
  return kRadianceDataOffset + 56 * (std::uint64_t{1} << log2_capacity);
}

RadianceHashmapLayout radiance_hashmap_layout(std::uint8_t half_flag, std::uint32_t log2_capacity) {
  const std::uint32_t c = std::uint32_t{1} << log2_capacity;
  // Half A takes c list words, 2c key words and 4c value words, so half B's list starts at 7c and
  // its keys at 8c.
  if (half_flag == 1) return {8 * c, 10 * c, c, 3 * c, 0, c - 1, 1, 7 * c};
  return {c, 3 * c, 8 * c, 10 * c, 7 * c, c - 1, 0, 0};
}

std::uint32_t hash_key(std::array<std::uint32_t, 2> key) {
  constexpr std::uint32_t m = 0x5bd1e995u;
  std::uint32_t a = key[0] * m;
  std::uint32_t b = key[1] * m;
  a ^= a >> 24;
  b ^= b >> 24;
  a *= m;
  b *= m;
  std::uint32_t h = 1190494759u;
  h *= m;
  h ^= a;
  h *= m;
  h ^= b;
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

bool straight_to_swapchain(std::uint32_t render_width, std::uint32_t render_height, std::uint32_t window_width,
                           std::uint32_t window_height, bool antialiasing) {
  return render_width == window_width && render_height == window_height && !antialiasing;
}

}  // namespace graphics::pass::ray_marched
