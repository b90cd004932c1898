#include "game/server/region_loader/region_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/server/generation_manager/region.h"
#include "game/server/region_loader/region_loader_fixture.h"
#include "game/voxel/downscale/downscale.h"

namespace region_loader {
namespace {

using namespace testing_support;
using ScaledCell = chunk::ChunkMaskMap::ScaledCell;

chunk::ChunkMaskMap set_of(const std::vector<glm::ivec3>& cells) {
  chunk::ChunkMaskMap set;
  for (const glm::ivec3& cell : cells) set.set_chunk(cell, true);
  return set;
}

TEST(RequestedCells, CornersAreMeasuredNearestFirstWithTiesInSetOrder) {
  // The player at voxel (10, 0, 0); level-9 cells (0, 0, 0) and (-1, 0, 0) have corners 0 and -512.
  EXPECT_THAT(requested_cells(set_of({{-1, 0, 0}, {0, 0, 0}}), 9, {10, 0, 0}),
              testing::ElementsAre(ScaledCell{10, {0, 0, 0}}, ScaledCell{522, {-512, 0, 0}}));
  // Equal distances keep the set's order (cells of one block in ascending bit order).
  EXPECT_THAT(requested_cells(set_of({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), 8, {128, 128, 128}),
              testing::ElementsAre(ScaledCell{128, {256, 0, 0}}, ScaledCell{128, {0, 256, 0}},
                                   ScaledCell{128, {0, 0, 256}}));
}

TEST(RequestedCells, FarCellsAreDroppedAndOnlyTheNearestGoOn) {
  // 16,384 voxels is the farthest kept: level-9 cell 32 is kept, 33 is not; a far block goes whole.
  EXPECT_THAT(requested_cells(set_of({{32, 0, 0}, {33, 0, 0}, {-1000, 0, 0}}), 9, {0, 0, 0}),
              testing::ElementsAre(ScaledCell{16384, {16384, 0, 0}}));

  // 32 x 32 x 8 = 8,192 cells within reach: the nearest 4,096 remain, in order, ties in set order.
  std::vector<glm::ivec3> cells;
  for (int x = -16; x < 16; ++x)
    for (int y = -16; y < 16; ++y)
      for (int z = 0; z < 8; ++z) cells.emplace_back(x, y, z);
  const chunk::ChunkMaskMap set = set_of(cells);
  const std::vector<ScaledCell> kept = requested_cells(set, 8, {0, 0, 0});
  ASSERT_EQ(kept.size(), kMaxRequestCells);
  std::vector<ScaledCell> all = set.scaled_cells(8, {0, 0, 0});
  std::stable_sort(all.begin(), all.end(), [](const ScaledCell& a, const ScaledCell& b) { return a.distance < b.distance; });
  all.resize(kMaxRequestCells);
  EXPECT_EQ(kept, all);
}

TEST(RequestedCells, AClientsWholeWindowIsKeptAtEveryLevel) {
  // A client asks for at most 15 x 15 x 15 cells a level around its own cell; the bounds on a request's walk and on
  // what goes on to the sort must never cut that, wherever the window falls across blocks.
  for (std::uint8_t level = 8; level <= 10; ++level) {
    for (const glm::ivec3& centre : {glm::ivec3(0, 0, 0), glm::ivec3(-5, 2, 9), glm::ivec3(1 << 12, -(1 << 12), 3)}) {
      std::vector<glm::ivec3> cells;
      for (int x = -7; x <= 7; ++x)
        for (int y = -7; y <= 7; ++y)
          for (int z = -7; z <= 7; ++z) cells.push_back(centre + glm::ivec3(x, y, z));
      const glm::ivec3 player = centre * (1 << level) + (1 << (level - 1));
      EXPECT_EQ(requested_cells(set_of(cells), level, player).size(), 15u * 15u * 15u) << int{level};
    }
  }
}

TEST(RequestedCells, BlocksNotKeyedByTheirFirstCellAreIgnored) {
  // A peer's set may key a block anywhere; only a key with each coordinate a multiple of 4 is the block's first
  // cell, and any other would name cells twice or slip past the subtraction of the load range.
  chunk::ChunkMaskMap set;
  set.insert_or_assign({1, 0, 0}, 1);       // would be cell (1, 0, 0)
  set.insert_or_assign({0, -3, 0}, 1);      // would be cell (0, -3, 0)
  set.insert_or_assign({0, 0, 0}, 1u << 1);  // cell (1, 0, 0)
  EXPECT_THAT(requested_cells(set, 8, {0, 0, 0}), testing::ElementsAre(ScaledCell{256, {256, 0, 0}}));
}

class RegionRequestTest : public RegionLoaderFixture {};

TEST_F(RegionRequestTest, MissingRegionsAreQueuedNearestFirstWithTheirDistances) {
  const ecs::Entity player = spawn_player({10, 0, 0});
  EXPECT_THAT(request(player, 9, {{-1, 0, 0}, {0, 0, 0}}), testing::IsEmpty());
  EXPECT_EQ(queue().priority(key(0, 0, 0, 9)), 10u);
  EXPECT_EQ(queue().priority(key(-512, 0, 0, 9)), 522u);
  EXPECT_EQ(queue().pop(), key(0, 0, 0, 9));
  EXPECT_EQ(queue().pop(), key(-512, 0, 0, 9));
  EXPECT_TRUE(recorder().fatal.empty());
}

TEST_F(RegionRequestTest, StoredAndCachedRegionsAreAnsweredNearestFirstAndCached) {
  const ecs::Entity player = spawn_player({10, 0, 0});
  store_region(key(-512, 0, 0, 9), uniform_region(5));
  side.get_mut<RegionLoader>()->region_cache.put(key(0, 0, 0, 9), uniform_region(6));
  EXPECT_THAT(request(player, 9, {{-1, 0, 0}, {0, 0, 0}}), testing::ElementsAre(key(0, 0, 0, 9), key(-512, 0, 0, 9)));
  EXPECT_EQ(recorder().loaded.back().player, player);
  EXPECT_EQ(recorder().loaded.back().regions[1].second, uniform_region(5));
  EXPECT_TRUE(side.get<RegionLoader>()->region_cache.contains(key(-512, 0, 0, 9)));
  EXPECT_EQ(queue().queued(), 0u);
}

TEST_F(RegionRequestTest, TheRegionCrossingTheBudgetIsTheLastVisited) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  for (int x = 0; x < 4; ++x)
    side.get_mut<RegionLoader>()->region_cache.put(key(x * 512, 0, 0, 9), sized_region(1'000'000));
  EXPECT_EQ(answered_cost(sized_region(1'000'000)), 1'000'512u);
  // Totals 1,000,512, 2,001,024 and 3,001,536: the third crosses the budget; the fourth and the missing fifth are
  // not visited.
  EXPECT_THAT(request(player, 9, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}),
              testing::ElementsAre(key(0, 0, 0, 9), key(512, 0, 0, 9), key(1024, 0, 0, 9)));
  EXPECT_EQ(queue().queued(), 0u);
}

TEST_F(RegionRequestTest, LevelEightCellsInTheLoadRangeAreNeverAnswered) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  const std::uint32_t radius = side.get<RegionProvoker>()->radius;
  const int outside = static_cast<int>(radius / 256) + 3;
  load_chunk({0, 0, 0}, terrain());
  load_chunk({outside, 0, 0}, terrain());
  EXPECT_THAT(request(player, 8, {{0, 0, 0}, {1, 0, 0}, {outside, 0, 0}}),
              testing::ElementsAre(key(outside * 256, 0, 0, 8)));
  EXPECT_EQ(queue().queued(), 0u);  // (1, 0, 0) is in range: neither answered nor queued
  EXPECT_THAT(request(player, 8, {{0, 0, 0}, {1, 0, 0}}), testing::IsEmpty());
  EXPECT_EQ(queue().queued(), 0u);
  // A block keyed off its first cell does not slip a chunk of the load range past the filter.
  chunk::RegionSet shifted;
  shifted.masks.insert_or_assign({1, 0, 0}, 1);
  side.flush(RegionRequest{player, std::move(shifted), 8});
  EXPECT_THAT(recorder().loaded.back().regions, testing::IsEmpty());
  EXPECT_EQ(queue().queued(), 0u);
}

