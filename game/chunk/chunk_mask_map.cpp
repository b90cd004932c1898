/*
 * Works on sets of cells a block at a time, so one 64-bit operation handles up to 64 cells.
 * Operations here that clear bits erase a block whose mask becomes 0; size(), empty() and the map
 * comparison depend on that. translated() splits each mask along x, y and z in turn and merges the
 * pieces by destination, and regions_in_radius() builds its two sets cell by cell with
 * set_chunk().
 */
#include "game/chunk/chunk_mask_map.h"

#include <algorithm>
#include <vector>

namespace chunk {

bool ChunkMaskMap::set_chunk(const glm::ivec3& cell, bool present) {
  const BlockKey key = block_key(cell);
  const std::uint64_t bit = std::uint64_t{1} << block_bit(cell);
  auto it = masks_.find(key);
  if (it == masks_.end()) {
    if (present) masks_.emplace(key, bit);
    return false;
  }
  const std::uint64_t old = it->second;
  it->second = present ? old | bit : old & ~bit;
  if (it->second == 0) masks_.erase(it);
  return (old & bit) != 0;
}

bool ChunkMaskMap::contains(const glm::ivec3& cell) const {
  return ((mask(block_key(cell)) >> block_bit(cell)) & 1) != 0;
}

void ChunkMaskMap::intersect(const ChunkMaskMap& other) {
  for (auto it = masks_.begin(); it != masks_.end();) {
    it->second &= other.mask(it->first);
    if (it->second == 0) {
      // Steps past the entry before erasing it, because erasing invalidates the iterator to it.
      masks_.erase(it++);
    } else {
      ++it;
    }
  }
}

void ChunkMaskMap::subtract(const ChunkMaskMap& other) {
  // Only blocks present in both maps can change, so the walk takes the map with fewer blocks and
  // looks up the other.
  if (other.size() < size()) {
    for (const auto& [key, mask] : other.masks_) {
      auto it = masks_.find(key);
      if (it == masks_.end()) continue;
      it->second &= ~mask;
      if (it->second == 0) masks_.erase(it);
    }
    return;
  }
  for (auto it = masks_.begin(); it != masks_.end();) {
    it->second &= ~other.mask(it->first);
    if (it->second == 0) {
      masks_.erase(it++);
    } else {
      ++it;
    }
  }
}

namespace {

// A block's cells moved by d (0 to 3) along one axis: those that stay in the block and those that cross into the
// next block up that axis. Whole-word shifts; the masks keep the cells that stay.
struct Split {
  std::uint64_t stay;
  std::uint64_t cross;
};
Split split_x(std::uint64_t mask, int d) {
  if (d == 0) return {mask, 0};
  // Keeps the low 4 - d cells of each row of four. With d = 1 the row pattern is 0111: cells 0 to
  // 2 move up one bit, and cell 3 drops by three to become cell 0 of the next block.
  const std::uint64_t keep = ((std::uint64_t{1} << (4 - d)) - 1) * 0x1111111111111111ull;
  return {(mask & keep) << d, (mask & ~keep) >> (4 - d)};
}
Split split_y(std::uint64_t mask, int d) {
  if (d == 0) return {mask, 0};
  const std::uint64_t keep = ((std::uint64_t{1} << (4 * (4 - d))) - 1) * 0x0001000100010001ull;
  return {(mask & keep) << (4 * d), (mask & ~keep) >> (4 * (4 - d))};
}
Split split_z(std::uint64_t mask, int d) {
  // Without this, the right shift below would be by 64 for d = 0, which is undefined.
  if (d == 0) return {mask, 0};
  // A z layer is 16 bits, so the shifts themselves discard the layers that belong to the other
  // part.
  return {mask << (16 * d), mask >> (16 * (4 - d))};
}

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::uint32_t wrapping_distance(std::int32_t a, std::int32_t b) {
  // Unsigned subtraction wraps where the signed one would be undefined. For 0 and -2147483648 the
  // difference and its negation are both 2147483648.
  const std::uint32_t difference = static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b);
  return static_cast<std::int32_t>(difference) < 0 ? 0u - difference : difference;
}

}  // namespace

