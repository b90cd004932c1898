#pragma once
// MagicaVoxel .vox models: the chunk walk, the palette and the scene graph's placement of model instances, decoded
// once into sparse voxel tables. Positions are model coordinates with MagicaVoxel's own axes (z up), origin at its
// world origin; a file without a scene graph is model 0 centred on the origin.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "game/generation/model/byte_reader.h"
#include "game/world/bounding_box.h"

namespace generation::map {

// The voxels of one model as colour indices (0 = none), read in file order: the last record of a position wins and
// index 0 empties it. Models whose box the records fill densely enough keep one byte per position; the others an
// open-addressed table, so memory follows the number of records, not the model's size.
class VoxModelVoxels {
 public:
  VoxModelVoxels() = default;
  // Keys are x | y << 8 | z << 16, every coordinate below the model's size.
  VoxModelVoxels(const std::array<std::uint32_t, 3>& size, std::span<const std::uint32_t> keys,
                 std::span<const std::uint8_t> indices);

  std::uint8_t find(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
    if (!dense_.empty()) return dense_[(std::size_t{z} * dense_size_[1] + y) * dense_size_[0] + x];
    if (slots_.empty()) return 0;
    const std::uint32_t stored = (x | y << 8 | z << 16) + 1;
    for (std::size_t i = hash(stored) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == stored) return slot.index;
      if (slot.key == 0) return 0;
    }
  }
  bool is_dense() const { return !dense_.empty(); }

 private:
  struct Slot {
    std::uint32_t key = 0;  // voxel key + 1; 0 marks a free slot
    std::uint8_t index = 0;
  };
  static std::size_t hash(std::uint32_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32); }

  std::array<std::uint32_t, 3> dense_size_{};
  std::vector<std::uint8_t> dense_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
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