TEST_F(RegionRequestTest, ALoadedChunkIsAnsweredWithItsCurrentCompressedForm) {
  const ecs::Entity player = spawn_player({30 * 256, 0, 0});
  load_chunk({0, 0, 0}, terrain());
  store_chunk({0, 0, 0}, uniform_region(9));  // older than the loaded chunk
  EXPECT_THAT(request(player, 8, {{0, 0, 0}}), testing::ElementsAre(key(0, 0, 0, 8)));
  EXPECT_EQ(decompressed(recorder().loaded.back().regions[0].second).voxel(40, 30, 20),
            terrain_tree().voxel(40, 30, 20));
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(recorder().loaded.back().regions[0].second), terrain_tree()));
}

TEST_F(RegionRequestTest, NothingToAnswerGivesAnEmptyReplyAndLeavesTheClockAlone) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  const ecs::Entity without_transform =
      side.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Provoker{});
  const ecs::Entity gone = spawn_player({0, 0, 0});
  side.get_mut<game::world::EntityWorld>()->world_mut().despawn(gone);
  store_region(key(0, 0, 0, 9), uniform_region(1));
  struct Case {
    const char* what;
    ecs::Entity player;
    std::vector<glm::ivec3> cells;
    std::uint8_t level = 9;
  };
  const Case cases[] = {
      {"empty set", player, {}},
      {"no transform", without_transform, {{0, 0, 0}}},
      {"despawned player", gone, {{0, 0, 0}}},
      {"a level no client asks for", player, {{0, 0, 0}}, 11},
  };
  for (const Case& c : cases) {
    const timing::Instant before = side.get<RegionLoader>()->last_active;
    next_tick();  // the streamer queues what the player provokes
    const std::size_t replies = recorder().loaded.size();
    const std::size_t queued = queue().queued();
    EXPECT_THAT(request(c.player, c.level, c.cells), testing::IsEmpty()) << c.what;
    EXPECT_EQ(recorder().loaded.size(), replies + 1) << c.what;
    EXPECT_EQ(side.get<RegionLoader>()->last_active, before) << c.what;
    EXPECT_EQ(queue().queued(), queued) << c.what;
  }
  // An answer moves the clock to the next tick's instant.
  next_tick();
  EXPECT_THAT(request(player, 9, {{0, 0, 0}}), testing::SizeIs(1));
  auto timer = side.get<timing::TickTimer>();
  EXPECT_EQ(side.get<RegionLoader>()->last_active, timer->last() + timer->interval());
}

