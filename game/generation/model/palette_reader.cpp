/*
 * Reads a palette volume and samples single voxels from it. `read_palette_volume` checks the
 * header and the table sizes, then passes each cell's colour header through `check_cell`, which
 * proves that the payload lies in the blob and that palette indices are in range.
 * `PaletteVolume::sample` relies on those checks and reads the blob without any of its own, so the
 * two must change together.
 */
#include "game/generation/model/palette_reader.h"

#include <bit>
#include <limits>

namespace generation::map {
namespace {

constexpr std::uint32_t kMagic = 0x00707667;  // "gvp\0"
// At 367 variants a palette cell takes 4 * 367 + 64 * 9 + 4 = 2048 bytes, the same as 512 raw
// words; one more variant would make it larger than a raw cell.
constexpr std::uint32_t kRawVariants = 368;
constexpr std::uint32_t kCellVoxels = 512;

// Bits needed for the highest index: 5 variants give bit_width(4) = 3. Needs at least 2 variants,
// since 0 would wrap around.
std::uint32_t index_bits(std::uint32_t variants) { return std::bit_width(variants - 1); }

std::uint32_t palette_index(const std::uint8_t* indices, std::uint32_t bits, std::uint32_t i) {
  const std::uint32_t bit = i * bits;
  // Indices are packed from the low bit up and may cross a byte. With 3 bits, index 5 starts at
  // bit 15, so four bytes are loaded from byte 1 and shifted by 7. At most 7 + 9 bits are needed,
  // well within the word.
  return (ByteReader::load_u32(indices + bit / 8) >> (bit % 8)) & ((1u << bits) - 1);
}

ModelResult<PaletteVolume::Cell> check_cell(std::uint32_t variants, std::uint32_t value,
                                            std::span<const std::uint8_t> blob) {
  PaletteVolume::Cell cell{variants, value, 0};
  // A uniform cell's value is the colour word itself, so there is no offset to check.
  if (variants <= 1) return cell;
  // Widened to 64 bits so that an offset near 2^32 cannot wrap past the bounds checks.
  const std::uint64_t offset = value;
  if (variants >= kRawVariants) {
    if (offset + 4 * kCellVoxels > blob.size()) return base::Err(invalid_input("a raw cell lies outside the blob"));
    return cell;
  }
  cell.bits = index_bits(variants);
  // Palette words, then 512 indices of `bits` bits, which is 64 * bits bytes, then 4 more: 5
  // variants need 20 + 192 + 4 = 216 bytes.
  const std::uint64_t size = 4 * std::uint64_t{variants} + 64 * cell.bits + 4;
  if (offset + size > blob.size()) return base::Err(invalid_input("a palette cell lies outside the blob"));
  const std::uint8_t* indices = blob.data() + offset + 4 * std::uint64_t{variants};
  // The bit width can express more than the palette holds: 3 bits reach 7 where 5 variants end at
  // 4.
  for (std::uint32_t i = 0; i < kCellVoxels; ++i) {
    if (palette_index(indices, cell.bits, i) >= variants) {
      return base::Err(invalid_input("a palette index is out of range"));
    }
  }
  return cell;
}

}  // namespace

std::uint32_t PaletteVolume::sample(const world::IVec3& p) const {
  std::uint32_t q[3];
  for (int i = 0; i < 3; ++i) {
    q[i] = static_cast<std::uint32_t>(p[i]) - static_cast<std::uint32_t>(range_.offset[i]);
    // Positions below the offset wrap to large values and fail here too (offset + extent fits in 32 bits).
    if (q[i] >= range_.extent[i]) return 0;
  }
  // Cells run x fastest and z slowest, as do the voxels within a cell below.
  const std::size_t index =
      (std::size_t{q[2] / 8} * cell_counts_[1] + q[1] / 8) * cell_counts_[0] + q[0] / 8;
  const Cell& cell = cells_[index];
  const std::uint32_t i = (q[0] % 8) + 8 * (q[1] % 8) + 64 * (q[2] % 8);
  std::uint32_t word;
  if (cell.variants <= 1) {
    word = cell.value;
  } else if (cell.variants >= kRawVariants) {
    word = ByteReader::load_u32(blob_.data() + cell.value + 4 * i);
  } else {
    const std::uint8_t* palette = blob_.data() + cell.value;
    word = ByteReader::load_u32(palette + 4 * palette_index(palette + 4 * cell.variants, cell.bits, i));
  }
  // Any non-zero word is a voxel, even one whose low 24 bits are 0: it comes back as opaque black.
  return word == 0 ? 0 : (word & 0x00FFFFFFu) | 0xFF000000u;
}

ModelResult<PaletteVolume> read_palette_volume(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  if (BR_TRY(reader.u32()) != kMagic) {
    return base::Err(invalid_input("parsing a gvox palette format must begin with a valid magic number"));
  }
  world::GvoxRegionRange range;
  for (std::int32_t& o : range.offset) o = BR_TRY(reader.i32());
  for (std::uint32_t& e : range.extent) e = BR_TRY(reader.u32());
  const std::uint32_t blob_size = BR_TRY(reader.u32());
  const std::uint32_t channel_flags = BR_TRY(reader.u32());
  const std::uint32_t channel_n = BR_TRY(reader.u32());

  for (int i = 0; i < 3; ++i) {
    if (std::int64_t{range.offset[i]} + range.extent[i] > std::numeric_limits<std::int32_t>::max()) {
      return base::Err(invalid_input("the volume leaves the 32-bit coordinate range"));
    }
  }
  if (channel_n != static_cast<std::uint32_t>(std::popcount(channel_flags))) {
    return base::Err(invalid_input("the channel count does not match the channel flags"));
  }
  if ((channel_flags & 1u) == 0) {
    return base::Err(ModelError{ModelErrorKind::parse_adapter_requested_channel_not_present,
                                "Tried loading a region with a channel that wasn't present in the original data"});
  }

  // Cell and header counts in 64 bits with overflow checks: the header table must fit in the file.
  std::uint64_t cells = 1;
  for (std::uint32_t e : range.extent) {
    const std::uint64_t n = (std::uint64_t{e} + 7) / 8;
    // Dividing what remains, instead of multiplying first, keeps the product from overflowing. An
    // axis of extent 0 makes the cell count 0, and no headers are then read.
    if (n != 0 && cells > reader.remaining() / n) return base::Err(input_out_of_range());
    cells *= n;
  }
  if (cells != 0 && channel_n > reader.remaining() / 8 / cells) return base::Err(input_out_of_range());
  const std::span<const std::uint8_t> headers = BR_TRY(reader.bytes(cells * channel_n * 8));
  const std::span<const std::uint8_t> blob = BR_TRY(reader.bytes(blob_size));

  std::vector<PaletteVolume::Cell> colour_cells;
  // The checks above bound `cells` by the file's size, so this cannot reserve far more than the
  // file justifies.
  colour_cells.reserve(cells);
  for (std::uint64_t c = 0; c < cells; ++c) {
    // Colour is channel 0, so its header is the first of each cell's.
    const std::uint8_t* header = headers.data() + c * channel_n * 8;
    colour_cells.push_back(
        BR_TRY(check_cell(ByteReader::load_u32(header), ByteReader::load_u32(header + 4), blob)));
  }
  // Copied so that the volume does not depend on the caller's bytes after the read.
  std::vector<std::uint8_t> owned(blob.begin(), blob.end());
  owned.resize(owned.size() + 4);  // lets an index load read four bytes at the area's last byte
  return PaletteVolume(range, std::move(colour_cells), std::move(owned));
}

}  // namespace generation::map
