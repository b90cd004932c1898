/*
 * Decodes a .vxl byte stream into per-column bit masks plus one shared colour list, then answers
 * box queries from those masks. read_vxl expands each column into a scratch ColumnVoxels through
 * read_column, then packs its colours onto the end of the list in file height order. The box
 * queries rely on that order: column_word finds a colour by counting the coloured bits above it.
 * They take model coordinates, which height_mask flips into file heights.
 */
#include "game/generation/model/vxl_reader.h"

#include <algorithm>
#include <array>
#include <bit>

namespace generation::map {
namespace {

struct SpanHeader {
  std::uint32_t length;       // in 4-byte units including the header; 0 for the column's last span
  std::uint32_t top_start;    // first z of the top coloured run
  std::uint32_t top_end;      // last z of the top coloured run
  std::uint32_t air_start;    // z where this span's air run starts
};

ModelResult<SpanHeader> read_header(ByteReader& reader) {
  const std::span<const std::uint8_t> h = BR_TRY(reader.bytes(4));
  return SpanHeader{h[0], h[1], h[2], h[3]};
}

// Record bytes (blue, green, red, shade): the shade is dropped.
std::uint32_t colour_word(const std::uint8_t* record) {
  // Full alpha keeps a black voxel distinct from 0, the word for air. Bytes 33 22 11 (hex) give
  // 0xFF332211.
  return std::uint32_t{record[2]} | std::uint32_t{record[1]} << 8 | std::uint32_t{record[0]} << 16 | 0xFF000000u;
}

struct ColumnVoxels {
  // Starts full, so whatever no air run clears stays solid.
  std::uint64_t solid = ~std::uint64_t{0};
  std::uint64_t coloured = 0;
  std::array<std::uint32_t, 64> colours{};

  void set_air(std::uint32_t from, std::uint32_t to) {
    // Header heights go up to 255; the cap keeps the shift below 64. An empty or backwards range
    // clears nothing.
    for (std::uint32_t z = from; z < std::min<std::uint32_t>(to, VXL_SIZE_Z); ++z) solid &= ~(std::uint64_t{1} << z);
  }
  // Heights past the bottom are dropped.
  void set_colour(std::uint32_t z, const std::uint8_t* record) {
    if (z >= VXL_SIZE_Z) return;
    coloured |= std::uint64_t{1} << z;
    colours[z] = colour_word(record);
  }
};

ModelResult<void> read_column(ByteReader& reader, ColumnVoxels& column) {
  std::uint32_t z = 0;
  while (true) {
    const std::size_t start = reader.position();
    const SpanHeader span = BR_TRY(read_header(reader));
    column.set_air(z, span.top_start);
    // An end one before the start is a valid empty run: start 10, end 9 gives top = 0. Anything
    // lower would wrap the unsigned count.
    if (span.top_end + 1 < span.top_start) return base::Err(invalid_input("a vxl span's top run ends before it starts"));
    const std::uint32_t top = span.top_end + 1 - span.top_start;
    const std::span<const std::uint8_t> top_colours = BR_TRY(reader.bytes(std::uint64_t{top} * 4));
    for (std::uint32_t i = 0; i < top; ++i) column.set_colour(span.top_start + i, top_colours.data() + 4 * i);
    if (span.length == 0) return {};

    // Guards the subtraction below from wrapping. Length 4 with a top run of 1 leaves 2 bottom
    // colours.
    if (span.length - 1 < top) return base::Err(invalid_input("a vxl span is shorter than its top run"));
    const std::uint32_t bottom = span.length - 1 - top;
    const std::span<const std::uint8_t> bottom_colours = BR_TRY(reader.bytes(std::uint64_t{bottom} * 4));
    // The bottom run ends where the next span's air starts.
    const SpanHeader next = BR_TRY(read_header(reader));
    // The next header was read only for its air start, so step back and let the next pass read it
    // as its own. Length is at least 1 here, so each pass moves forward.
    reader.seek(start + 4 * std::size_t{span.length});
    if (next.air_start < bottom) return base::Err(invalid_input("a vxl span's bottom run starts above the column"));
    for (std::uint32_t i = 0; i < bottom; ++i) {
      // With air starting at 11 and one bottom colour, the colour lands on z 10.
      column.set_colour(next.air_start - bottom + i, bottom_colours.data() + 4 * i);
    }
    z = next.air_start;
  }
}

}  // namespace

ModelResult<VxlMap> read_vxl(std::span<const std::uint8_t> bytes, std::uint32_t size_x, std::uint32_t size_y) {
  BR_ASSERT(size_x > 0 && size_y > 0 && size_x <= VXL_SIZE_X && size_y <= VXL_SIZE_Y, "Unsupported vxl map size.");
  ByteReader reader(bytes);
  std::vector<VxlMap::Column> columns(std::size_t{size_x} * size_y);
  std::vector<std::uint32_t> colours;
  for (VxlMap::Column& out : columns) {
    ColumnVoxels column;
    BR_TRY(read_column(reader, column));
    out.solid = column.solid;
    out.coloured = column.coloured;
    out.first = static_cast<std::uint32_t>(colours.size());
    // Clears the lowest set bit each turn, so colours are appended from the smallest file height
    // down the column.
    for (std::uint64_t bits = column.coloured; bits != 0; bits &= bits - 1) {
      colours.push_back(column.colours[std::countr_zero(bits)]);
    }
  }
  return VxlMap(size_x, size_y, std::move(columns), std::move(colours));
}

namespace {

// The bits of the file heights of model heights lo to hi (both inside the map).
std::uint64_t height_mask(std::int32_t lo, std::int32_t hi) {
  const auto top = static_cast<std::uint32_t>(VXL_SIZE_Z - 1 - hi);     // the smallest file height
  const auto bottom = static_cast<std::uint32_t>(VXL_SIZE_Z - 1 - lo);  // the largest
  // Shifting by 64 would be undefined, hence the case for 63. Model heights 60 to 62 give top 1
  // and bottom 3: 0b1111 without bit 0, so 0b1110.
  const std::uint64_t up_to_bottom = bottom == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bottom + 1)) - 1;
  return up_to_bottom & ~((std::uint64_t{1} << top) - 1);
}

}  // namespace