TEST_F(RegionRequestTest, OneRequestQueuesAtMostSixtyFourMissingRegionsTheNearest) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> cells;
  for (int x = -8; x < 8; ++x)
    for (int y = -8; y < 8; ++y) cells.emplace_back(x, y, 0);
  EXPECT_THAT(request(player, 10, cells), testing::IsEmpty());
  EXPECT_EQ(queue().queued(), kMaxQueuedPerRequest);
  std::uint32_t farthest = 0;
  for (std::size_t i = 0; i < kMaxQueuedPerRequest; ++i) {
    const std::optional<RegionKey> next = queue().pop();
    ASSERT_TRUE(next.has_value());
    farthest = std::max(farthest, static_cast<std::uint32_t>(std::max({std::abs(next->x), std::abs(next->y)})));
  }
  // The 8 x 8 cells around the player reach 4,096 voxels at most.
  EXPECT_EQ(farthest, 4096u);
}

// 28 players ask every tick for level-10 regions they lack, all nearer than a newcomer's 8 level-9 ones, while the
// tick's generation budget is popped and announced. The newcomer, asking every tick for what it still lacks, gets
// all 8 within its turns (one pop in 29), and one more tick for the answer.
TEST_F(RegionRequestTest, ANewcomersRegionsComeWithinItsTurnsWhileOthersAskEveryTick) {
  side.get_mut<server::ServerSettings>()->get_mut().chunks_per_tick = 0;  // the players' own chunks are not queued
  constexpr int kFlooders = 28;
  constexpr int kBudget = 11;  // the built-in generation budget
  constexpr int kMostTicks = (8 * (kFlooders + 1) + kBudget - 1) / kBudget + 1;
  std::vector<ecs::Entity> flood;
  for (int i = 0; i < kFlooders; ++i) flood.push_back(spawn_player({0, 0, 0}));
  const ecs::Entity newcomer = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> lacking;  // level-9 cells 10,240 voxels away
  for (int i = 0; i < 8; ++i) lacking.emplace_back(20 + (i & 1), (i >> 1) & 1, i >> 2);
  int ticks = 0;
  for (int group = 0; ticks < 4 * kMostTicks && !lacking.empty(); ++ticks) {
    next_tick();
    // Each a 4 x 4 x 4 group of level-10 cells within 8,192 voxels, another than its last.
    for (const ecs::Entity player : flood) {
      const glm::ivec3 corner = glm::ivec3(group % 4, group / 4 % 4, group / 16 % 4) * 4 - 8;
      ++group;
      std::vector<glm::ivec3> cells;
      for (int i = 0; i < 64; ++i) cells.push_back(corner + glm::ivec3(i & 3, (i >> 2) & 3, i >> 4));
      request(player, 10, cells);
    }
    const std::vector<RegionKey> answered = request(newcomer, 9, lacking);
    std::erase_if(lacking, [&](const glm::ivec3& cell) {
      return std::find(answered.begin(), answered.end(), key(cell.x << 9, cell.y << 9, cell.z << 9, 9)) !=
             answered.end();
    });
    generation_manager::RegionsGenerated generated;
    for (int i = 0; i < kBudget; ++i) {
      const std::optional<RegionKey> popped = queue().pop();
      ASSERT_TRUE(popped.has_value());
      generated.regions.push_back({generation_manager::allocate_region(*side.get<hal::GpuDataContext>()), *popped});
    }
    side.flush(std::move(generated));
  }
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " of the newcomer's 8 regions still lacking after " << ticks
                               << " ticks";
  EXPECT_LE(ticks, kMostTicks);
}

TEST_F(RegionRequestTest, OneRequestReadsBackAtMostSixtyFourLiveTrees) {
  const ecs::Entity player = spawn_player({0, 0, 1040 * 256});  // 40 chunks away: none in its load range
  std::vector<glm::ivec3> cells;
  for (int x = 0; x < 70; ++x) {
    cells.emplace_back(x - 35, 0, 1000);
    load_chunk(cells.back(), uniform_region(3));
  }
  EXPECT_THAT(request(player, 8, cells), testing::SizeIs(kMaxTreeAnswersPerRequest));
  EXPECT_EQ(queue().queued(), 0u);
}

TEST_F(RegionRequestTest, OneRequestRebuildsAtMostEightRegions) {
  // Ten dirty level-9 regions in a row, each over one changed chunk: every one of them costs a rebuild.
  const ecs::Entity player = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> cells;
  for (int x = 0; x < 10; ++x) {
    cells.emplace_back(x, 0, 0);
    store_region(key(x * 512, 0, 0, 9), uniform_region(7));
    set_dirty(key(x * 512, 0, 0, 9), 1);
    store_chunk({2 * x, 0, 0}, uniform_region(3));
  }
  EXPECT_THAT(request(player, 9, cells), testing::SizeIs(kMaxRebuildsPerRequest));
  for (int x = 0; x < 10; ++x)
    EXPECT_EQ(dirtiness(key(x * 512, 0, 0, 9)), x < static_cast<int>(kMaxRebuildsPerRequest) ? 0u : 1u) << x;
  EXPECT_TRUE(recorder().fatal.empty());
}

