#pragma once
// Sets of cells (chunks, or regions of one level of detail) grouped by blocks of 4 x 4 x 4: a map from the block's
// minimum cell (each coordinate rounded down to a multiple of 4) to a 64-bit mask; cell (x, y, z) owns bit
// (x & 3) + 4 (y & 3) + 16 (z & 3). A block whose mask is 0 is never stored. Chunk sets are compared, subtracted
// and requested in this form throughout the program; on the wire it is the only field of a RegionSet.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <glm/vec3.hpp>

namespace chunk {

using BlockKey = std::array<std::int32_t, 3>;

// The block key and bit of a cell.
inline BlockKey block_key(const glm::ivec3& cell) { return {cell.x & ~3, cell.y & ~3, cell.z & ~3}; }
inline unsigned block_bit(const glm::ivec3& cell) {
  return static_cast<unsigned>((cell.x & 3) + 4 * (cell.y & 3) + 16 * (cell.z & 3));
}

class ChunkMaskMap {
 public:
  using Map = absl::flat_hash_map<BlockKey, std::uint64_t>;

  // Sets (present) or clears the cell's bit; returns whether it was set before. Clearing a cell of an absent block
  // leaves the map unchanged.
  bool set_chunk(const glm::ivec3& cell, bool present);
  bool contains(const glm::ivec3& cell) const;
  // Keeps only the bits also set in `other`.
  void intersect(const ChunkMaskMap& other);
  // Clears every bit set in `other`.
  void subtract(const ChunkMaskMap& other);
  // Removes one block with its whole mask.
  void remove(const BlockKey& key) { masks_.erase(key); }
  // Every cell moved by `offset` (in cells); this map is unchanged. Coordinates wrap at the 32-bit range.
  ChunkMaskMap translated(const glm::ivec3& offset) const;

  // One set cell scaled to finer units: its coordinates shifted left, and its Chebyshev distance to a reference.
  struct ScaledCell {
    std::uint32_t distance = 0;
    glm::ivec3 position{0};
    bool operator==(const ScaledCell&) const = default;
  };
  // Every set cell with each coordinate shifted left by `shift` (modulo 32) and the largest absolute difference to
  // `reference`, in wrapping 32-bit arithmetic. Blocks in map order, cells of a block in ascending bit order.
  std::vector<ScaledCell> scaled_cells(std::uint32_t shift, const glm::ivec3& reference) const;

  // A block's mask, 0 when absent.
  std::uint64_t mask(const BlockKey& key) const {
    auto it = masks_.find(key);
    return it == masks_.end() ? 0 : it->second;
  }
  // Replaces a block's whole mask; 0 removes the block.
  void insert_or_assign(const BlockKey& key, std::uint64_t mask) {
    if (mask == 0) {
      masks_.erase(key);
    } else {
      masks_.insert_or_assign(key, mask);
    }
  }

  // Blocks.
  std::size_t size() const { return masks_.size(); }
  bool empty() const { return masks_.empty(); }
  // Set cells.
  std::size_t cell_count() const;
  void clear() { masks_.clear(); }
  void reserve(std::size_t blocks) { masks_.reserve(blocks); }
  Map::const_iterator begin() const { return masks_.begin(); }
  Map::const_iterator end() const { return masks_.end(); }
  // Every set cell, in no particular order.
  template <class F>
  void for_each_cell(F&& visit) const {
    for (const auto& [key, mask] : masks_) {
      for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
        const int i = __builtin_ctzll(bits);
        visit(glm::ivec3(key[0] + (i & 3), key[1] + ((i >> 2) & 3), key[2] + (i >> 4)));
      }
    }
  }

  friend bool operator==(const ChunkMaskMap&, const ChunkMaskMap&) = default;

 private:
  Map masks_;
};

// The sphere of cells around (0, 0, 0) within `radius` voxels (at most 4096), in chunk units, and the same set
// grown by one cell across faces. Integer arithmetic only.
std::pair<ChunkMaskMap, ChunkMaskMap> regions_in_radius(std::uint32_t radius);

}  // namespace chunk