ChunkMaskMap ChunkMaskMap::translated(const glm::ivec3& offset) const {
  ChunkMaskMap result;
  if (masks_.empty()) return result;
  result.masks_.reserve(masks_.capacity());
  const BlockKey region = block_key(offset);
  // The offset is a multiple of 4 plus 0 to 3 on each axis, negative ones included: -1 is -4 + 3.
  const int d[3] = {offset.x & 3, offset.y & 3, offset.z & 3};
  for (const auto& [key, mask] : masks_) {
    // parts[i]: the cells bound for the block 4 higher on x (bit 0 of i), y (bit 1) and z (bit 2).
    std::uint64_t parts[8] = {mask};
    Split (*const splits[3])(std::uint64_t, int) = {split_x, split_y, split_z};
    for (int axis = 0; axis < 3; ++axis) {
      if (d[axis] == 0) continue;
      const int bit = 1 << axis;
      for (int i = 0; i < 8; ++i) {
        // Parts with this axis's bit already hold cells that crossed on it and must not be split
        // again.
        if ((i & bit) != 0 || parts[i] == 0) continue;
        const Split split = splits[axis](parts[i], d[axis]);
        parts[i] = split.stay;
        parts[i | bit] = split.cross;
      }
    }
    for (int i = 0; i < 8; ++i) {
      // Skipping empty parts keeps operator[] from storing a zero mask.
      if (parts[i] == 0) continue;
      const BlockKey destination = {wrapping_add(wrapping_add(key[0], region[0]), (i & 1) ? 4 : 0),
                                    wrapping_add(wrapping_add(key[1], region[1]), (i & 2) ? 4 : 0),
                                    wrapping_add(wrapping_add(key[2], region[2]), (i & 4) ? 4 : 0)};
      // Parts of neighbouring source blocks can land in the same destination, hence the OR.
      result.masks_[destination] |= parts[i];
    }
  }
  return result;
}

std::vector<ChunkMaskMap::ScaledCell> ChunkMaskMap::scaled_cells(std::uint32_t shift,
                                                                  const glm::ivec3& reference) const {
  std::vector<ScaledCell> cells;
  cells.reserve(cell_count());
  const std::uint32_t s = shift & 31;
  auto scale = [s](std::int32_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << s);
  };
  for (const auto& [key, mask] : masks_) {
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const int i = __builtin_ctzll(bits);
      const glm::ivec3 position(scale(wrapping_add(key[0], i & 3)), scale(wrapping_add(key[1], (i >> 2) & 3)),
                                scale(wrapping_add(key[2], i >> 4)));
      const std::uint32_t distance =
          std::max({wrapping_distance(position.x, reference.x), wrapping_distance(position.y, reference.y),
                    wrapping_distance(position.z, reference.z)});
      cells.push_back({distance, position});
    }
  }
  return cells;
}

std::size_t ChunkMaskMap::cell_count() const {
  std::size_t count = 0;
  for (const auto& [key, mask] : masks_) count += static_cast<std::size_t>(__builtin_popcountll(mask));
  return count;
}

std::pair<ChunkMaskMap, ChunkMaskMap> regions_in_radius(std::uint32_t radius) {
  const std::int64_t r = std::min<std::uint32_t>(radius, 4096);
  const std::int64_t n = r == 0 ? 0 : (r - 1) >> 8;
  // The largest squared distance in chunk units, rounded up: radius 257 gives n = 1 and t = (66048
  // >> 16) + 1 = 2. Radius 0 gives the same values as radius 1, so the centre and its face
  // neighbours are in even then.
  const std::int64_t t = (r == 0 ? 0 : (r * r - 1) >> 16) + 1;
  ChunkMaskMap inner;
  ChunkMaskMap outer;
  const std::int64_t side = n + 1;
  if (side * side * side > 7) {
    const auto blocks = static_cast<std::size_t>(side * side * side / 8);
    inner.reserve(blocks);
    outer.reserve(blocks);
  }
  for (std::int64_t x = -n - 1; x <= n + 1; ++x) {
    for (std::int64_t y = -n - 1; y <= n + 1; ++y) {
      for (std::int64_t z = -n - 1; z <= n + 1; ++z) {
        if (x * x + y * y + z * z > t) continue;
        const glm::ivec3 cell(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        inner.set_chunk(cell, true);
        outer.set_chunk(cell, true);
        for (const glm::ivec3 step : {glm::ivec3(1, 0, 0), glm::ivec3(0, 1, 0), glm::ivec3(0, 0, 1)}) {
          outer.set_chunk(cell - step, true);
          outer.set_chunk(cell + step, true);
        }
      }
    }
  }
  return {std::move(inner), std::move(outer)};
}

}  // namespace chunk