TEST_F(RegionRequestTest, TheLiveTreesReadBackInOneTickAreCappedOverAllRequests) {
  // Two players far from 140 loaded chunks, each asking for 70 of them in the same tick.
  const ecs::Entity first = spawn_player({0, 0, 1040 * 256});
  const ecs::Entity second = spawn_player({0, 0, 1040 * 256});
  std::vector<glm::ivec3> near_first, near_second;
  for (int x = 0; x < 70; ++x) {
    near_first.emplace_back(x - 35, 0, 1000);
    near_second.emplace_back(x - 35, 1, 1000);
    load_chunk(near_first.back(), uniform_region(3));
    load_chunk(near_second.back(), uniform_region(4));
  }
  EXPECT_THAT(request(first, 8, near_first), testing::SizeIs(kMaxTreeAnswersPerTick));
  // The second request waits for the next tick: no answer yet, nothing queued.
  EXPECT_THAT(request(second, 8, near_second), testing::IsEmpty());
  EXPECT_EQ(recorder().loaded.size(), 1u);
  EXPECT_EQ(queue().queued(), 0u);
  next_tick();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  EXPECT_EQ(recorder().loaded.back().player, second);
}

TEST_F(RegionRequestTest, TheRebuildsOfOneTickAreCappedOverAllRequests) {
  const ecs::Entity first = spawn_player({0, 0, 0});
  const ecs::Entity second = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> row, other_row;
  for (int x = 0; x < 10; ++x) {
    row.emplace_back(x, 0, 0);
    other_row.emplace_back(x, 4, 0);
    for (const glm::ivec3& cell : {row.back(), other_row.back()}) {
      store_region(key(cell.x * 512, cell.y * 512, 0, 9), uniform_region(7));
      set_dirty(key(cell.x * 512, cell.y * 512, 0, 9), 1);
      store_chunk({2 * cell.x, 2 * cell.y, 0}, uniform_region(3));
    }
  }
  EXPECT_THAT(request(first, 9, row), testing::SizeIs(kMaxRebuildsPerTick));
  // The tick's rebuilds are spent: the second player's request waits, nothing rebuilt or queued for it.
  EXPECT_THAT(request(second, 9, other_row), testing::IsEmpty());
  EXPECT_EQ(recorder().loaded.size(), 1u);
  EXPECT_EQ(dirtiness(key(0, 4 * 512, 0, 9)), 1u);
  EXPECT_EQ(queue().queued(), 0u);
  // The next tick answers it first (its rebuilds go out once the workers made them); the first player, asking
  // again in that tick for what it was sent, comes after it and finds the tick's rebuilds spent.
  next_tick();
  EXPECT_THAT(request(first, 9, row), testing::IsEmpty());
  settle();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  EXPECT_EQ(recorder().loaded[1].player, second);
  EXPECT_THAT(recorder().loaded[1].regions, testing::SizeIs(kMaxRebuildsPerTick));
  EXPECT_EQ(dirtiness(key(0, 4 * 512, 0, 9)), 0u);
  // And the tick after, the first player's waiting request: the two left to rebuild and the eight rebuilt before.
  next_tick();
  settle();
  settle();
  ASSERT_EQ(recorder().loaded.size(), 3u);
  EXPECT_EQ(recorder().loaded[2].player, first);
  EXPECT_THAT(recorder().loaded[2].regions, testing::SizeIs(row.size()));
  EXPECT_TRUE(recorder().fatal.empty());
}

// Rebuilds under way are bounded over all players, not only per tick: with the workers behind, every tick would
// hand them more. A request waits while the bound is reached and is answered once rebuilds are stored.
TEST_F(RegionRequestTest, TheRebuildsInFlightAreCappedOverAllPlayers) {
  // Rows of dirty level-9 regions, one per player, the first shorter than a tick's rebuilds: the third request
  // finds fewer rebuilds left than the tick's budget, the fourth none.
  const std::vector<int> lengths = {5, 8, 8, 8};
  std::vector<std::vector<glm::ivec3>> rows(lengths.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const int y = 2 * static_cast<int>(p);
    for (int x = 0; x < lengths[p]; ++x) {
      rows[p].emplace_back(x, y, 0);
      store_region(key(x * 512, y * 512, 0, 9), uniform_region(7));
      set_dirty(key(x * 512, y * 512, 0, 9), 1);
      store_chunk({2 * x, 2 * y, 0}, uniform_region(3));
    }
  }
  std::vector<ecs::Entity> asking;
  auto hold = hold_workers();
  for (std::size_t p = 0; p < rows.size(); ++p) {
    asking.push_back(spawn_player({0, 0, 0}));
    side.flush(RegionRequest{asking.back(), chunk::RegionSet{set_of(rows[p])}, 9});
    next_tick();
    EXPECT_LE(loader().rebuilds_in_flight.size(), kMaxRebuildsInFlight) << p;
  }
  EXPECT_EQ(loader().waiting_requests.size(), 1u);
  hold->release();
  for (int tick = 0; tick < 10 && recorder().loaded.size() < rows.size(); ++tick) {
    settle();
    next_tick();
  }
  settle();  // a rebuild whose snapshot became ready after the store's look is stored at the next step
  ASSERT_EQ(recorder().loaded.size(), rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    EXPECT_EQ(recorder().loaded[p].player, asking[p]);
    EXPECT_THAT(recorder().loaded[p].regions, testing::SizeIs(testing::Gt(0u)));
    for (const auto& [k, tree] : recorder().loaded[p].regions) EXPECT_EQ(dirtiness(k), 0u);
  }
  EXPECT_TRUE(loader().rebuilds_in_flight.empty());
  EXPECT_TRUE(recorder().fatal.empty());
}

