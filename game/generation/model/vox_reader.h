#pragma once
// MagicaVoxel .vox models: the chunk walk, the palette and the scene graph's placement of model instances, decoded
// once into sparse voxel tables. Positions are model coordinates with MagicaVoxel's own axes (z up), origin at its
// world origin; a file without a scene graph is model 0 centred on the origin.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "game/generation/model/byte_reader.h"
#include "game/world/bounding_box.h"

namespace generation::map {

// The voxels of one model as colour indices (0 = none), read in file order: the last record of a position wins and
// index 0 empties it. Models whose box the records fill densely enough keep one byte per position; the others their
// voxels sorted by position, so memory follows the number of records, not the model's size. A lookup costs a bounded
// number of steps whatever positions a file chooses (a hash table can be filled so that its lookups crawl).
class VoxModelVoxels {
 public:
  VoxModelVoxels() = default;
  // Keys are x | y << 8 | z << 16, every coordinate below the model's size.
  VoxModelVoxels(const std::array<std::uint32_t, 3>& size, std::span<const std::uint32_t> keys,
                 std::span<const std::uint8_t> indices);

  std::uint8_t find(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    if (!dense_.empty()) return dense_[(std::size_t{z} * dense_size_[1] + y) * dense_size_[0] + x];
    const std::uint32_t key = x | y << 8 | z << 16;
    const std::uint32_t* first = sorted_.data();
    const std::uint32_t* last = first + sorted_.size();
    if (!rows_.empty()) {
      const std::size_t row = std::size_t{z} * dense_size_[1] + y;
      last = first + rows_[row + 1];
      first += rows_[row];
    }
    const std::uint32_t* found = std::lower_bound(first, last, key << 8);
    return found != last && *found >> 8 == key ? static_cast<std::uint8_t>(*found) : 0;
  }
  bool is_dense() const { return !dense_.empty(); }

 private:
  std::array<std::uint32_t, 3> dense_size_{};  // the model's size, at most 256 per axis
  std::vector<std::uint8_t> dense_;
  std::vector<std::uint32_t> sorted_;  // key << 8 | colour index, ascending, one per position, no index 0
  std::vector<std::uint32_t> rows_;    // where each (y, z) row starts in sorted_, when the rows are no more than them
};

struct VoxModel {
  std::array<std::uint32_t, 3> size{};
  VoxModelVoxels voxels;
};

// One placed model: a box in model coordinates and a signed axis permutation from box to model voxels.
struct VoxInstance {
  world::IVec3 min{};
  std::array<std::uint32_t, 3> extent{};  // box size per axis
  std::array<std::uint8_t, 3> column{};   // box axis i reads model axis column[i]
  std::array<bool, 3> negative{};         // ... mirrored
  std::uint32_t model = 0;

  // The colour index at p, 0 when p is outside the box or the voxel is empty.
  std::uint8_t sample(const std::vector<VoxModel>& models, const world::IVec3& p) const;
  bool overlaps(const world::GvoxRegionRange& range) const;
};

struct VoxScene {
  std::array<std::uint32_t, 256> colours{};  // colour word by colour index; index 0 is 0
  std::vector<VoxModel> models;
  std::vector<VoxInstance> instances;  // in scene traversal order: the first one holding a voxel wins
  world::GvoxRegionRange range;
};

ModelResult<VoxScene> read_vox(std::span<const std::uint8_t> bytes);

// The standard palette a file without an RGBA chunk uses: the colour of index 1 to 255 (alpha 255).
std::uint32_t default_vox_colour(std::uint32_t index);

}  // namespace generation::map
