/*
 * Checks the search and the batch filling apart from each other, on hand-built requests and trees,
 * with no server or network. The ChunksInRadius tests fill a ChunkMaskMap either through set_chunk
 * or by inserting raw keys with full masks, which also allows keys that are not multiples of 4.
 * The ChunkBatch tests build trees of a known byte cost, so the point where a batch must stop can
 * be worked out by hand from sums around CHUNK_BATCH_LIMIT.
 */
#include "game/network/chunk/request_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

namespace network::chunk {
namespace {

using voxel::compression_as::Sparse;

// A chunk value whose estimated cost is exactly `cost` bytes (one `Sparse` cell of cost - 512 bytes).
CompressedBrickTree tree_of_cost(std::uint64_t cost) {
  // The cost must be at least 512, since the subtraction is unsigned and a smaller value would
  // wrap to a huge buffer size.
  voxel::compression_as::CompressedBrickTreeInner inner;
  inner.contents[0] = Sparse{voxel::compression_as::make_shared_bytes(std::vector<std::uint8_t>(cost - 512)), 1};
  inner.mask = ~std::uint64_t{0};
  inner.extents = {256, 256, 256};
  return CompressedBrickTree(std::move(inner));
}

std::vector<std::uint32_t> distances(const ChunkCandidates& candidates) {
  std::vector<std::uint32_t> out;
  for (const ChunkCandidate& c : candidates) out.push_back(c.distance);
  return out;
}

TEST(ChunksInRadius, TheRadiusAdmitsTheDistanceInChunksPlusOne) {
  struct Case {
    std::uint32_t radius;
    std::uint32_t admitted;
  };
  const glm::ivec3 player(5, -3, 9);
  for (const Case& c : {Case{0, 1}, Case{255, 1}, Case{256, 2}, Case{1000, 4}, Case{~0u, 16'777'216}}) {
    ::chunk::ChunkMaskMap request;
    // Chunks at every distance up to three past the admitted one, along each axis and both signs.
    for (std::int32_t d = 0; d <= 3 + static_cast<std::int32_t>(std::min(c.admitted, 8u)); ++d) {
      request.set_chunk(player + glm::ivec3(d, 0, 0), true);
      request.set_chunk(player - glm::ivec3(0, d, 0), true);
      // The diagonal chunk moves d on all three axes yet counts as distance d, since only the
      // largest axis difference matters.
      request.set_chunk(player + glm::ivec3(d, d, -d), true);
    }
    const ChunkCandidates found = chunks_in_radius(request, player, c.radius);
    ASSERT_FALSE(found.empty());
    const std::vector<std::uint32_t> d = distances(found);
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end())) << c.radius;
    // For the radius ~0u the loop above ends at d = 3 + 8 = 11, so the request, not the radius,
    // sets the farthest distance found.
    EXPECT_EQ(d.back(), std::min(c.admitted, 11u)) << c.radius;
    EXPECT_EQ(admitted_distance(c.radius), c.admitted);
  }
}

TEST(ChunksInRadius, NegativePositionsFallIntoTheLowerChunk) {
  EXPECT_EQ(chunk_of_position({-1, 0, 0}), glm::ivec3(-1, 0, 0));
  // The shift rounds down, not towards zero: -65537 / 65536 is just below -1 and lands in chunk
  // -2, where truncation would give -1.
  EXPECT_EQ(chunk_of_position({65535, -65536, -65537}), glm::ivec3(0, -1, -2));
  ::chunk::ChunkMaskMap request;
  request.set_chunk({-1, 0, 0}, true);
  const ChunkCandidates found = chunks_in_radius(request, chunk_of_position({-1, 0, 0}), 0);
  EXPECT_THAT(found, testing::ElementsAre(ChunkCandidate{0, {-1, 0, 0}}));
}