// Storing rebuilt regions keeps to a per-tick budget (here one a tick): the others stay in flight, answered and
// shared meanwhile, and a change to one of them before its turn leaves it stored still dirty.
TEST_F(RegionRequestTest, ReadyRebuildsAreStoredWithinEachTicksBudget) {
  const std::vector<glm::ivec3> row = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  for (const glm::ivec3& cell : row) {
    store_region(key(cell.x * 512, 0, 0, 9), uniform_region(7));
    set_dirty(key(cell.x * 512, 0, 0, 9), 1);
    store_chunk({2 * cell.x, 0, 0}, uniform_region(3));
  }
  loader().store_time_budget = std::chrono::microseconds(0);
  loader().store_byte_budget = 0;
  next_tick();
  const ecs::Entity first = spawn_player({0, 0, 0});
  EXPECT_EQ(request(first, 9, row).size(), row.size());
  ASSERT_EQ(loader().rebuilds_in_flight.size(), row.size() - 1);
  // Still in flight, they are shared rather than rebuilt.
  const ecs::Entity second = spawn_player({0, 0, 0});
  const std::size_t rebuilt = loader().rebuilds_this_tick;
  EXPECT_EQ(request(second, 9, row).size(), row.size());
  EXPECT_EQ(loader().rebuilds_this_tick, rebuilt);
  ASSERT_EQ(loader().rebuilds_in_flight.size(), row.size() - 1);
  const RegionKey changed = loader().rebuilds_in_flight.begin()->first;
  side.flush(chunk::on::ChunkChanged{{changed.x >> 8, 0, 0}});
  for (std::size_t left = row.size() - 1; left > 0; --left) {
    EXPECT_EQ(loader().rebuilds_in_flight.size(), left);
    next_tick();
  }
  EXPECT_TRUE(loader().rebuilds_in_flight.empty());
  for (const glm::ivec3& cell : row) {
    const RegionKey k = key(cell.x * 512, 0, 0, 9);
    EXPECT_NE(dirtiness(k) == 0, k == changed) << k.x;
    EXPECT_NE(stored_region(k), uniform_region(7)) << k.x;
  }
  EXPECT_TRUE(recorder().fatal.empty());
}

