#include "game/voxel/brick/region_write.h"

#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include <functional>
#include <random>
#include <vector>

#include "game/voxel/testing/trees.h"

namespace voxel::brick {
namespace {

using world::GvoxError;
using world::IVec3;
using Box = world::IAxisAlignedBoundingBox;

constexpr std::uint32_t kFlag = PackedVoxel::kNormalFlag;
constexpr std::uint32_t kSubstance = IMPORT_SUBSTANCE << 24;
constexpr std::uint32_t kWhite = 0xFFFFFF;  // colour field 0xFFF

std::uint32_t normal_bits(std::uint32_t u, std::uint32_t v) { return (u | v << 6) << 12 | kFlag; }

// A model given by a predicate, recording the positions it was asked for and failing at one position if asked.
struct FakeModel {
  explicit FakeModel(std::function<std::uint32_t(const IVec3&)> data, std::optional<IVec3> fail_at = std::nullopt)
      : data(std::move(data)), fail_at(fail_at) {}
  std::function<std::uint32_t(const IVec3&)> data;
  std::optional<IVec3> fail_at;
  std::vector<IVec3> asked;
  SampleResult operator()(const IVec3& p) {
    asked.push_back(p);
    if (fail_at && p == *fail_at) return base::Err(GvoxError{-1, "The model could not be read."});
    return data(p);
  }
};

template <class Model>
auto plain(Model& model, const Box& clip, const ImportSettings& settings) {
  return [&model, clip, settings](const IVec3& q) { return sample_map_voxel(model, q, clip, settings); };
}
template <class Model>
auto smoothed(Model& model, const Box& clip, const ImportSettings& settings) {
  return [&model, clip, settings](const IVec3& q) { return sample_map_voxel_smoothed(model, q, clip, settings); };
}


TEST(RegionWrite, ColourChannelsAreCutToFourBits) {
  EXPECT_EQ(import_color(16), 0u);
  EXPECT_EQ(import_color(17), 1u);
  EXPECT_EQ(import_color(255), 15u);
  EXPECT_EQ(import_color(0x00FF1110), 0xF10u);
  // Equal to the single-precision c / 255 x 15, truncated, for every channel value.
  for (std::uint32_t c = 0; c < 256; ++c) {
    const float scaled = static_cast<float>(c) / 255.0f * 15.0f;
    EXPECT_EQ(import_color(c), static_cast<std::uint32_t>(scaled)) << c;
  }
}

TEST(RegionWrite, EmptyModelLeavesTheTreeAndTwoFreeNodes) {
  BrickTree tree;
  FakeModel model{[](const IVec3&) { return 0u; }};
  const Box clip({0, 0, 0}, {4, 4, 4});
  auto sampler = plain(model, clip, {});
  ASSERT_TRUE(tree.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler));
  EXPECT_EQ(model.asked.size(), 64u);
  EXPECT_EQ(tree.node_count(), 3u);
  EXPECT_EQ(tree.node(0), BrickNode{});
  EXPECT_EQ(tree.free_head(), 1u);                                 // the level-1 node
  EXPECT_EQ(static_cast<std::uint32_t>(tree.node(1).mask), 2u);    // then the level-0 node
  EXPECT_EQ(static_cast<std::uint32_t>(tree.node(2).mask), NO_NODE);
}

// A write into a tree that holds only its root reserves, once, room for every node the clip could need: filling a
// region does not move the array at every doubling. The bound counts the cells the clip meets at each level.
TEST(RegionWrite, FillingAFreshTreeReservesItsNodesOnce) {
  const struct {
    Box clip;
    IVec3 origin;
    std::uint8_t voxel_shift;
    std::size_t bound;
  } cases[] = {
      // The root, the cells met at each level, and one cell split on the way and folded back.
      {Box({0, 0, 0}, {256, 256, 256}), {0, 0, 0}, 0, 1 + 64 + 4'096 + 262'144 + 1},
      {Box({0, 0, 0}, {8, 8, 8}), {0, 0, 0}, 0, 1 + 1 + 1 + 8 + 1},
      {Box({3, 60, 0}, {5, 68, 1}), {0, 0, 0}, 0, 1 + 2 + 2 + 4 + 1},  // straddles cells along y at every level
      {Box({-100, -100, -100}, {300, 300, 300}), {0, 0, 0}, 0, 1 + 64 + 4'096 + 262'144 + 1},  // cut to the root
      {Box({-10, 0, 0}, {0, 4, 4}), {0, 0, 0}, 0, 1},                                            // misses the root
      {Box({0, 0, 0}, {16, 16, 16}), {0, 0, 0}, 2, 1 + 1 + 1 + 1 + 1},                           // 4 units a voxel
      {Box({1000, 1000, 1000}, {1008, 1004, 1004}), {1000, 1000, 1000}, 0, 1 + 1 + 1 + 2 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << world::to_string(c.clip) << " shift " << int(c.voxel_shift));
    EXPECT_EQ(BrickTree::max_nodes_for(c.clip, c.origin, c.voxel_shift), c.bound);
  }

  // Every brick distinct: the bound is reached exactly, with no room to spare and no doubling on the way.
  const Box clip({0, 0, 0}, {8, 8, 8});
  FakeModel noise{[](const IVec3& p) { return 0x10u + static_cast<std::uint32_t>(p.x + 8 * p.y + 64 * p.z); }};
  auto sampler = plain(noise, clip, {});
  BrickTree fresh;
  ASSERT_TRUE(fresh.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler));
  EXPECT_EQ(fresh.node_count(), 12u);  // one of them free again
  EXPECT_EQ(fresh.capacity(), 12u);    // doubling from 4 would have left 16
  EXPECT_EQ(find_fault(fresh), std::nullopt);

