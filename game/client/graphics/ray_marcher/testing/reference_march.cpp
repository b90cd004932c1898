/*
 * Marches a ray on the CPU through the grid and the 64-way brick trees it points to, giving
 * results that shader marches can be compared with. run() looks up the grid cell of the current
 * voxel, and march_intersection_buffer walks that cell's tree until it hits or leaves; distance
 * and voxel carry over to the next lookup. Coordinates are unsigned and wrap, so negative
 * positions work through two's complement. With a through mask set, the march instead passes
 * through matching tags and stops at the first different one.
 */
#include "game/client/graphics/ray_marcher/testing/reference_march.h"

#include <array>
#include <bit>
#include <cmath>

#include "base/fatal.h"

namespace graphics::ray_marcher::testing {

namespace {

// A node starts with two mask words, one bit per cell of its 4 x 4 x 4 block. One word per set bit
// follows, hence the + 2 wherever entry_pointer is used.
struct BrickMaskEntry {
  std::uint32_t x = 0, y = 0;  // mask bits 0-31, 32-63
  std::uint32_t entry_pointer = 0;
};

constexpr std::uint32_t kWorldObject = 1024;

std::int32_t saturate_i32(float x) {
  if (std::isnan(x)) return 0;
  // 2147483520 is the largest float below 2^31; clamping to it keeps the cast defined.
  return static_cast<std::int32_t>(std::fmin(std::fmax(x, -2147483648.0f), 2147483520.0f));
}

// Zero gives the largest value, so coordinate 0 counts as aligned to every cell size.
std::uint32_t first_trailing_bit(std::uint32_t x) { return x == 0 ? 0xFFFF'FFFFu : std::countr_zero(x); }

std::uint32_t shl(std::uint32_t x, std::uint32_t count) { return x << (count & 31); }

bool bit_set(const BrickMaskEntry& mask, std::uint32_t index) {
  const std::uint32_t word = index < 32 ? mask.x : mask.y;
  return ((word >> (index & 31)) & 1) != 0;
}

// Counts the set bits below index, which is the entry's place in the packed list. With x = 1, y =
// 15 and index 35 the result is 1 + 3 = 4.
std::uint32_t pop_index(const BrickMaskEntry& mask, std::uint32_t index) {
  if (index < 32) return std::popcount(mask.x & ((1u << index) - 1));
  return std::popcount(mask.x) + std::popcount(mask.y & ((1u << (index & 31)) - 1));
}

// Bits 11-12 of the id are replaced by the level: 1024 with level 2 gives 5120.
// reference_march_through reads them back.
std::uint32_t pack_object_lod(std::uint32_t id, std::uint32_t lod) { return (id & ~(3u << 11)) | ((lod & 3) << 11); }

std::uint32_t min_component_index(const glm::vec3& v) {
  if (v.x <= v.y && v.x <= v.z) return 0;
  return v.y <= v.z ? 1 : 2;
}

// Spreads the low 8 bits of each axis so that byte n holds the 6-bit cell index of tree level n,
// as x + 4y + 16z. Position (6, 1, 0) has x digits 2 and 1 and y digit 1, giving 0x0106: index 6
// on level 0, index 1 on level 1.
std::uint32_t encode_position(const glm::uvec3& position) {
  std::uint32_t value = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const std::uint32_t low = position[axis] & 0xFF;
    const std::uint32_t h = low | (low << 12);
    const std::uint32_t s = (h & (0x30003u << 2)) << 6;
    const std::uint32_t e = (h & 0x30003u) | s;
    value |= e << (2 * axis);
  }
  return value;
}

std::uint32_t decode_entry_index(std::uint32_t position, std::uint32_t level) {
  return (position >> ((8 * level) & 31)) & 63;
}

class Marcher {
 public:
  Marcher(const MarchWorld& world, const MarchOptions& options) : world_(world), options_(options) {}

  MarchResult run(Ray ray, float end_distance, std::uint32_t start_lod, glm::uvec3 current_voxel) {
    for (int axis = 0; axis < 3; ++axis) {
      // With -0, side_distance would divide to minus infinity and that axis would be picked as the
      // nearest; +0 gives plus infinity.
      if (ray.direction[axis] == 0.0f) ray.direction[axis] = 0.0f;  // -0 counts as +0
    }
    MarchResult result;
    result.distance = end_distance;
    float current_distance = 0.0f;
    std::uint32_t current_lod = start_lod;
    // A hit lowers result.distance to current_distance, which ends this loop. An empty grid cell
    // moves on to the next coarser level, and the march does not return to a finer one.
    while (current_distance < result.distance && current_lod < kGridLevels) {
      const GridTexel entry = read_grid(current_voxel, current_lod);
      if (entry.entry_pointer == EMPTY_INTERSECTION_POINTER) {
        ++current_lod;
        continue;
      }
      BR_ASSERT(entry.object_slice <= 2048, "The reference march has no objects.");
      march_intersection_buffer(result.distance, current_lod, entry.entry_pointer,
                                pack_object_lod(kWorldObject, current_lod), ray, current_distance, current_voxel,
                                result);
    }
    return result;
  }