std::optional<std::uint32_t> VxlMap::column_word(const Column& column, std::uint64_t mask) const {
  const std::uint64_t present = (column.solid | column.coloured) & mask;
  if (present == 0) return 0u;
  // Air mixed with voxels can't agree, since no voxel's word is 0.
  if (present != mask) return std::nullopt;
  const std::uint64_t coloured = column.coloured & mask;
  if (coloured == 0) return VXL_INTERIOR_COLOUR;
  // The colours of a column's coloured voxels lie in height order, so those inside the mask lie side by side.
  const std::uint32_t* colours = colours_.data() + column.first + std::popcount(column.coloured & ((mask & -mask) - 1));
  // With mask 0b1110 and coloured 0b1011, one coloured bit lies before the mask, so this is the
  // column's second colour.
  const std::uint32_t word = colours[0];
  // Uncoloured voxels in the mask sample the interior colour, so the coloured ones must match it.
  if (coloured != mask && word != VXL_INTERIOR_COLOUR) return std::nullopt;
  const int count = std::popcount(coloured);
  for (int i = 1; i < count; ++i) {
    if (colours[i] != word) return std::nullopt;
  }
  return word;
}

std::optional<std::uint32_t> VxlMap::uniform_word(const world::IVec3& lo, const world::IVec3& hi) const {
  const std::int32_t size[3] = {static_cast<std::int32_t>(size_x_), static_cast<std::int32_t>(size_y_),
                                static_cast<std::int32_t>(VXL_SIZE_Z)};
  std::int32_t from[3], to[3];
  std::optional<std::uint32_t> word;
  for (int a = 0; a < 3; ++a) {
    from[a] = std::max(lo[a], 0);
    to[a] = std::min(hi[a], size[a] - 1);
    if (from[a] > to[a]) return 0u;  // the whole box lies outside the map
    // The clipped-off positions sample 0, so every column inside must be air too.
    if (from[a] != lo[a] || to[a] != hi[a]) word = 0u;
  }
  const std::uint64_t mask = height_mask(from[2], to[2]);
  for (std::int32_t y = from[1]; y <= to[1]; ++y) {
    for (std::int32_t x = from[0]; x <= to[0]; ++x) {
      const std::optional<std::uint32_t> here = column_word(column(x, y), mask);
      if (!here || (word && *here != *word)) return std::nullopt;
      word = here;
    }
  }
  return word;
}

bool VxlMap::all_solid(const world::IVec3& lo, const world::IVec3& hi) const {
  const std::int32_t size[3] = {static_cast<std::int32_t>(size_x_), static_cast<std::int32_t>(size_y_),
                                static_cast<std::int32_t>(VXL_SIZE_Z)};
  for (int a = 0; a < 3; ++a) {
    // Unlike uniform_word, no clipping: a position outside the map is never solid. This also keeps
    // the heights valid for height_mask.
    if (lo[a] < 0 || hi[a] >= size[a] || lo[a] > hi[a]) return false;
  }
  const std::uint64_t mask = height_mask(lo[2], hi[2]);
  for (std::int32_t y = lo[1]; y <= hi[1]; ++y) {
    for (std::int32_t x = lo[0]; x <= hi[0]; ++x) {
      const Column& here = column(x, y);
      if (((here.solid | here.coloured) & mask) != mask) return false;
    }
  }
  return true;
}

}  // namespace generation::map
