/*
 * Tests the palette format through ModelParser, from file bytes to sampled colour words. Small
 * files are built in memory, parsed and probed at chosen positions, which covers the three cell
 * encodings, cells cut by the volume's edge, cell order and a second channel. The last test feeds
 * in broken files and expects an exact error for each.
 */
#include "game/generation/model/palette_reader.h"

#include <gtest/gtest.h>

#include "game/generation/model/model_fixtures.h"
#include "game/generation/model/model_parser.h"

namespace generation::map {
namespace {

using namespace fixtures;
using world::IVec3;

// Stored words come back with bits 24-31 set, so that every non-zero word is a visible voxel.
TEST(PaletteReader, TinyVolumeSamplesAllThreeCellEncodings) {
  const Bytes bytes = tiny_gvox();
  // The size adds up as 40 header bytes, three cell headers of 8, a five-entry palette cell of 216
  // and a raw cell of 2048.
  ASSERT_EQ(bytes.size(), 2328u);
  auto parsed = ModelParser::parse(ModelFormat::gvox_palette, bytes);
  ASSERT_TRUE(parsed) << display(parsed.error());
  const ModelParser& model = **parsed;
  const world::GvoxRegionRange& r = model.range();
  EXPECT_EQ(IVec3(r.offset[0], r.offset[1], r.offset[2]), IVec3(-8, 0, 2));
  EXPECT_EQ(IVec3(r.extent[0], r.extent[1], r.extent[2]), IVec3(24, 8, 8));
  // The volume starts at (-8, 0, 2), so (-3, 0, 2) is voxel 5 of the first cell, whose 3-bit index
  // covers bits 15 to 17. Raw words count up from 0xA00000 by voxel number: (11, 1, 2) is voxel 3
  // + 8 = 11, hence 0x0B. The last four positions lie one step outside a face.
  const std::vector<std::pair<IVec3, std::uint32_t>> samples = {
      {{-6, 0, 2}, 0xFFFFFFFFu},  // palette cell, index 4
      {{-3, 0, 2}, 0xFF00FF00u},  // index 2, crossing a byte
      {{-7, 2, 5}, 0xFF0000FFu},
      {{-1, 7, 9}, 0xFFFF0000u},  // the last voxel of the cell
      {{-8, 0, 2}, 0u},           // palette word 0: no voxel
      {{0, 0, 2}, 0xFF00FF00u},   // uniform cell
      {{7, 7, 9}, 0xFF00FF00u},
      {{8, 0, 2}, 0xFFA00000u},  // raw cell
      {{11, 1, 2}, 0xFFA0000Bu},
      {{15, 7, 9}, 0xFFA001FFu},
      {{16, 0, 2}, 0u},
      {{-9, 0, 2}, 0u},
      {{0, 8, 2}, 0u},
      {{0, 0, 1}, 0u},
  };
  for (const auto& [p, colour] : samples) EXPECT_EQ(model.sample(p), colour) << world::to_string(p);
}

TEST(PaletteReader, PartialCellsAndAnEmptyVolume) {
  // 10 x 1 x 1 voxels: two cells along x, the second holding only x = 8 and 9.
  const Bytes partial = palette_file({{0, 0, 0}, {10, 1, 1}, 0, 1, 1}, {{1, 0x11u}, {1, 0x22u}}, {});
  auto parsed = ModelParser::parse(ModelFormat::gvox_palette, partial);
  ASSERT_TRUE(parsed) << display(parsed.error());
  EXPECT_EQ((*parsed)->sample({7, 0, 0}), 0xFF000011u);
  EXPECT_EQ((*parsed)->sample({9, 0, 0}), 0xFF000022u);
  // x = 10 still falls within the second cell, which is uniform, so it is the extent test and not
  // the cell data that yields 0. The same holds for y = 1 below.
  EXPECT_EQ((*parsed)->sample({10, 0, 0}), 0u);
  EXPECT_EQ((*parsed)->sample({9, 1, 0}), 0u);

  auto empty = ModelParser::parse(ModelFormat::gvox_palette, palette_file({{5, 5, 5}, {0, 4, 4}, 0, 1, 1}, {}, {}));
  ASSERT_TRUE(empty) << display(empty.error());
  EXPECT_EQ((*empty)->range().extent[0], 0u);
  // With no cells stored, sampling must return at the extent test before it looks one up.
  EXPECT_EQ((*empty)->sample({5, 5, 5}), 0u);
}

// Cell (i, j, k) of the grid is header i + 2j + 4k of a 2 x 2 x 2 grid: x fastest, z slowest.
TEST(PaletteReader, CellsRunXThenYThenZ) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;
  // Each cell is uniform with its own word, so a swapped axis shows up as a wrong colour.
  for (std::uint32_t c = 0; c < 8; ++c) cells.push_back({1, 0x10u + c});
  const Bytes file = palette_file({{-8, 0, 8}, {16, 16, 16}, 0, 1, 1}, cells, {});
  auto parsed = ModelParser::parse(ModelFormat::gvox_palette, file);
  ASSERT_TRUE(parsed) << display(parsed.error());
  for (std::uint32_t c = 0; c < 8; ++c) {
    // The bits of c select x, y and z, and the added 1, 2 and 3 move the point off the cell's
    // corner. For c = 5 this is (1, 2, 19), in cell (1, 0, 1), header 1 + 4 = 5.
    const IVec3 p(-8 + 8 * static_cast<int>(c & 1) + 1, 8 * static_cast<int>((c >> 1) & 1) + 2,
                  8 + 8 * static_cast<int>(c >> 2) + 3);
    EXPECT_EQ((*parsed)->sample(p), 0xFF000010u + c) << world::to_string(p);
  }
}

TEST(PaletteReader, SecondChannelHeadersAreSkipped) {
  // Colour and normal in two cells: two headers per cell, colour first.
  const Bytes file =
      palette_file({{0, 0, 0}, {16, 8, 8}, 0, 3, 2}, {{1, 0xABu}, {1, 0xCDu}, {1, 0xEFu}, {1, 0x12u}}, {});
  auto parsed = ModelParser::parse(ModelFormat::gvox_palette, file);
  ASSERT_TRUE(parsed) << display(parsed.error());
  EXPECT_EQ((*parsed)->sample({3, 3, 3}), 0xFF0000ABu);
  // The second cell's colour is header 2. Stepping by one header instead of two would return 0xCD,
  // the first cell's other channel.
  EXPECT_EQ((*parsed)->sample({9, 3, 3}), 0xFF0000EFu);
}

TEST(PaletteReader, BrokenFilesGiveErrors) {
  const ModelError past_end{ModelErrorKind::invalid_parameter, "Input index out-of-range."};
  const Bytes tiny = tiny_gvox();
  Bytes bad_magic = tiny;
  // Byte 3 is the zero that ends the magic number.
  bad_magic[3] = 1;
  // Three-entry palette whose first index is 3.
  Bytes bad_index;
  for (std::uint32_t w : {1u, 2u, 3u}) put_u32(bad_index, w);
  // Three entries need 2 bits per index, so 512 indices take 128 bytes, plus the 4 that follow
  // them.
  Bytes indices(64 * 2 + 4, 0);
  indices[0] = 0x03;
  put_bytes(bad_index, indices);
  // The numbers sit just past their limits: 39 bytes is one short of the header and 60 is four
  // short of the three cell headers. An offset of 2147483640 plus 16 passes 2147483647, a
  // five-entry palette needs 216 bytes where 100 are given, and a raw cell at offset 4 ends at
  // 2052 in a blob of 2048.
  const std::vector<std::tuple<const char*, Bytes, ModelError>> cases = {
      {"empty", {}, past_end},
      {"bad magic", bad_magic,
       invalid_input("parsing a gvox palette format must begin with a valid magic number")},
      {"no colour channel", palette_file({{0, 0, 0}, {8, 8, 8}, 0, 2, 1}, {{1, 5}}, {}),
       ModelError{ModelErrorKind::parse_adapter_requested_channel_not_present,
                  "Tried loading a region with a channel that wasn't present in the original data"}},
      {"channel count disagrees with the flags", palette_file({{0, 0, 0}, {8, 8, 8}, 0, 1, 2}, {{1, 5}, {1, 5}}, {}),
       invalid_input("the channel count does not match the channel flags")},
      {"header cut short", Bytes(tiny.begin(), tiny.begin() + 39), past_end},
      {"cell headers cut short", Bytes(tiny.begin(), tiny.begin() + 60), past_end},
      {"blob cut short", Bytes(tiny.begin(), tiny.end() - 1), past_end},
      {"huge extent in a small file", palette_file({{0, 0, 0}, {0x7FFFFFF0u, 0x7FFFFFF0u, 0x7FFFFFF0u}, 0, 1, 1}, {}, {}),
       past_end},
      {"past the 32-bit end", palette_file({{2147483640, 0, 0}, {16, 8, 8}, 0, 1, 1}, {{1, 5}, {1, 5}}, {}),
       invalid_input("the volume leaves the 32-bit coordinate range")},
      {"palette outside the blob", palette_file({{0, 0, 0}, {8, 8, 8}, 100, 1, 1}, {{5, 0}}, Bytes(100)),
       invalid_input("a palette cell lies outside the blob")},
      {"palette offset past the blob", palette_file({{0, 0, 0}, {8, 8, 8}, 216, 1, 1}, {{5, 0xFFFFFFF0u}}, Bytes(216)),
       invalid_input("a palette cell lies outside the blob")},
      {"raw cell outside the blob", palette_file({{0, 0, 0}, {8, 8, 8}, 2048, 1, 1}, {{368, 4}}, Bytes(2048)),
       invalid_input("a raw cell lies outside the blob")},
      {"palette index out of range",
       palette_file({{0, 0, 0}, {8, 8, 8}, static_cast<std::uint32_t>(bad_index.size()), 1, 1}, {{3, 0}}, bad_index),
       invalid_input("a palette index is out of range")},
  };
  for (const auto& [name, file, error] : cases) {
    // Names the case in a failure message, since all of them share the same checks.
    SCOPED_TRACE(name);
    auto parsed = ModelParser::parse(ModelFormat::gvox_palette, file);
    // Must stop the test here on success, because the next line reads the error.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace generation::map