  // A tree that already holds more than its root grows by doubling as before.
  BrickTree used;
  used.push_node(BrickNode{});
  ASSERT_EQ(used.capacity(), 4u);
  ASSERT_TRUE(used.write_region(ROOT_CURSOR, Box({0, 0, 0}, {4, 4, 4}), {0, 0, 0}, 0, sampler));
  EXPECT_EQ(used.capacity(), 8u);
}

TEST(RegionWrite, VoxelsOfTheWorkedCases) {
  const std::uint32_t solid_colour = import_color(kWhite);
  const auto everywhere = [](const IVec3&) { return kWhite; };
  const auto lone = [](const IVec3& p) { return p == IVec3(5, 5, 5) ? kWhite : 0u; };
  const auto floor = [](const IVec3& p) { return p.y <= 10 ? kWhite : 0u; };
  struct Case {
    const char* name;
    std::function<std::uint32_t(const IVec3&)> model;
    Box clip;
    bool smooth;
    IVec3 at;
    std::uint32_t expected;
  } cases[] = {
      {"buried", everywhere, Box({0, 0, 0}, {16, 16, 16}), false, {5, 5, 5}, solid_colour | kSubstance},
      {"lone", lone, Box({0, 0, 0}, {16, 16, 16}), false, {5, 5, 5}, solid_colour | kSubstance | normal_bits(42, 42)},
      {"lone_smoothed", lone, Box({0, 0, 0}, {16, 16, 16}), true, {5, 5, 5},
       solid_colour | kSubstance | normal_bits(42, 42)},
      {"clip_edge", everywhere, Box({0, 0, 0}, {8, 8, 8}), false, {0, 3, 3},
       solid_colour | kSubstance | normal_bits(0, 32)},
      {"clip_corner", everywhere, Box({0, 0, 0}, {8, 8, 8}), false, {7, 7, 7},
       solid_colour | kSubstance | PackedVoxel::encode_normal({1, 1, 1}) << 12 | kFlag},
      {"floor_face", floor, Box({0, 0, 0}, {16, 16, 16}), false, {5, 10, 5},
       solid_colour | kSubstance | normal_bits(32, 63)},
      {"floor_smoothed", floor, Box({0, 0, 0}, {16, 16, 16}), true, {5, 10, 5},
       solid_colour | kSubstance | normal_bits(32, 63)},
      {"air", floor, Box({0, 0, 0}, {16, 16, 16}), true, {5, 11, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model{c.model};
    BrickTree tree;
    const WriteResult result = c.smooth ? [&] { auto s = smoothed(model, c.clip, {}); return tree.write_region(ROOT_CURSOR, c.clip, {0, 0, 0}, 0, s); }()
                                        : [&] { auto s = plain(model, c.clip, {}); return tree.write_region(ROOT_CURSOR, c.clip, {0, 0, 0}, 0, s); }();
    ASSERT_TRUE(result);
    EXPECT_EQ(tree.voxel(c.at.x, c.at.y, c.at.z), c.expected);
    EXPECT_EQ(find_fault(tree), std::nullopt);
  }
}

TEST(RegionWrite, SmoothingSumsTheSolidNeighbourhood) {
  // On a floor the solid half of the 5x5x5 neighbourhood sums to (0, 75, 0).
  FakeModel model{[](const IVec3& p) { return p.y <= 10 ? kWhite : 0u; }};
  const Box clip({0, 0, 0}, {16, 16, 16});
  const SampleResult voxel = sample_map_voxel_smoothed(model, {5, 10, 5}, clip, {});
  ASSERT_TRUE(voxel);
  EXPECT_EQ(model.asked.size(), 1u + 6u + 125u);
  EXPECT_EQ(PackedVoxel{*voxel}.normal(), PackedVoxel::encode_normal({0, 75, 0}));
  // A floor meeting a wall two voxels away: only +y is exposed, but the solid
  // offsets of the neighbourhood sum to (-20, -60, 0), so the smoothed normal (20, 60, 0) leans away from the wall.
  FakeModel corner{[](const IVec3& p) { return p.y <= 5 || p.x <= 3 ? kWhite : 0u; }};
  const SampleResult tilted = sample_map_voxel_smoothed(corner, {5, 5, 5}, clip, {});
  const SampleResult faced = sample_map_voxel(corner, {5, 5, 5}, clip, {});
  EXPECT_EQ(PackedVoxel{*tilted}.normal(), 39u | 55u << 6);
  EXPECT_EQ(PackedVoxel{*faced}.normal(), 32u | 63u << 6);
  // A lone voxel with one more solid voxel two below it: P = (0, 0, 2) has a squared length of exactly 4, too
  // little to replace the face normal (1, 1, 1).
  FakeModel pair{[](const IVec3& p) { return p == IVec3(5, 5, 5) || p == IVec3(5, 5, 3) ? kWhite : 0u; }};
  const SampleResult lone = sample_map_voxel_smoothed(pair, {5, 5, 5}, clip, {});
  EXPECT_EQ(PackedVoxel{*lone}.normal(), 42u | 42u << 6);
}

TEST(RegionWrite, CoarseVoxelsSampleAtTheirScaledPositions) {
  FakeModel model{[](const IVec3&) { return kWhite; }};
  const Box clip({0, 0, 0}, {64, 64, 64});
  const SampleResult voxel = sample_map_voxel(model, {2, 0, 0}, clip, {false, 0, 1});
  ASSERT_TRUE(voxel);
  ASSERT_EQ(model.asked.size(), 5u);
  EXPECT_EQ(model.asked[0], IVec3(2, 0, 0));
  EXPECT_EQ(model.asked[1], IVec3(0, 0, 0));  // -x
  EXPECT_EQ(model.asked[2], IVec3(4, 0, 0));  // +x
  // The -y and -z neighbours lie outside the clip box: exposed, not sampled.
  EXPECT_EQ(PackedVoxel{*voxel}.normal(), PackedVoxel::encode_normal({0, -1, -1}));

  // Model positions: right shift by scale_shift, y and z swapped on request.
  EXPECT_EQ(model_position({-3, 9, 17}, {false, 2, 0}), IVec3(-1, 2, 4));
  EXPECT_EQ(model_position({-3, 9, 17}, {true, 2, 0}), IVec3(-1, 4, 2));
}

TEST(RegionWrite, MergeKeepsTheLargerWord) {
  BrickTree tree;
  const BrickCursor l0 = tree.split_cell(tree.split_cell(ROOT_CURSOR, 0), 0);
  BrickVoxels old{};
  old[0] = 0xFFFF'FFFFu;  // larger than anything imported
  old[1] = 0x0000'0001u;  // smaller
  tree.set_brick(l0, 0, old);
  FakeModel model{[](const IVec3& p) { return p.x < 2 && p.y == 0 && p.z == 0 ? 0x000011u : 0u; }};
  const Box clip({0, 0, 0}, {4, 4, 4});
  auto sampler = plain(model, clip, {});
  ASSERT_TRUE(tree.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler));
  EXPECT_EQ(tree.voxel(0, 0, 0), 0xFFFF'FFFFu);
  // Covered only toward -x: the other five faces are exposed (two of them by the clip box).
  EXPECT_EQ(tree.voxel(1, 0, 0), 1u | kSubstance | normal_bits(42, 42));
  EXPECT_EQ(tree.voxel(2, 0, 0), 0u);
}

TEST(RegionWrite, ErrorPartWayThroughABrickKeepsEarlierBricks) {
  BrickTree tree;
  FakeModel model{[](const IVec3&) { return kWhite; }, IVec3(5, 1, 0)};
  const Box clip({0, 0, 0}, {16, 4, 4});
  auto sampler = plain(model, clip, {});
  const WriteResult result = tree.write_region(ROOT_CURSOR, clip, {0, 0, 0}, 0, sampler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (GvoxError{-1, "The model could not be read."}));
  EXPECT_NE(tree.voxel(0, 0, 0), 0u);  // the first brick was stored
  EXPECT_NE(tree.voxel(3, 3, 3), 0u);
  for (std::uint32_t x = 4; x < 16; ++x) EXPECT_EQ(tree.voxel(x, 0, 0), 0u) << x;  // the failing brick and later
  EXPECT_EQ(find_fault(tree), std::nullopt);
  EXPECT_TRUE(testkit::is_compact(tree));
}

// A random small model written through a random clip box into a tree that already holds voxels: every voxel
// inside the clip box is the larger of old and sampled, every other voxel unchanged, the tree valid and collapsed.
TEST(RegionWrite, MatchesAVoxelByVoxelReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const ImportSettings settings{(round & 1) != 0, static_cast<std::uint8_t>(round % 3),
                                  static_cast<std::uint8_t>(round % 4 == 3 ? 1 : 0)};
    const int unit = 1 << settings.voxel_shift;
    const IVec3 origin(-8 * unit, 16 * unit, 0);
    std::vector<std::uint32_t> cells(4096);
    for (auto& c : cells) c = (rng() % 3 == 0) ? rng() & 0xFFFFFF : 0;
    FakeModel model{[&](const IVec3& p) {
      return cells[((p.x & 15) + 16 * (p.y & 15) + 256 * (p.z & 15))];
    }};
    std::uniform_int_distribution<int> corner(0, 40);
    IVec3 lo(corner(rng), corner(rng), corner(rng)), hi(corner(rng), corner(rng), corner(rng));
    const Box clip(origin + glm::min(lo, hi) * unit, origin + glm::max(lo, hi) * unit);

    BrickTree tree;
    FakeModel before{[&](const IVec3& p) { return (p.x + p.y + p.z) % 5 == 0 ? 0x00F0F0u : 0u; }};
    const Box first(origin, origin + IVec3(48 * unit));
    auto prefill = plain(before, first, settings);
    ASSERT_TRUE(tree.write_region(ROOT_CURSOR, first, origin, settings.voxel_shift, prefill));
    const BrickTree old = tree;

    auto sampler = smoothed(model, clip, settings);
    ASSERT_TRUE(tree.write_region(ROOT_CURSOR, clip, origin, settings.voxel_shift, sampler));
    ASSERT_EQ(find_fault(tree), std::nullopt);
    ASSERT_TRUE(testkit::is_compact(tree));
    for (std::uint32_t x = 0; x < 52; ++x)
      for (std::uint32_t y = 0; y < 52; ++y)
        for (std::uint32_t z = 0; z < 52; ++z) {
          const IVec3 q = origin + IVec3(x, y, z) * unit;
          std::uint32_t expected = old.voxel(x, y, z);
          if (clip.contains(q)) expected = std::max(expected, *sample_map_voxel_smoothed(model, q, clip, settings));
          ASSERT_EQ(tree.voxel(x, y, z), expected) << x << " " << y << " " << z;
        }
  }
}

// A scaled model of partial columns: heights over model x and z that vary, a few holes, and colours that change every
// second model voxel, so that neighbouring model voxels sometimes share a word. It fails at one position if asked.
// As `ground`, solid ground with a step down, one hole and two layers of colour below its top instead, so that whole
// cells are solid with one word at x1 too, beside the step, the hole and the model's faces.
struct ColumnModel {
  std::optional<IVec3> fail_at;
  std::size_t samples = 0;
  bool ground = false;
  SampleResult operator()(const IVec3& m) {
    ++samples;
    if (fail_at && m == *fail_at) return base::Err(GvoxError{-1, "The model could not be read."});
    return data(m);
  }
  std::uint32_t data(const IVec3& m) const {
    if (m.x < -6 || m.x >= 6 || m.z < -6 || m.z >= 6 || m.y < -5) return 0u;
    if (ground) {
      const int top = m.x >= 0 && m.z >= 0 ? -2 : 2;
      if (m.y > top || m == IVec3(-3, -2, 2)) return 0u;
      return m.y == top ? 0x30C040u : m.y < 0 ? 0x102030u : 0x324252u;
    }
    const int height = ((m.x * 3 + m.z * 5) & 7) - 3;
    if (m.y >= height || ((m.x ^ m.y ^ m.z) & 7) == 5) return 0u;
    return 0x102030u + static_cast<std::uint32_t>((m.x >> 1) & 3) * 0x44u +
           static_cast<std::uint32_t>((m.z >> 1) & 3) * 0x4400u + static_cast<std::uint32_t>(m.y & 2) * 0x220000u;
  }
};

// ColumnModel answering for whole boxes as sampling each position would: nothing (or not solid) when a sample in the
// box fails. Outside x and z of -6 to 5 and y of -5 to 3 every position samples 0.
struct SummarisingColumnModel : ColumnModel {
  std::optional<std::uint32_t> uniform_word(const IVec3& lo, const IVec3& hi) {
    std::optional<std::uint32_t> word;
    const bool same = each(lo, hi, [&](std::uint32_t data) {
      if (!word) word = data;
      return data == *word;
    });
    return same ? word : std::nullopt;
  }
  bool all_solid(const IVec3& lo, const IVec3& hi) {
    return each(lo, hi, [](std::uint32_t data) { return data != 0; });
  }

 private:
  template <class Visit>
  bool each(const IVec3& lo, const IVec3& hi, Visit visit) {
    if (fail_at && glm::all(glm::lessThanEqual(lo, *fail_at)) && glm::all(glm::lessThanEqual(*fail_at, hi))) {
      return false;
    }
    const IVec3 low(-6, -5, -6), high(5, 3, 5);
    IVec3 from, to;
    bool outside = false;
    for (int a = 0; a < 3; ++a) {
      from[a] = std::max(lo[a], low[a]);
      to[a] = std::min(hi[a], high[a]);
      outside = outside || from[a] != lo[a] || to[a] != hi[a];
    }
    if (outside && !visit(0u)) return false;
    for (int z = from.z; z <= to.z; ++z) {
      for (int y = from.y; y <= to.y; ++y) {
        for (int x = from.x; x <= to.x; ++x) {
          if (!visit(data(IVec3(x, y, z)))) return false;
        }
      }
    }
    return true;
  }
};

// The sampler of model region writes answers for whole uniform cells and for bricks at once; what it writes must be
// what sampling every voxel writes: at every scale and several voxel sizes, y and z swapped or not, plain and
// smoothed, through clip boxes that cut model voxels and bricks anywhere, into empty and already written trees, with
// a sample that fails (the same error, and the same voxels stored before it), with a model that answers for whole
// boxes, and for partial columns and for ground whose cells are solid with one word at every scale.
TEST(RegionWrite, CellAndBrickAnswersMatchSamplingEveryVoxel) {
  std::mt19937 rng(11);
  for (std::uint8_t scale = 0; scale <= 5; ++scale) {
    for (std::uint8_t voxel_shift = 0; voxel_shift <= 2; ++voxel_shift) {
      for (int variant = 0; variant < 64; ++variant) {
        const ImportSettings settings{(variant & 1) != 0, scale, voxel_shift};
        const bool smooth = (variant & 2) != 0;
        const bool summarising = (variant & 16) != 0;
        const bool ground = (variant & 32) != 0;
        SCOPED_TRACE(testing::Message() << "scale " << int{scale} << " voxel_shift " << int{voxel_shift}
                                        << " swap " << settings.swap_yz << " smoothed " << smooth
                                        << " boxes " << summarising << " ground " << ground
                                        << " variant " << variant);
        const std::int32_t unit = 1 << voxel_shift;
        // Off the model voxels' grid as often as on it, so that model voxel faces also cut bricks.
        std::uniform_int_distribution<std::int32_t> nudge(-3, 3);
        const IVec3 origin = IVec3(-128 * unit) + (variant % 3 == 0 ? IVec3(0) : IVec3(nudge(rng), nudge(rng), nudge(rng)));
        // The model spans 12 model voxels around the origin; the clip box starts anywhere around it inside the
        // tree and is at most 72 tree voxels wide, its faces on no particular grid. Ground on the grid at small
        // scales is written whole, so that every cell inside it meets its neighbour layers inside the clip box.
        const std::int32_t reach = std::min((6 << scale) + 8, 128 * unit);
        IVec3 lo, hi;
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::uniform_int_distribution<std::int32_t>(-reach, reach - 1)(rng);
          hi[a] = std::min(lo[a] + std::uniform_int_distribution<std::int32_t>(1, 72 * unit)(rng), 128 * unit);
          if (ground && variant % 3 == 0 && scale <= 2) {
            lo[a] = -reach;
            hi[a] = reach;
          }
        }
        const Box clip(lo, hi);

        BrickTree before;
        if ((variant & 4) != 0) {
          // Already written around the clip box, in blocks of 16^3 tree voxels: uniform cells whose word is below
          // every import's, uniform cells whose word is above every import's without a normal, and dots with
          // normals; the import takes the larger word at each voxel.
          const auto blocks = [&](const IVec3& q) -> SampleResult {
            const IVec3 t((q.x - origin.x) >> voxel_shift, (q.y - origin.y) >> voxel_shift,
                          (q.z - origin.z) >> voxel_shift);
            switch (((t.x >> 4) + 3 * (t.y >> 4) + 5 * (t.z >> 4)) % 4) {
              case 0: return 0u;
              case 1: return 1u << 24 | 0x123u;
              case 2: return 6u << 24 | 0x456u;
              default: return (t.x + 2 * t.y + 3 * t.z) % 7 == 0 ? kFlag | 3u << 24 | 0x789u : 0u;
            }
          };
          auto prefill = blocks;
          const Box around(lo - IVec3(8 * unit), hi + IVec3(8 * unit));
          ASSERT_TRUE(before.write_region(ROOT_CURSOR, around, origin, voxel_shift, prefill));
        }
        ColumnModel model;
        model.ground = ground;
        if ((variant & 8) != 0) {
          // The model voxel of a tree voxel in the clip box, solid when one of a few tries finds one, so that the
          // cell and brick answers around it meet it as a neighbour too.
          for (int attempt = 0; attempt < 16; ++attempt) {
            IVec3 at;
            bool any = true;
            for (int a = 0; a < 3; ++a) {
              const std::int32_t first = std::max(0, (lo[a] - origin[a] + unit - 1) / unit);
              const std::int32_t last = hi[a] <= origin[a] ? -1 : std::min(255, (hi[a] - 1 - origin[a]) / unit);
              any = any && first <= last;
              if (any) at[a] = origin[a] + unit * std::uniform_int_distribution<std::int32_t>(first, last)(rng);
            }
            if (!any) break;
            model.fail_at = model_position(at, settings);
            if (model.data(*model.fail_at) != 0) break;
          }
        }

        BrickTree reference = before;
        ColumnModel reference_model = model;
        const auto every_voxel = [&](const IVec3& q) {
          return smooth ? sample_map_voxel_smoothed(reference_model, q, clip, settings)
                        : sample_map_voxel(reference_model, q, clip, settings);
        };
        auto reference_sampler = every_voxel;
        const WriteResult expected =
            reference.write_region(ROOT_CURSOR, clip, origin, voxel_shift, reference_sampler);

        BrickTree tree = before;
        WriteResult written;
        if (summarising) {
          SummarisingColumnModel boxes{model};
          MapRegionSampler<SummarisingColumnModel> sampler(boxes, clip, settings, smooth);
          written = tree.write_region(ROOT_CURSOR, clip, origin, voxel_shift, sampler);
        } else {
          MapRegionSampler<ColumnModel> sampler(model, clip, settings, smooth);
          written = tree.write_region(ROOT_CURSOR, clip, origin, voxel_shift, sampler);
        }

        EXPECT_EQ(expected.has_value(), !model.fail_at);
        ASSERT_EQ(written.has_value(), expected.has_value());
        if (!written) {
          EXPECT_EQ(written.error(), expected.error());
        }
        EXPECT_EQ(testkit::differences(tree, reference).size(), 0u);
        EXPECT_EQ(find_fault(tree), std::nullopt);
        EXPECT_TRUE(testkit::is_compact(tree));
      }
    }
  }
}

