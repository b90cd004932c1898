#pragma once
// The CPU side of the radiance hash map's layout: the slot count, the buffer's size, the 32-byte header the CPU
// writes every frame, the key hash (as the shaders compute it) and the dispatch sizes of the work-list programs.
// The buffer: the header (32 bytes), the two work-list lengths (8 bytes), then two halves of 7c words each (work
// list, keys, values); the half flag names the current half (1: B, 0: A) and alternates every frame.

#include <array>
#include <cstdint>

namespace graphics::pass::ray_marched {

inline constexpr std::uint32_t ACCUMULATOR_DIVISOR = 2048;
inline constexpr std::uint32_t RADIANCE_WORKGROUP_LENGTH = 64;
inline constexpr std::uint32_t NONE_HASHMAP_INDEX = 0xffffffffu;
// The most slots a lookup of last frame's radiance probes (MAX_RADIANCE_PROBES in radiance_hashmap.glsl): a cell
// found no closer to its hash starts the frame at zero, so a nearly full map's maintenance stays linear.
inline constexpr std::uint32_t kMaxRadianceProbes = 256;
// The initialize program's constants: samples carried over at most, and the decay of carried-over radiance.
inline constexpr float kMaxRadiance = 65536.0f;
inline constexpr float kRadianceAttenuation = 0.93f;

// Words from the start of the data, in the order the shaders declare them.
struct RadianceHashmapLayout {
  std::uint32_t key_offset;
  std::uint32_t value_offset;
  std::uint32_t previous_key_offset;
  std::uint32_t previous_value_offset;
  std::uint32_t previous_worklist_offset;
  std::uint32_t slot_count_mask;
  std::uint32_t worklist_count_index;
  std::uint32_t worklist_offset;
  bool operator==(const RadianceHashmapLayout&) const = default;
};
static_assert(sizeof(RadianceHashmapLayout) == 32);

inline constexpr std::uint64_t kRadianceHeaderBytes = 32;
inline constexpr std::uint64_t kRadianceDataOffset = 40;  // bytes: header, then the two work-list lengths

// The base-2 logarithm of the slot count c, the smallest power of two not below width x height (c = 1 for one
// pixel). Past 2^31 pixels there is no 32-bit power of two: stops with "argument of integer logarithm must be
// positive" (the camera's render size never gets there).
std::uint32_t radiance_log2_capacity(std::uint32_t width, std::uint32_t height);
// 40 + 56 c bytes.
std::uint64_t radiance_hashmap_size(std::uint32_t log2_capacity);
RadianceHashmapLayout radiance_hashmap_layout(std::uint8_t half_flag, std::uint32_t log2_capacity);
// The byte offset of the length of the work list that becomes current under `half_flag` (written as zero).
inline std::uint64_t current_worklist_length_offset(std::uint8_t half_flag) { return 32 + 4 * half_flag; }

std::uint32_t hash_key(std::array<std::uint32_t, 2> key);
// 64-invocation workgroups that cover `entries` work-list entries.
inline std::uint32_t required_dispatch_count(std::uint32_t entries) {
  return (entries + RADIANCE_WORKGROUP_LENGTH - 1) / RADIANCE_WORKGROUP_LENGTH;
}

// Whether the composite pass may draw straight into the swapchain texture: the render size is the window's and
// no antialiasing pass follows.
bool straight_to_swapchain(std::uint32_t render_width, std::uint32_t render_height, std::uint32_t window_width,
                           std::uint32_t window_height, bool antialiasing);

}  // namespace graphics::pass::ray_marched