TEST(ChunksInRadius, NoFarChunkPassesByWrappingAndNoChunkComesTwice) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  ::chunk::ChunkMaskMap request;
  // Near the top of the range, and blocks at the bottom that 32-bit differences would place right beside it.
  request.insert_or_assign({kMax & ~3, 0, 0}, ~std::uint64_t{0});
  // In 32 bits kMin - kMax wraps to 1, well within the admitted distance of 4; in 64 bits the gap
  // is 4,294,967,295.
  request.insert_or_assign({kMin, 0, 0}, ~std::uint64_t{0});
  const ChunkCandidates top = chunks_in_radius(request, {kMax, 0, 0}, 1000);
  ASSERT_FALSE(top.empty());
  for (const ChunkCandidate& c : top) {
    EXPECT_GE(c.position.x, kMax - 4);
    EXPECT_LE(c.distance, 4u);
  }
  const ChunkCandidates bottom = chunks_in_radius(request, {kMin, 0, 0}, 1000);
  for (const ChunkCandidate& c : bottom) EXPECT_LE(c.position.x, kMin + 4);

  // Keys that are not multiples of 4 overlap each other and the aligned blocks; every chunk is named once, and a
  // key whose cells leave the range names nothing there.
  ::chunk::ChunkMaskMap unaligned;
  unaligned.insert_or_assign({0, 0, 0}, ~std::uint64_t{0});
  unaligned.insert_or_assign({1, 0, 0}, ~std::uint64_t{0});
  // One such key sends the whole request through re-keying. This one covers x -2..1, y 1..4 and z
  // 3..6, so it shares the cells x 0..1, y 1..3, z 3 with the first key.
  unaligned.insert_or_assign({-2, 1, 3}, ~std::uint64_t{0});
  // Covers kMax - 1 to kMax + 2 along x, of which only the first two fit in 32 bits.
  unaligned.insert_or_assign({kMax - 1, 0, 0}, ~std::uint64_t{0});
  const ChunkCandidates found = chunks_in_radius(unaligned, {0, 0, 0}, 1000);
  std::set<std::tuple<int, int, int>> seen;
  for (const ChunkCandidate& c : found) {
    EXPECT_TRUE(seen.insert({c.position.x, c.position.y, c.position.z}).second) << c.position.x;
    EXPECT_LE(c.distance, 4u);
  }
  // 0..4 along x (5 x 4 x 4 from the first two keys, clipped to d <= 4) and the third key's cells.
  EXPECT_EQ(seen.size(), found.size());
  // Only the key starting at x = 1 reaches x = 4, which is also exactly the admitted distance.
  EXPECT_TRUE(seen.contains({4, 3, 3}));
  EXPECT_TRUE(seen.contains({-2, 1, 3}));
  const ChunkCandidates far = chunks_in_radius(unaligned, {kMax, 0, 0}, 1000);
  for (const ChunkCandidate& c : far) EXPECT_GE(c.position.x, kMax - 4);
}

TEST(ChunksInRadius, FarBlocksAndAnEmptyRequestYieldNothing) {
  EXPECT_TRUE(chunks_in_radius({}, {0, 0, 0}, 1000).empty());
  ::chunk::ChunkMaskMap far;
  // The nearest block starts at x = 64, far past the admitted distance of 4.
  for (std::int32_t i = 1; i <= 1000; ++i) far.insert_or_assign({i * 64, 0, 0}, ~std::uint64_t{0});
  EXPECT_TRUE(chunks_in_radius(far, {0, 0, 0}, 1000).empty());
}

TEST(ChunkBatch, TheChunkCarryingTheTotalPastTheLimitIsTheLastSent) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> costs;  // 0: the candidate has no recorded chunk
    std::size_t sent;
  };
  // In the fifth case 600,000 + 448,576 is exactly 1,048,576, not above the limit, so one more
  // chunk of 512 goes in and the next one stops the batch.
  const Case cases[] = {
      {"600,000 / 600,000 / 10,000", {600'000, 600'000, 10'000}, 2},
      {"exactly the limit before a chunk admits it", {1'048'576, 10'000, 10'000}, 2},
      {"one byte over the limit ends the batch", {1'048'577, 10'000}, 1},
      {"a chunk larger than the limit goes alone when first", {5'000'000, 512}, 1},
      {"missing chunks neither count nor end", {0, 600'000, 0, 0, 448'576, 0, 512, 512}, 3},
      {"nothing recorded", {0, 0}, 0},
  };
  for (const Case& c : cases) {
    CompressedChunks recorded;
    ChunkCandidates candidates;
    std::vector<glm::ivec3> expected;
    for (std::size_t i = 0; i < c.costs.size(); ++i) {
      const glm::ivec3 position(static_cast<int>(i), 0, 0);
      candidates.push_back({static_cast<std::uint32_t>(i), position});
      if (c.costs[i] == 0) continue;
      recorded.emplace(position_key(position), tree_of_cost(c.costs[i]));
      if (expected.size() < c.sent) expected.push_back(position);
    }
    const ChunkBatch batch = fill_chunk_batch(candidates, recorded);
    ASSERT_EQ(batch.size(), c.sent) << c.what;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].position, expected[i]) << c.what;
      EXPECT_TRUE(batch[i].compressed.shares_with(recorded.at(position_key(expected[i])))) << c.what;
    }
  }
}

TEST(ChunkBatch, CostIsFiveHundredTwelvePlusTheSparseBytes) {
  EXPECT_EQ(chunk_cost(CompressedBrickTree()), 512u);
  voxel::compression_as::CompressedBrickTreeInner inner;
  inner.contents[3] = Sparse{voxel::compression_as::make_shared_bytes(std::vector<std::uint8_t>(100)), 1};
  inner.contents[9] = Sparse{voxel::compression_as::make_shared_bytes(std::vector<std::uint8_t>(20)), 1};
  inner.contents[10] = voxel::compression_as::Homogenous{7};
  // 512 + 100 + 20 = 632: the Homogenous cell adds nothing, and the mask, not set here, plays no
  // part in the cost.
  EXPECT_EQ(chunk_cost(CompressedBrickTree(std::move(inner))), 632u);
}

}  // namespace
}  // namespace network::chunk
