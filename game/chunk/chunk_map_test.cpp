/*
 * Checks the cell sets on hand-picked values and the chunk map through a framework context. The
 * set tests compare results with sets built by cells(), so equality covers stored blocks as well
 * as bits. The map tests load and unload chunks through mutable access, then run the context and
 * read what the Seen system recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "game/chunk/chunk_map.h"
#include "game/chunk/chunk_mask_map.h"
#include "kestrine/test_support.h"

namespace chunk {
namespace {

using framework::InstallSystem;

// The second case by hand: -6 rounds down to -8 and leaves 2, so (5, -6, 7) has key (4, -8, 4) and
// bit 1 + 4 * 2 + 16 * 3 = 57. The last case puts the 32-bit limits through the same masking.
TEST(ChunkMaskMap, KeysAndBits) {
  const struct {
    glm::ivec3 cell;
    BlockKey key;
    unsigned bit;
  } cases[] = {
      {{-1, 0, 0}, {-4, 0, 0}, 3},
      {{5, -6, 7}, {4, -8, 4}, 57},
      {{0, 0, 0}, {0, 0, 0}, 0},
      {{-2147483647 - 1, 3, 2147483647}, {-2147483647 - 1, 0, 2147483644}, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_key(c.cell), c.key);
    EXPECT_EQ(block_bit(c.cell), c.bit);
    ChunkMaskMap set;
    EXPECT_FALSE(set.set_chunk(c.cell, true));
    EXPECT_EQ(set.mask(c.key), std::uint64_t{1} << c.bit);
    EXPECT_TRUE(set.contains(c.cell));
  }
}

TEST(ChunkMaskMap, ClearingTheLastBitRemovesTheBlock) {
  ChunkMaskMap set;
  EXPECT_FALSE(set.set_chunk({1, 1, 1}, false));  // absent block: unchanged
  EXPECT_TRUE(set.empty());
  set.set_chunk({1, 1, 1}, true);
  // Shares the block of (1, 1, 1), so clearing one of the two must keep the block and clearing the
  // second must drop it.
  set.set_chunk({2, 1, 1}, true);
  EXPECT_TRUE(set.set_chunk({1, 1, 1}, true));
  EXPECT_TRUE(set.set_chunk({1, 1, 1}, false));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.set_chunk({2, 1, 1}, false));
  EXPECT_TRUE(set.empty());
  // A zero mask must not create a block, or empty() would report false for a set without cells.
  set.insert_or_assign({0, 0, 4}, 0);
  EXPECT_TRUE(set.empty());
}

ChunkMaskMap cells(std::initializer_list<glm::ivec3> list) {
  ChunkMaskMap set;
  for (const glm::ivec3& cell : list) set.set_chunk(cell, true);
  return set;
}

TEST(ChunkMaskMap, IntersectAndSubtractWorkOnWholeMasks) {
  const ChunkMaskMap a = cells({{0, 0, 0}, {1, 0, 0}, {8, 0, 0}, {-5, 0, 0}});
  const ChunkMaskMap b = cells({{1, 0, 0}, {9, 0, 0}, {-5, 0, 0}, {100, 0, 0}});

  ChunkMaskMap both = a;
  both.intersect(b);
  EXPECT_EQ(both, cells({{1, 0, 0}, {-5, 0, 0}}));

  // Both directions of the walk (the smaller map is walked).
  ChunkMaskMap only_a = a;
  only_a.subtract(b);
  EXPECT_EQ(only_a, cells({{0, 0, 0}, {8, 0, 0}}));
  ChunkMaskMap small = cells({{-5, 0, 0}});
  small.subtract(a);
  EXPECT_TRUE(small.empty());

  ChunkMaskMap removed = a;
  // The argument is a block key, not a cell: the block at 0 also holds (1, 0, 0), so both cells
  // go.
  removed.remove({0, 0, 0});
  EXPECT_EQ(removed, cells({{8, 0, 0}, {-5, 0, 0}}));
}

// A radius of 256 admits squared distances up to 1, the centre and its six face neighbours; 257
// admits 2 and adds the twelve edge neighbours, giving 19. From 4096 on the counts stay the same
// because the radius is capped.
TEST(RegionsInRadius, CountsForTheRadiusSteps) {
  const struct {
    std::uint32_t radius;
    std::size_t inner, outer;
  } cases[] = {{0, 7, 25},         {1, 7, 25},         {256, 7, 25},       {257, 19, 57},
               {512, 33, 87},      {4096, 17077, 19843}, {5000, 17077, 19843}, {0xFFFFFFFFu, 17077, 19843}};
  for (const auto& c : cases) {
    const auto [inner, outer] = regions_in_radius(c.radius);
    EXPECT_EQ(inner.cell_count(), c.inner) << c.radius;
    EXPECT_EQ(outer.cell_count(), c.outer) << c.radius;
    // The outer set holds the inner one.
    ChunkMaskMap rest = inner;
    rest.subtract(outer);
    EXPECT_TRUE(rest.empty()) << c.radius;
  }
}

// ---- the chunk map ----

struct Seen {
  // Loads are recorded as 1 and unloads as -1 in one list, so the order across both event types
  // can be checked.
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::ChunkLoaded>([](Seen& self, const on::ChunkLoaded& e) { self.events.push_back({1, e.position}); }),
        framework::on<on::ChunkUnloaded>(
            [](Seen& self, const on::ChunkUnloaded& e) { self.events.push_back({-1, e.position}); }));
  }
  std::vector<std::pair<int, glm::ivec3>> events;
};

TEST(ChunkMap, LoadAndUnloadKeepBothMapsAndRaiseEvents) {
  framework::Context side;
  side.flush(InstallSystem::of<Seen>(), InstallSystem::of<ChunkMap>());
  const kestrine::Context context = kestrine::Context::create();
  const kestrine::Object a = context.allocate<kestrine::testing::Grid>(1);
  const kestrine::Object b = context.allocate<kestrine::testing::Grid>(1);
  {
    auto map = side.get_mut<ChunkMap>();
    map->load_chunk({-1, 0, 0}, a, false);
    map->load_chunk({5, -6, 7}, b, true);
    EXPECT_EQ(map->loaded(), cells({{-1, 0, 0}, {5, -6, 7}}));
    EXPECT_EQ(map->find({-1, 0, 0})->tree, a);
    EXPECT_EQ(map->find({0, 0, 0}), nullptr);
  }
  {
    auto map = side.get_mut<ChunkMap>();
    // The edit goes through the pointer into the map, and the unloaded value must carry it out.
    map->find({-1, 0, 0})->modified = true;  // an edit
    const LoadedChunk first = map->unload_chunk({-1, 0, 0});
    EXPECT_EQ(first.tree, a);
    EXPECT_TRUE(first.modified);
    EXPECT_TRUE(map->unload_chunk({5, -6, 7}).modified);
    EXPECT_TRUE(map->loaded().empty());
    EXPECT_TRUE(map->chunks().empty());
  }
  side.run();
  using E = std::pair<int, glm::ivec3>;
  EXPECT_THAT(side.get<Seen>()->events,
              testing::ElementsAre(E{1, {-1, 0, 0}}, E{1, {5, -6, 7}}, E{-1, {-1, 0, 0}}, E{-1, {5, -6, 7}}));
}

TEST(ChunkMapDeathTest, LoadingTwiceOrUnloadingAnAbsentChunkStops) {
  framework::Context side;
  side.flush(InstallSystem::of<ChunkMap>());
  // An empty handle will do, as both checks look at the position alone.
  side.get_mut<ChunkMap>()->load_chunk({1, 2, 3}, kestrine::Object(), false);
  EXPECT_DEATH(side.get_mut<ChunkMap>()->load_chunk({1, 2, 3}, kestrine::Object(), false),
               "Chunk was already loaded\\.");
  EXPECT_DEATH((void)side.get_mut<ChunkMap>()->unload_chunk({1, 2, 4}), "Chunk was not loaded\\.");
}

}  // namespace
}  // namespace chunk