// At scale x32 a model voxel fills 32^3 tree voxels: a region write samples the model a few times per cell and per
// brick on the model's faces, not seven times per voxel.
TEST(RegionWrite, AScaledModelIsSampledPerCellNotPerVoxel) {
  struct Solid {
    std::size_t samples = 0;
    SampleResult operator()(const IVec3& m) {
      ++samples;
      return m.x >= 0 && m.x < 8 && m.y >= 0 && m.y < 8 && m.z >= 0 && m.z < 8 ? 0x00A0B0C0u + (m.x & 1) : 0u;
    }
  } model;
  const ImportSettings settings{false, 5, 0};
  const Box destination({0, 0, 0}, {256, 256, 256});
  BrickTree tree;
  ASSERT_TRUE(write_map_region(tree, world::GvoxRegionRange{{0, 0, 0}, {8, 8, 8}}, MapRegionKind::loaded_region,
                               destination, {0, 0, 0}, settings, model));
  // The 6 faces of the region are exposed (6 x 64 x 64 bricks of voxels with normals); everything inside is
  // uniform per model voxel.
  EXPECT_LT(model.samples, std::size_t{1'000'000});  // voxel by voxel: 7 x 256^3, 117 million
  EXPECT_EQ(tree.voxel(100, 100, 100), import_color(0x00A0B0C0u) | kSubstance);
  EXPECT_EQ(tree.voxel(0, 100, 100) & kFlag, kFlag);
}

