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
      masks_.erase(it++);
    } else {
      ++it;
    }
  }
}

void ChunkMaskMap::subtract(const ChunkMaskMap& other) {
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

std::size_t ChunkMaskMap::cell_count() const {
  std::size_t count = 0;
  for (const auto& [key, mask] : masks_) count += static_cast<std::size_t>(__builtin_popcountll(mask));
  return count;
}

std::pair<ChunkMaskMap, ChunkMaskMap> regions_in_radius(std::uint32_t radius) {
  const std::int64_t r = std::min<std::uint32_t>(radius, 4096);
  const std::int64_t n = r == 0 ? 0 : (r - 1) >> 8;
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