// The bytes answered in a tick are budgeted over all requests: once spent, a request waits and is answered first
// at the next tick; each answer holds an even part of the budget among the players asking.
TEST_F(RegionRequestTest, TheAnswerBytesOfOneTickAreSharedOverAllRequests) {
  const ecs::Entity a = spawn_player({0, 0, 0});
  const ecs::Entity b = spawn_player({0, 0, 0});
  const ecs::Entity c = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> row;
  for (int x = 0; x < 24; ++x) {
    row.emplace_back(x, 0, 0);
    side.get_mut<RegionLoader>()->region_cache.put(key(x * 512, 0, 0, 9), sized_region(100'000));
  }
  // 100,512 bytes each: alone in the tick, a request takes its own budget (21 regions cross 2 MiB); the second
  // takes the rest of the tick's, and the third waits.
  EXPECT_THAT(request(a, 9, row), testing::SizeIs(21));
  EXPECT_THAT(request(b, 9, row), testing::SizeIs(21));
  EXPECT_THAT(request(c, 9, row), testing::IsEmpty());
  ASSERT_EQ(loader().waiting_requests.size(), 1u);
  // Three asked: a third of the tick's budget each (14 regions cross it), the one that waited first.
  next_tick();
  ASSERT_EQ(recorder().loaded.size(), 3u);
  EXPECT_EQ(recorder().loaded[2].player, c);
  EXPECT_THAT(recorder().loaded[2].regions, testing::SizeIs(14));
  // The other two ask again for what they were sent: answered at the tick's send step, a third each.
  EXPECT_THAT(request(a, 9, row), testing::IsEmpty());
  EXPECT_THAT(request(b, 9, row), testing::IsEmpty());
  settle();
  ASSERT_EQ(recorder().loaded.size(), 5u);
  EXPECT_EQ(recorder().loaded[3].player, a);
  EXPECT_THAT(recorder().loaded[3].regions, testing::SizeIs(14));
  EXPECT_EQ(recorder().loaded[4].player, b);
  EXPECT_THAT(recorder().loaded[4].regions, testing::SizeIs(14));
  EXPECT_TRUE(recorder().fatal.empty());
}

// Answers that waited for the workers in different ticks may all be ready in one: they still go out within the
// tick's byte budget, the rest at the next tick, in the order asked.
TEST_F(RegionRequestTest, AnswersReadyTogetherKeepToTheTicksByteBudget) {
  // 4 x 4 x 4 chunks kept loaded by a player among them, asked for by players 40 chunks away.
  spawn_player({0, 0, 1000 * 256});
  std::vector<glm::ivec3> cells;
  kestrine::CommandBuffer loaded("Test snapshot command buffer");
  std::vector<std::shared_ptr<const voxel::compression_as::CompressedSnapshot>> loads;
  for (int x = -2; x < 2; ++x)
    for (int y = -2; y < 2; ++y)
      for (int z = 998; z < 1002; ++z) {
        cells.emplace_back(x, y, z);
        loads.push_back(voxel::compression_as::snapshot_compressed(loaded, load_chunk(cells.back(), terrain())));
      }
  ASSERT_EQ(cells.size(), kMaxTreeAnswersPerRequest);
  // The loads' own work done first, so that the held workers hold back only what the requests submit.
  data.submit(std::move(loaded));
  const auto ready = [&] { return std::count_if(loads.begin(), loads.end(), [](const auto& l) { return l->ready(); }); };
  ASSERT_TRUE(wait_until(
      worker_wait_deadline(), [&] { return ready() == std::ssize(loads); },
      [&] { return fmt::format("{} of the {} loaded chunks' readings ready", ready(), loads.size()); }));
  ASSERT_GT(kMaxTreeAnswersPerRequest * answered_cost(terrain()), RESPONSE_BYTE_BUDGET);
  std::vector<ecs::Entity> players;
  auto hold = hold_workers();
  for (int i = 0; i < 3; ++i) {
    players.push_back(spawn_player({0, 0, 1040 * 256}));
    side.flush(RegionRequest{players.back(), chunk::RegionSet{set_of(cells)}, 8});
    next_tick();
  }
  ASSERT_EQ(loader().pending_answers.size(), 3u);
  hold->release();
  settle();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  EXPECT_GE(loader().answer_bytes_this_tick, kAnswerBytesPerTick);
  next_tick();
  ASSERT_EQ(recorder().loaded.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder().loaded[i].player, players[i]);
    EXPECT_THAT(recorder().loaded[i].regions, testing::SizeIs(testing::Gt(1u)));
  }
  EXPECT_TRUE(recorder().fatal.empty());
}

// A player asking again for regions it was sent in its last answer at that level is answered after every other
// request of the tick, even one that came later; carried over to the next tick, it still comes after that tick's.
TEST_F(RegionRequestTest, APlayerAskingAgainForWhatItWasJustSentComesAfterTheOthers) {
  const ecs::Entity a = spawn_player({0, 0, 0});
  const ecs::Entity b = spawn_player({0, 0, 0});
  const ecs::Entity c = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> row, other_row;
  for (int x = 0; x < 24; ++x) {
    row.emplace_back(x, 0, 0);
    other_row.emplace_back(x, 2, 0);
    side.get_mut<RegionLoader>()->region_cache.put(key(x * 512, 0, 0, 9), sized_region(100'000));
    side.get_mut<RegionLoader>()->region_cache.put(key(x * 512, 1024, 0, 9), sized_region(100'000));
  }
  EXPECT_THAT(request(a, 9, row), testing::SizeIs(21));
  next_tick();
  // A asks again first; B asks for the same cells, new to it: B is answered at once, A at the send step.
  EXPECT_THAT(request(a, 9, row), testing::IsEmpty());
  EXPECT_THAT(request(b, 9, row), testing::SizeIs(testing::Gt(0u)));
  settle();
  ASSERT_EQ(recorder().loaded.size(), 3u);
  EXPECT_EQ(recorder().loaded[2].player, a);
  // Cells it was not sent are no repeat, whatever it asked before at another level.
  next_tick();
  EXPECT_THAT(request(a, 9, other_row), testing::SizeIs(testing::Gt(0u)));
  EXPECT_THAT(request(a, 10, {{0, 0, 0}}), testing::IsEmpty());
  EXPECT_TRUE(loader().waiting_requests.empty());

  // The tick's bytes spent by B, C and D: A's repeat waits past the send step; at the next tick C's fresh request
  // is answered before it.
  next_tick();
  const ecs::Entity d = spawn_player({0, 0, 0});
  EXPECT_THAT(request(b, 9, other_row), testing::SizeIs(testing::Gt(0u)));
  EXPECT_THAT(request(a, 9, other_row), testing::IsEmpty());
  EXPECT_THAT(request(c, 9, row), testing::SizeIs(testing::Gt(0u)));
  EXPECT_THAT(request(d, 9, row), testing::SizeIs(testing::Gt(0u)));
  settle();
  ASSERT_EQ(loader().waiting_requests.size(), 1u);
  const std::size_t before = recorder().loaded.size();
  next_tick();
  EXPECT_EQ(recorder().loaded.size(), before);
  EXPECT_THAT(request(c, 9, other_row), testing::SizeIs(testing::Gt(0u)));
  settle();
  ASSERT_EQ(recorder().loaded.size(), before + 2);
  EXPECT_EQ(recorder().loaded[before].player, c);
  EXPECT_EQ(recorder().loaded[before + 1].player, a);
  EXPECT_THAT(recorder().loaded[before + 1].regions, testing::SizeIs(testing::Gt(0u)));
  EXPECT_TRUE(recorder().fatal.empty());
}

// The server thread neither waits for a rebuild nor runs it: the answer that holds the region waits for the
// workers and goes out at the first send step after it is ready; the player's next request waits behind it.
TEST_F(RegionRequestTest, ARegionBeingRebuiltIsAnsweredAtTheFirstTickItIsReadyInOrder) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  const RegionKey dirty = key(0, 0, 0, 9);
  store_region(dirty, uniform_region(7));
  set_dirty(dirty, 1);
  store_chunk({0, 0, 0}, terrain());
  store_region(key(512, 0, 0, 9), uniform_region(5));
  store_region(key(1024, 0, 0, 9), uniform_region(6));
  auto hold = hold_workers();
  side.flush(RegionRequest{player, chunk::RegionSet{set_of({{0, 0, 0}, {1, 0, 0}})}, 9});
  side.flush(RegionRequest{player, chunk::RegionSet{set_of({{2, 0, 0}})}, 9});
  for (int tick = 0; tick < 3; ++tick) {
    next_tick();
    side.flush(server_network::SendUpdates{});
  }
  EXPECT_TRUE(recorder().loaded.empty());
  EXPECT_EQ(dirtiness(dirty), 1u);
  hold->release();
  settle();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  ASSERT_THAT(recorder().loaded[0].regions, testing::SizeIs(2));
  EXPECT_EQ(recorder().loaded[0].regions[0].first, dirty);
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(recorder().loaded[0].regions[0].second),
                                          [] {
                                            BrickTree expected = decompressed(uniform_region(7));
                                            voxel::downscale::downscale_root(expected, {&terrain_tree()});
                                            return expected;
                                          }()));
  EXPECT_EQ(recorder().loaded[0].regions[1], std::make_pair(key(512, 0, 0, 9), uniform_region(5)));
  EXPECT_THAT(recorder().loaded[1].regions,
              testing::ElementsAre(std::make_pair(key(1024, 0, 0, 9), uniform_region(6))));
  // Stored clean once ready.
  EXPECT_EQ(dirtiness(dirty), 0u);
  EXPECT_EQ(stored_region(dirty), recorder().loaded[0].regions[0].second);
  EXPECT_TRUE(recorder().fatal.empty());
}

// A region that changes while an answer holding it waits leaves that answer: the RegionsDirty for the change goes
// out first, and the state from before it must not follow. A rebuild under way is stored still dirty and built again
// at the next request.
TEST_F(RegionRequestTest, ARegionChangedWhileItsAnswerWaitsLeavesTheAnswer) {
  const ecs::Entity far = spawn_player({0, 0, 40 * 256});
  const ecs::Entity near = spawn_player({0, 0, 0});
  const RegionKey parent = key(0, 0, 0, 9);
  load_chunk({0, 0, 0}, terrain());
  store_region(parent, uniform_region(7));
  set_dirty(parent, 1);
  auto hold = hold_workers();
  side.flush(RegionRequest{far, chunk::RegionSet{set_of({{0, 0, 0}})}, 8});
  side.flush(RegionRequest{near, chunk::RegionSet{set_of({{0, 0, 0}})}, 9});
  EXPECT_EQ(loader().pending_answers.size(), 2u);
  side.flush(chunk::on::ChunkChanged{{0, 0, 0}});
  next_tick();
  ASSERT_EQ(recorder().dirty.size(), 1u);
  EXPECT_THAT(recorder().dirty[0], testing::Contains(key(0, 0, 0, 8)));
  hold->release();
  settle();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  EXPECT_THAT(recorder().loaded[0].regions, testing::IsEmpty());
  EXPECT_THAT(recorder().loaded[1].regions, testing::IsEmpty());
  EXPECT_EQ(dirtiness(parent), 1u);
  // Asked again, it is rebuilt and answered.
  next_tick();
  EXPECT_THAT(request(near, 9, {{0, 0, 0}}), testing::ElementsAre(parent));
  EXPECT_EQ(dirtiness(parent), 0u);
  EXPECT_TRUE(recorder().fatal.empty());
}

// A coarse region whose changed child is a rebuild gone stale can take that child's change from nowhere: it is
// neither built without it (and stored clean) nor answered until the child is stored and built again.
TEST_F(RegionRequestTest, ARegionOverAStaleRebuildIsNeitherAnsweredNorStoredClean) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  const RegionKey child = key(0, 0, 0, 9);
  const RegionKey top = key(0, 0, 0, 10);
  load_chunk({0, 0, 0}, terrain());
  store_region(child, uniform_region(7));
  set_dirty(child, 1);
  store_region(top, uniform_region(5));
  set_dirty(top, 1);
  auto hold = hold_workers();
  side.flush(RegionRequest{player, chunk::RegionSet{set_of({{0, 0, 0}})}, 9});
  side.flush(chunk::on::ChunkChanged{{0, 0, 0}});
  next_tick();
  ASSERT_TRUE(loader().rebuilds_in_flight.at(child).stale);
  const ecs::Entity other = spawn_player({0, 0, 0});
  side.flush(RegionRequest{other, chunk::RegionSet{set_of({{0, 0, 0}})}, 10});
  hold->release();
  settle();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  for (const PlayerRegionsLoaded& answer : recorder().loaded) EXPECT_THAT(answer.regions, testing::IsEmpty());
  EXPECT_EQ(dirtiness(top), 1u);
  EXPECT_EQ(stored_region(top), uniform_region(5));
  // Asked again once the stale child is stored, both are rebuilt from the changed chunk.
  next_tick();
  EXPECT_THAT(request(other, 10, {{0, 0, 0}}), testing::ElementsAre(top));
  settle();
  BrickTree level9 = decompressed(uniform_region(7));
  voxel::downscale::downscale_root(level9, {&terrain_tree()});
  BrickTree expected = decompressed(uniform_region(5));
  voxel::downscale::downscale_root(expected, {&level9});
  EXPECT_TRUE(voxel::testkit::same_voxels(decompressed(recorder().loaded.back().regions[0].second), expected));
  EXPECT_EQ(dirtiness(top), 0u);
  EXPECT_EQ(dirtiness(child), 0u);
  EXPECT_TRUE(recorder().fatal.empty());
}

TEST_F(RegionRequestTest, AWaitingRequestOfAPlayerWhoLeftIsDropped) {
  const ecs::Entity first = spawn_player({0, 0, 0});
  const ecs::Entity gone = spawn_player({0, 0, 0});
  const ecs::Entity third = spawn_player({0, 0, 0});
  std::vector<glm::ivec3> row;
  for (int x = 0; x < 8; ++x) {
    row.emplace_back(x, 0, 0);
    store_region(key(x * 512, 0, 0, 9), uniform_region(7));
    set_dirty(key(x * 512, 0, 0, 9), 1);
    store_chunk({2 * x, 0, 0}, uniform_region(3));
  }
  EXPECT_THAT(request(first, 9, row), testing::SizeIs(kMaxRebuildsPerTick));
  EXPECT_THAT(request(gone, 9, row), testing::IsEmpty());
  side.get_mut<game::world::EntityWorld>()->world_mut().despawn(gone);
  EXPECT_THAT(request(third, 9, row), testing::IsEmpty());
  ASSERT_EQ(loader().waiting_requests.size(), 1u);
  EXPECT_EQ(loader().waiting_requests[0].request.player, third);
  next_tick();
  ASSERT_EQ(recorder().loaded.size(), 2u);
  EXPECT_EQ(recorder().loaded[1].player, third);
  EXPECT_TRUE(loader().waiting_requests.empty());
}

// A player who leaves while its answer waits for the workers is sent nothing, and the answer is let go; the
// regions rebuilt for it are stored all the same.
TEST_F(RegionRequestTest, TheWaitingAnswerOfAPlayerWhoLeftIsDropped) {
  const ecs::Entity gone = spawn_player({0, 0, 0});
  const RegionKey dirty = key(0, 0, 0, 9);
  store_region(dirty, uniform_region(7));
  set_dirty(dirty, 1);
  store_chunk({0, 0, 0}, terrain());
  auto hold = hold_workers();
  side.flush(RegionRequest{gone, chunk::RegionSet{set_of({{0, 0, 0}})}, 9});
  ASSERT_TRUE(loader().answer_waits(gone));
  side.get_mut<game::world::EntityWorld>()->world_mut().despawn(gone);
  hold->release();
  settle();
  EXPECT_TRUE(recorder().loaded.empty());
  EXPECT_TRUE(loader().pending_answers.empty());
  EXPECT_EQ(dirtiness(dirty), 0u);
  EXPECT_TRUE(recorder().fatal.empty());
}

TEST_F(RegionRequestTest, AStoredValueThatDoesNotDecodeStopsTheServerBeforeAnyAnswer) {
  const ecs::Entity player = spawn_player({0, 0, 0});
  write([](tarnlock::TarnlockWrite& w) {
    ASSERT_TRUE(w.insert<RawSavedRegion>(key(512, 0, 0, 9).to_bytes(), std::vector<std::uint8_t>{0xc1}));
  });
  const std::size_t replies = recorder().loaded.size();
  request(player, 9, {{-1, 0, 0}, {1, 0, 0}});
  EXPECT_EQ(recorder().loaded.size(), replies);
  ASSERT_EQ(recorder().fatal.size(), 1u);
  EXPECT_EQ(queue().queued(), 0u);  // the missing (-1, 0, 0) was found before the failure, but is not queued
}

TEST_F(RegionRequestTest, TwoChangesOfOneChunkAreTwoEntries) {
  side.flush(chunk::on::ChunkChanged{{1, 2, 3}}, chunk::on::ChunkChanged{{1, 2, 3}});
  EXPECT_THAT(side.get<RegionLoader>()->changed_chunks, testing::ElementsAre(glm::ivec3(1, 2, 3), glm::ivec3(1, 2, 3)));
}

}  // namespace
}  // namespace region_loader