// A model that answers for whole boxes is written a cell at a time at x1 too: a solid block of 256 x 64 x 256
// model voxels is sampled on its faces, not seven times per voxel.
TEST(RegionWrite, AModelAnsweringForBoxesIsSampledPerCellAtEveryScale) {
  struct Block {
    std::size_t samples = 0;
    static std::uint32_t data(const IVec3& m) {
      return m.x >= 0 && m.x < 256 && m.y >= 0 && m.y < 64 && m.z >= 0 && m.z < 256 ? 0x00A0B0C0u : 0u;
    }
    SampleResult operator()(const IVec3& m) {
      ++samples;
      return data(m);
    }
    std::optional<std::uint32_t> uniform_word(const IVec3& lo, const IVec3& hi) {
      ++samples;
      const std::uint32_t word = data(lo);
      return data(hi) == word && (word == 0 ? !box_overlaps_block(lo, hi) : true) ? std::optional(word) : std::nullopt;
    }
    bool all_solid(const IVec3& lo, const IVec3& hi) {
      ++samples;
      return data(lo) != 0 && data(hi) != 0;
    }
    // Whether a box whose corners are both empty still reaches into the block.
    static bool box_overlaps_block(const IVec3& lo, const IVec3& hi) {
      return hi.x >= 0 && lo.x < 256 && hi.y >= 0 && lo.y < 64 && hi.z >= 0 && lo.z < 256;
    }
  } model;
  const ImportSettings settings{false, 0, 0};
  const Box destination({0, 0, 0}, {256, 256, 256});
  BrickTree tree;
  ASSERT_TRUE(write_map_region(tree, world::GvoxRegionRange{{0, 0, 0}, {256, 64, 256}}, MapRegionKind::loaded_region,
                               destination, {0, 0, 0}, settings, model));
  // Voxel by voxel: 7 x 256 x 64 x 256, 29 million.
  EXPECT_LT(model.samples, std::size_t{3'000'000});
  EXPECT_EQ(tree.voxel(100, 30, 100), import_color(0x00A0B0C0u) | kSubstance);
  EXPECT_EQ(tree.voxel(100, 63, 100) & kFlag, kFlag);
  EXPECT_EQ(tree.voxel(100, 64, 100), 0u);
}

