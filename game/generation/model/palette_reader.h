#pragma once
// The gvox palette format (.gvox): a box cut into 8 x 8 x 8 cells, each channel of a cell stored uniform, as a
// palette with packed indices, or raw. Only the colour channel is kept; every cell is checked when the file is read,
// so sampling needs no checks. A stored word 0 is "no voxel".

#include <cstdint>
#include <span>
#include <vector>

#include "game/generation/model/byte_reader.h"
#include "game/world/bounding_box.h"

namespace generation::map {

class PaletteVolume {
 public:
  struct Cell {
    std::uint32_t variants = 0;  // 0 or 1: uniform; 2 to 367: palette; 368 and more: raw
    std::uint32_t value = 0;     // the uniform word, or the payload's offset in the blob
    std::uint32_t bits = 0;      // bits per palette index
  };

  PaletteVolume(world::GvoxRegionRange range, std::vector<Cell> cells, std::vector<std::uint8_t> blob)
      : range_(range), cells_(std::move(cells)), blob_(std::move(blob)) {
    for (int i = 0; i < 3; ++i) cell_counts_[i] = (range_.extent[i] + 7) / 8;
  }

  const world::GvoxRegionRange& range() const { return range_; }
  std::uint32_t sample(const world::IVec3& p) const;

 private:
  world::GvoxRegionRange range_;
  std::uint32_t cell_counts_[3] = {};
  std::vector<Cell> cells_;
  std::vector<std::uint8_t> blob_;  // with 4 bytes of slack at the end
};

ModelResult<PaletteVolume> read_palette_volume(std::span<const std::uint8_t> bytes);

}  // namespace generation::map
