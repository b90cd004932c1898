/*
 * Checks how RegionProvoker turns the positions of Provoker entities into two sets: chunks to
 * provoke, ordered by distance, and loaded chunks that lie too far from a provoker to keep. The
 * fixture holds a context with that system and a recorder of the radii it announces. The tests of
 * the lists spawn provokers or load chunks, flush a Tick, then read what that tick left; the
 * radius test changes the settings and runs the context instead.
 */
#include "game/server/region_loader/region_provoker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "game/network/codec/messages.h"
#include "kestrine/test_support.h"

namespace region_loader {
namespace {

using game::world::Provoker;
using game::world::Transform;

// Keeps each announced radius in order, so a test sees a repeated announcement as well as a wrong
// value.
struct Radii {
  static constexpr auto handlers() {
    return framework::handlers(framework::on<chunk::on::SetProvokingRadius>(
        [](Radii& self, const chunk::on::SetProvokingRadius& e) { self.announced.push_back(e.radius); }));
  }
  std::vector<std::uint32_t> announced;
};

class RegionProvokerTest : public testing::Test {
 protected:
  RegionProvokerTest() {
    // Radii goes in first, to be in place for the radius that RegionProvoker announces as it is
    // installed.
    side.flush(framework::InstallSystem::of<Radii>(), framework::InstallSystem::of<RegionProvoker>());
  }
  void provoker_at_chunk(const glm::ivec3& chunk) {
    // Positions count 1/256 of a voxel and a chunk is 256 voxels wide, so chunk 2 along x starts
    // at 2 * 65536 = 131072.
    side.get_mut<game::world::EntityWorld>()->world_mut().spawn(Provoker{}, Transform{chunk * (256 * 256)});
  }
  void load(const glm::ivec3& chunk) {
    side.get_mut<chunk::ChunkMap>()->load_chunk(chunk, data.allocate<kestrine::testing::Grid>(1), false);
  }
  const RegionProvoker& provoker() { return *side.get<RegionProvoker>(); }
  std::set<std::tuple<int, int, int>> unprovoked() {
    std::set<std::tuple<int, int, int>> cells;
    provoker().unprovoked_chunks.for_each_cell([&](const glm::ivec3& c) { cells.emplace(c.x, c.y, c.z); });
    return cells;
  }
  bool provoked(const glm::ivec3& chunk) {
    for (const ProvokedChunk& entry : provoker().provoked_chunks)
      if (entry.position == chunk) return true;
    return false;
  }

  kestrine::Context data = kestrine::Context::create();
  framework::Context side;
};

TEST(ChunkOf, NegativeVoxelsLieInNegativeChunks) {
  // Needs rounding down: a division that truncates towards zero would put voxel -1 in chunk 0.
  EXPECT_EQ(chunk_of({-256, 0, 0}), glm::ivec3(-1, 0, 0));  // voxel -1
  EXPECT_EQ(chunk_of({255 * 256, 256 * 256, -256 * 256}), glm::ivec3(0, 1, -1));
}

TEST_F(RegionProvokerTest, OneProvokerAtTheOriginProvokesItsSphereNearestFirst) {
  EXPECT_THAT(side.get<Radii>()->announced, testing::ElementsAre(1000u));
  provoker_at_chunk({0, 0, 0});
  side.flush(timing::Tick{});
  const ProvokedChunks& chunks = provoker().provoked_chunks;
  ASSERT_EQ(chunks.size(), 257u);
  std::map<std::uint32_t, int> by_distance;
  for (const ProvokedChunk& entry : chunks) ++by_distance[entry.distance];
  // The entry's distance is the largest of the three axis offsets, so the corner (1, 1, 1) counts
  // as 1 and that shell has 27 - 1 = 26 chunks. The next has 125 - 27 = 98. The sphere cuts into
  // the outer shells, leaving six axis tips at 4.
  EXPECT_THAT(by_distance, testing::ElementsAre(testing::Pair(0u, 1), testing::Pair(1u, 26), testing::Pair(2u, 98),
                                                testing::Pair(3u, 126), testing::Pair(4u, 6)));
  // Chunks at the same distance come with x running fastest, then y, then z.
  EXPECT_THAT(std::vector<ProvokedChunk>(chunks.begin(), chunks.begin() + 5),
              testing::ElementsAre(ProvokedChunk{0, {0, 0, 0}}, ProvokedChunk{1, {-1, -1, -1}},
                                   ProvokedChunk{1, {0, -1, -1}}, ProvokedChunk{1, {1, -1, -1}},
                                   ProvokedChunk{1, {-1, 0, -1}}));
}

TEST_F(RegionProvokerTest, LoadedChunksAreNeitherProvokedNorKeptOutsideTheKeepBand) {
  for (const glm::ivec3& chunk : {glm::ivec3(1, 0, 0), glm::ivec3(5, 0, 0), glm::ivec3(10, 0, 0)}) load(chunk);
  side.flush(timing::Tick{});
  // Without provokers every loaded chunk is unprovoked.
  EXPECT_TRUE(provoker().provoked_chunks.empty());
  EXPECT_EQ(unprovoked().size(), 3u);

  provoker_at_chunk({0, 0, 0});
  side.flush(timing::Tick{});
  EXPECT_FALSE(provoked({1, 0, 0}));  // loaded, in the load range
  EXPECT_FALSE(provoked({5, 0, 0}));  // the keep band: neither list
  EXPECT_THAT(unprovoked(), testing::ElementsAre(std::make_tuple(10, 0, 0)));
  // The 257 chunks of the full sphere less the loaded (1, 0, 0).
  EXPECT_EQ(provoker().provoked_chunks.size(), 256u);
}

TEST_F(RegionProvokerTest, OverlappingProvokersGiveOneEntryPerChunk) {
  provoker_at_chunk({0, 0, 0});
  provoker_at_chunk({2, 0, 0});
  side.flush(timing::Tick{});
  std::set<std::tuple<int, int, int>> positions;
  for (const ProvokedChunk& entry : provoker().provoked_chunks)
    EXPECT_TRUE(positions.emplace(entry.position.x, entry.position.y, entry.position.z).second);
  // The expected count is that of the union: the offsets around the origin stand for the first
  // provoker, the same offsets moved by 2 along x for the second.
  chunk::ChunkMaskMap both = provoker().load_offsets;
  chunk::ChunkMaskMap shifted = provoker().load_offsets.translated({2, 0, 0});
  shifted.for_each_cell([&](const glm::ivec3& c) { both.set_chunk(c, true); });
  EXPECT_EQ(positions.size(), both.cell_count());
}

TEST_F(RegionProvokerTest, OnlyANewRadiusRebuildsTheProvoker) {
  // Taking mutable access without changing the radius must not announce it again.
  side.get_mut<server::ServerSettings>()->get_mut();  // touched, unchanged
  side.run();
  EXPECT_THAT(side.get<Radii>()->announced, testing::ElementsAre(1000u));
  side.get_mut<server::ServerSettings>()->get_mut().provoking_radius = 300;
  side.run();
  EXPECT_THAT(side.get<Radii>()->announced, testing::ElementsAre(1000u, 300u));
  EXPECT_EQ(provoker().radius, 300u);
  EXPECT_EQ(provoker().load_offsets, chunk::regions_in_radius(300).first);
}

}  // namespace
}  // namespace region_loader
