/*
 * Compares the block-wise set operations with a plain set of coordinate triples, over 300 rounds
 * of generated maps, and adds cases whose results can be worked out by hand. random_map() fills a
 * map and its reference with the same cells, and cells_of() turns a result back into triples for
 * the comparison.
 */
#include "game/chunk/chunk_mask_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

namespace chunk {
namespace {

using Cells = std::set<std::tuple<int, int, int>>;

Cells cells_of(const ChunkMaskMap& map) {
  Cells cells;
  map.for_each_cell([&](const glm::ivec3& c) { cells.emplace(c.x, c.y, c.z); });
  return cells;
}

ChunkMaskMap random_map(std::mt19937& random, Cells& reference) {
  ChunkMaskMap map;
  // The range covers blocks on both sides of zero and is small enough for two maps to share cells.
  std::uniform_int_distribution<int> coordinate(-12, 12);
  std::uniform_int_distribution<int> count(0, 200);
  for (int n = count(random); n > 0; --n) {
    const glm::ivec3 cell(coordinate(random), coordinate(random), coordinate(random));
    map.set_chunk(cell, true);
    // A cell drawn twice leaves one entry here and one bit in the map.
    reference.emplace(cell.x, cell.y, cell.z);
  }
  return map;
}

TEST(ChunkMaskMap, BitsAndKeysOfNegativeChunks) {
  EXPECT_EQ(block_key({-1, 0, 0}), (BlockKey{-4, 0, 0}));
  EXPECT_EQ(block_bit({-1, 0, 0}), 3u);
  EXPECT_EQ(block_key({4, -5, 17}), (BlockKey{4, -8, 16}));
  // Since -5 is -8 + 3, the bit is 0 + 4 * 3 + 16 * 1 = 28.
  EXPECT_EQ(block_bit({4, -5, 17}), 28u);
}

TEST(ChunkMaskMap, TranslatedAndSubtractAgreeWithAPerChunkReference) {
  std::mt19937 random(7);
  // Covers both signs, whole-block moves such as -8 and 4, and moves that split a block.
  std::uniform_int_distribution<int> offset(-9, 9);
  for (int round = 0; round < 300; ++round) {
    Cells a_cells, b_cells;
    const ChunkMaskMap a = random_map(random, a_cells);
    const ChunkMaskMap b = random_map(random, b_cells);
    const glm::ivec3 by(offset(random), offset(random), offset(random));

    Cells moved;
    for (const auto& [x, y, z] : a_cells) moved.emplace(x + by.x, y + by.y, z + by.z);
    const ChunkMaskMap translated = a.translated(by);
    EXPECT_EQ(cells_of(translated), moved) << round;
    // The cell comparison cannot show a stored zero mask, so that is checked separately.
    for (const auto& [key, mask] : translated) EXPECT_NE(mask, 0u);

    Cells difference;
    for (const auto& cell : a_cells)
      if (!b_cells.contains(cell)) difference.insert(cell);
    ChunkMaskMap subtracted = a;
    subtracted.subtract(b);
    EXPECT_EQ(cells_of(subtracted), difference) << round;
    for (const auto& [key, mask] : subtracted) EXPECT_NE(mask, 0u);
  }
}

TEST(ChunkMaskMap, AFullRegionMovedByOneOnEachAxisSpreadsOverEightRegions) {
  ChunkMaskMap full;
  full.insert_or_assign({0, 0, 0}, ~std::uint64_t{0});
  // On each axis three of the four layers stay and one crosses: 3 * 3 * 3 = 27 cells stay, 9 cross
  // one face, 3 cross an edge and 1 a corner, and 27 + 3 * 9 + 3 * 3 + 1 = 64.
  const ChunkMaskMap moved = full.translated({1, 1, 1});
  auto count = [&](BlockKey key) { return __builtin_popcountll(moved.mask(key)); };
  EXPECT_EQ(count({0, 0, 0}), 27);
  EXPECT_EQ(count({4, 0, 0}), 9);
  EXPECT_EQ(count({0, 4, 0}), 9);
  EXPECT_EQ(count({0, 0, 4}), 9);
  EXPECT_EQ(count({4, 4, 0}), 3);
  EXPECT_EQ(count({4, 0, 4}), 3);
  EXPECT_EQ(count({0, 4, 4}), 3);
  EXPECT_EQ(count({4, 4, 4}), 1);
  EXPECT_EQ(moved.size(), 8u);
}

TEST(ChunkMaskMap, SmallCases) {
  ChunkMaskMap origin;
  origin.set_chunk({0, 0, 0}, true);
  const ChunkMaskMap left = origin.translated({-1, 0, 0});
  EXPECT_EQ(left.mask({-4, 0, 0}), std::uint64_t{1} << 3);
  EXPECT_EQ(left.cell_count(), 1u);
  EXPECT_EQ(origin.translated({0, 0, 0}), origin);
  EXPECT_TRUE(ChunkMaskMap().translated({5, 5, 5}).empty());

  ChunkMaskMap copy = origin;
  copy.subtract(origin);
  EXPECT_TRUE(copy.empty());
  copy = origin;
  copy.subtract(ChunkMaskMap());
  EXPECT_EQ(copy, origin);
  copy.remove({8, 8, 8});
  EXPECT_EQ(copy, origin);
}

TEST(ChunkMaskMap, ScaledCellsShiftAndMeasureInWrappingArithmetic) {
  ChunkMaskMap map;
  map.set_chunk({1, 2, 3}, true);
  // The cell becomes (256, 512, 768); its differences are 44, 0 and 68, and the largest counts.
  EXPECT_THAT(map.scaled_cells(8, {300, 512, 700}),
              testing::ElementsAre(ChunkMaskMap::ScaledCell{68, {256, 512, 768}}));
  // The shift is taken modulo 32, and the difference wraps instead of overflowing.
  EXPECT_THAT(map.scaled_cells(40, {300, 512, 700}),
              testing::ElementsAre(ChunkMaskMap::ScaledCell{68, {256, 512, 768}}));
  ChunkMaskMap far;
  far.set_chunk({0, 0, 0}, true);
  EXPECT_EQ(far.scaled_cells(0, {INT32_MIN, 0, 0})[0].distance, 2147483648u);
  // Cells of one block come in ascending bit order.
  map.set_chunk({0, 0, 0}, true);
  const auto cells = map.scaled_cells(0, {0, 0, 0});
  // Stops here on a wrong count, before the elements are indexed.
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].position, glm::ivec3(0, 0, 0));
  EXPECT_EQ(cells[1].position, glm::ivec3(1, 2, 3));
}

}  // namespace
}  // namespace chunk