 private:
  std::uint32_t word(std::uint32_t index) const {
    BR_ASSERT(index < world_.words.size(), "The march read past the intersection buffer.");
    return world_.words[index];
  }
  BrickMaskEntry brick(std::uint32_t offset) const { return {word(offset), word(offset + 1), offset}; }
  bool through() const { return options_.through_mask != 0; }
  bool through_different(std::uint32_t tag) const {
    return (tag & options_.through_mask) != options_.through_masked_tag;
  }

  GridTexel read_grid(const glm::uvec3& position, std::uint32_t lod) const {
    // A level-0 cell is 256 voxels wide and each level doubles it: voxel 600 on level 1 is 600 >>
    // 9 = cell 1. Voxel -1 wraps to cell 15.
    const glm::uvec3 texel = (position >> (8u + lod)) & 15u;
    return (*world_.grid)[grid_index(lod, texel.x, texel.y, texel.z)];
  }

  static bool increment_entry_voxel(std::uint32_t& entry_index, std::uint32_t min_index, glm::uvec3& voxel,
                                    float direction_component) {
    const bool positive = 0.0f <= direction_component;
    const std::uint32_t step = positive ? 1u : 0xFFFF'FFFFu;
    entry_index += step << (2 * min_index);
    const std::uint32_t previous = voxel[min_index];
    const std::uint32_t next = previous + step;
    // True when the step leaves the 4-cell node: upwards when the new coordinate is a multiple of
    // 4 (3 to 4), downwards when the old one is (4 to 3). entry_index is then out of range and
    // must be decoded again.
    const bool changed = first_trailing_bit(positive ? next : previous) >= 2;
    voxel[min_index] = next;
    return changed;
  }

  // Steps through the empty cells of one node. Returns false on a set bit and true on leaving the
  // node. On entry, min_index must be the nearest side and current_distance its distance.
  static bool dda(std::uint32_t& entry_index, std::uint32_t& min_index, float& current_distance, glm::uvec3& voxel,
                  const BrickMaskEntry& mask, const glm::vec3& direction, glm::vec3 side, float step_size) {
    for (;;) {
      const float c = direction[min_index];
      side[min_index] += step_size / std::fabs(c);
      const bool changed = increment_entry_voxel(entry_index, min_index, voxel, c);
      // The order matters: after leaving the node, entry_index no longer names a bit of this mask.
      if (changed || bit_set(mask, entry_index)) return changed;
      min_index = min_component_index(side);
      current_distance = side[min_index];
    }
  }

