#pragma once
// Ace of Spades .vxl maps: 512 x 512 columns of 64 voxels, x fastest, no file header. A column is a list of spans,
// each an air run, a top coloured run and a bottom coloured run that ends where the next span's air starts.
// Everything that is not air is solid: coloured voxels keep their colour, the interior (which the file stores
// without colour) gets one earth colour so that the ground stays filled.
//
// Model coordinates: file column (x, y) at file height z (0 at the top) is (x, 511 - y, 63 - z): z up, y mirrored.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "game/generation/model/byte_reader.h"
#include "game/world/bounding_box.h"

namespace generation::map {

inline constexpr std::uint32_t VXL_SIZE_X = 512;
inline constexpr std::uint32_t VXL_SIZE_Y = 512;
inline constexpr std::uint32_t VXL_SIZE_Z = 64;
// The colour of solid voxels the file gives no colour: a mid brown.
inline constexpr std::uint32_t VXL_INTERIOR_COLOUR = 0xFF2E4A66u;

class VxlMap {
 public:
  struct Column {
    std::uint64_t solid = 0;     // bit z (file height) set where no span's air run reaches
    std::uint64_t coloured = 0;  // bit z set where the file gives a colour (a voxel in either set is present: a
                                 // later span's top run may colour what an earlier span made air)
    std::uint32_t first = 0;     // index of the column's first colour in colours_, in file height order
  };

  VxlMap(std::uint32_t size_x, std::uint32_t size_y, std::vector<Column> columns, std::vector<std::uint32_t> colours)
      : size_x_(size_x), size_y_(size_y), columns_(std::move(columns)), colours_(std::move(colours)) {}

  std::uint32_t sample(const world::IVec3& p) const {
    if (static_cast<std::uint32_t>(p.x) >= size_x_ || static_cast<std::uint32_t>(p.y) >= size_y_ ||
        static_cast<std::uint32_t>(p.z) >= VXL_SIZE_Z) {
      return 0;
    }
    const Column& here = column(p.x, p.y);
    const std::uint32_t z = VXL_SIZE_Z - 1 - static_cast<std::uint32_t>(p.z);
    const std::uint64_t bit = std::uint64_t{1} << z;
    if ((here.coloured & bit) != 0) return colours_[here.first + std::popcount(here.coloured & (bit - 1))];
    return (here.solid & bit) != 0 ? VXL_INTERIOR_COLOUR : 0;
  }

  world::GvoxRegionRange range() const { return {{0, 0, 0}, {size_x_, size_y_, VXL_SIZE_Z}}; }

  // Answers for whole boxes of model positions from lo to hi (inclusive) at the cost of a few bit operations per
  // column, as sampling each position would: the word every position samples when they all sample the same one
  // (positions outside the map sample 0), else nothing; and whether every position samples a voxel.
  std::optional<std::uint32_t> uniform_word(const world::IVec3& lo, const world::IVec3& hi) const;
  bool all_solid(const world::IVec3& lo, const world::IVec3& hi) const;

 private:
  const Column& column(std::int32_t x, std::int32_t y) const {
    return columns_[std::size_t{size_y_ - 1 - static_cast<std::uint32_t>(y)} * size_x_ + static_cast<std::uint32_t>(x)];
  }
  // The word every voxel of `column` in the file heights of `mask` samples, or nothing when they differ.
  std::optional<std::uint32_t> column_word(const Column& column, std::uint64_t mask) const;

  std::uint32_t size_x_;
  std::uint32_t size_y_;
  std::vector<Column> columns_;
  std::vector<std::uint32_t> colours_;
};

// A map of size_x x size_y columns (512 x 512 for every map the game reads; smaller ones serve tests and fuzzing).
ModelResult<VxlMap> read_vxl(std::span<const std::uint8_t> bytes, std::uint32_t size_x = VXL_SIZE_X,
                             std::uint32_t size_y = VXL_SIZE_Y);

}  // namespace generation::map