TEST(RegionWrite, MapRegionsArePlacedClippedAndRefusedWhenOutOfRange) {
  const auto solid = [](const IVec3&) { return kWhite; };
  const Box destination({256, 0, 0}, {512, 256, 256});  // the second region along x
  const world::GvoxRegionRange range{{250, 10, 10}, {10, 2, 2}};  // reaches 4 voxels into it

  struct Case {
    const char* name;
    MapRegionKind kind;
    IVec3 offset;
    std::uint32_t first_x, end_x;  // tree voxels written along x at y = z = 10
    std::uint32_t y_written;       // a y that only the grown clip box reaches
  } cases[] = {
      {"loaded", MapRegionKind::loaded_region, {0, 0, 0}, 0, 4, 10},
      {"serialised", MapRegionKind::serialize_range, {0, 0, 0}, 0, 6, 13},
      {"offset", MapRegionKind::loaded_region, {4, 0, 0}, 4, 8, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrickTree tree;
    FakeModel model(solid);
    ASSERT_TRUE(write_map_region(tree, range, c.kind, destination, c.offset, {}, model));
    for (std::uint32_t x = 0; x < 12; ++x) {
      EXPECT_EQ(tree.voxel(x, 10, 10) != 0, x >= c.first_x && x < c.end_x) << x;
    }
    EXPECT_NE(tree.voxel(c.first_x, c.y_written, 10), 0u);
    EXPECT_EQ(tree.voxel(c.first_x, 14, 10), 0u);
  }
  // The loaded region's edge faces the clip box's outside: exposed toward -x (and the range's own -y, -z faces).
  BrickTree tree;
  FakeModel model(solid);
  ASSERT_TRUE(write_map_region(tree, range, MapRegionKind::loaded_region, destination, {0, 0, 0}, {}, model));
  EXPECT_EQ(PackedVoxel{tree.voxel(0, 10, 10)}.normal(), PackedVoxel::encode_normal({-1, -1, -1}));

  // A range that misses the destination writes nothing, not even a node.
  BrickTree untouched;
  ASSERT_TRUE(write_map_region(untouched, world::GvoxRegionRange{{0, 0, 0}, {8, 8, 8}}, MapRegionKind::serialize_range,
                               destination, {0, 0, 0}, {}, model));
  EXPECT_EQ(untouched, BrickTree());

  // A range whose corners leave the 32-bit range is the model's error, not a stop.
  const WriteResult refused =
      write_map_region(untouched, world::GvoxRegionRange{{0x7FFF'FFF0, 0, 0}, {0x20, 1, 1}},
                       MapRegionKind::loaded_region, destination, {0, 0, 0}, {}, model);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, GvoxError::kInvalidParameter);
  EXPECT_EQ(untouched, BrickTree());
}

TEST(RegionWriteDeathTest, NodeBoxLeavingTheCoordinateRangeStops) {
  BrickTree tree;
  FakeModel model{[](const IVec3&) { return 0u; }};
  const IVec3 origin(0, std::numeric_limits<std::int32_t>::max() - 100, 0);
  const Box clip(origin, origin + IVec3(4));
  auto sampler = plain(model, clip, {});
  EXPECT_DEATH((void)tree.write_region(ROOT_CURSOR, clip, origin, 0, sampler),
               "The maximum box corner must be bigger than the minimum\\. \\(IVec3\\(0, 2147483547, 0\\) "
               "IVec3\\(256, -2147483493, 256\\)\\)");
}

}  // namespace
}  // namespace voxel::brick