  // Distances along the ray to the planes where it leaves the cell. With voxel 13, cell size 4 and
  // position 13.5, direction +1 leaves at 16 after 2.5 and direction -1 at 12 after 1.5.
  static glm::vec3 side_distance(const glm::uvec3& voxel, std::uint32_t log2_length, const Ray& ray) {
    const glm::uvec3 base = voxel & glm::uvec3(shl(0xFFFF'FFFFu, log2_length));
    const float size = static_cast<float>(shl(1u, log2_length));
    glm::vec3 out;
    for (int axis = 0; axis < 3; ++axis) {
      const float bound = static_cast<float>(static_cast<std::int32_t>(base[axis])) +
                          (0.0f <= ray.direction[axis] ? size : 0.0f);
      out[axis] = (bound - ray.position[axis]) / ray.direction[axis];
    }
    return out;
  }

  // Descends from the current level while bits are set, caching each node in entries so that
  // climbing needs no reread. True means stop here; false means step on from the level left
  // behind.
  bool traverse_bit_set(std::array<BrickMaskEntry, 4>& entries, std::uint32_t& level, std::uint32_t& entry_index,
                        std::uint32_t& encoded, std::uint32_t& tag, std::uint32_t lod, const glm::uvec3& voxel) {
    encoded = encode_position(voxel >> lod);
    entry_index = decode_entry_index(encoded, level);
    while (bit_set(entries[level], entry_index)) {
      const std::uint32_t p = entries[level].entry_pointer;
      tag = word(p + 2 + pop_index(entries[level], entry_index));
      if (level > 0) {
        --level;
        // Child pointers are relative to their parent node, so the parent's address is added.
        entries[level] = brick(p + tag);
        entry_index = decode_entry_index(encoded, level);
      } else if (through()) {
        return through_different(tag);
      } else {
        return true;
      }
    }
    if (!through()) return false;
    // A node without bits keeps one tag for its whole volume. If that tag matches, raising the
    // level lets the caller skip the node in one step.
    if (entries[level].x == 0 && entries[level].y == 0) {
      tag = word(entries[level].entry_pointer + 2);
      if (through_different(tag)) return true;
      ++level;
      entry_index = decode_entry_index(encoded, level);
      return false;
    }
    tag = 0;
    return true;
  }

  void march_intersection_buffer(float end_distance, std::uint32_t lod, std::uint32_t pointer,
                                 std::uint32_t object_lod, const Ray& ray, float& current_distance,
                                 glm::uvec3& voxel, MarchResult& result) {
    std::array<BrickMaskEntry, 4> entries{};
    entries[3] = brick(pointer);
    std::uint32_t level = 3;
    std::uint32_t octant = 0;
    for (int axis = 0; axis < 3; ++axis) octant |= (0.0f <= ray.direction[axis] ? 1u : 0u) << axis;
    std::uint32_t entry_index = 0;
    std::uint32_t encoded = 0;
    std::uint32_t tag = 0;
    const MarchMasks& masks = march_masks();
    while (current_distance < end_distance && level < 4) {
      if (traverse_bit_set(entries, level, entry_index, encoded, tag, lod, voxel)) break;
      if (!through()) {
        const glm::uvec4& trace = masks[octant][entry_index];
        // No set bit within the march mask for this direction octant and cell: climb one level, so
        // the step below crosses the whole node.
        if ((entries[level].x & trace.x) == 0 && (entries[level].y & trace.y) == 0) {
          ++level;
          entry_index = decode_entry_index(encoded, level);
        }
      }
      // Cells are 1, 4, 16 and 64 voxels wide on levels 0 to 3, doubled per lod. Level 4 stands
      // for the whole brick, 256 at lod 0.
      const std::uint32_t log2_length = 2 * level + lod;
      const glm::vec3 side = side_distance(voxel, log2_length, ray);
      std::uint32_t min_index = min_component_index(side);
      if (options_.enable_max_unit_depth &&
          std::fma(options_.max_unit_depth, static_cast<float>(1u << log2_length), -side[min_index]) <
              current_distance) {
        level = 0;
        break;
      }
      current_distance = side[min_index];
      if (!through() && level < 4) {
        // dda moves in units of one cell, so the voxel is scaled down for it and back up
        // afterwards.
        voxel >>= log2_length;
        level += dda(entry_index, min_index, current_distance, voxel, entries[level], ray.direction, side,
                     static_cast<float>(1u << log2_length))
                     ? 1
                     : 0;
        voxel <<= log2_length;
      } else {
        const std::uint32_t length = 1u << log2_length;
        voxel[min_index] += 0.0f <= ray.direction[min_index] ? length : 0u - length;
      }
      if (!through() && level == 0) break;
      const bool positive = 0.0f <= ray.direction[min_index];
      const std::uint32_t mask = shl(0xFFFF'FFFFu, 2 * level + lod);
      const std::uint32_t inverse = ~mask;
      // The ray enters the new cell at its lowest voxel when moving up and at its highest when
      // moving down.
      const std::uint32_t component = (voxel[min_index] & mask) | (positive ? 0u : inverse);
      // The alignment of the crossed plane tells how many nodes were left. At lod 0 a plane at 16
      // has 4 trailing zeros, so level 2 is the lowest cached node still valid; a plane at 256
      // gives 4 and ends the brick.
      const std::uint32_t new_level = (first_trailing_bit(component + (positive ? 0u : 1u)) - lod) >> 1;
      level = std::max(level, new_level);
      const glm::uvec3 base = voxel & glm::uvec3(mask);
      const glm::ivec3 floored = integer_floor(ray.position + current_distance * ray.direction);
      // Clamping keeps rounding errors from putting the voxel in a neighbouring cell; the crossed
      // axis is then set exactly.
      voxel = glm::uvec3(glm::clamp(floored, glm::ivec3(base), glm::ivec3(base + glm::uvec3(inverse))));
      voxel[min_index] = component;
    }
    if (current_distance < end_distance && level < 4) {
      result.tag = through() ? tag : word(entries[0].entry_pointer + pop_index(entries[0], entry_index) + 2);
      result.distance = current_distance;
      result.object_lod = object_lod;
      // The signed shift keeps negative coordinates right: -3 at lod 1 becomes -2.
      result.voxel = glm::uvec3(glm::ivec3(voxel) >> static_cast<int>(lod));
    }
  }

  const MarchWorld& world_;
  MarchOptions options_;
};

}  // namespace

glm::ivec3 integer_floor(const glm::vec3& v) {
  return {saturate_i32(std::floor(v.x)), saturate_i32(std::floor(v.y)), saturate_i32(std::floor(v.z))};
}

MarchResult reference_march(const MarchWorld& world, const Ray& ray, float end_distance, std::uint32_t start_lod,
                            const MarchOptions& options) {
  return Marcher(world, options).run(ray, end_distance, start_lod, glm::uvec3(integer_floor(ray.position)));
}

// The caller gives the start voxel because a position on a voxel face does not settle which side
// the march starts on.
MarchResult reference_march_through(const MarchWorld& world, const Ray& ray, float end_distance,
                                    std::uint32_t object_lod, const glm::uvec3& start_voxel,
                                    std::uint32_t through_mask, std::uint32_t through_masked_tag) {
  MarchOptions options;
  options.through_mask = through_mask;
  options.through_masked_tag = through_masked_tag;
  return Marcher(world, options).run(ray, end_distance, (object_lod >> 11) & 3, start_voxel);
}

}  // namespace graphics::ray_marcher::testing
