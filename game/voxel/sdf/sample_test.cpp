#include "game/voxel/sdf/sample.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "game/voxel/testing/sdf_reference.h"
#include "game/voxel/testing/trees.h"
#include "game/world/material/placeable.h"

namespace voxel::sdf {
namespace {

using brick::BrickTree;
using brick::ROOT_CURSOR;
using testkit::built_textures;
using testkit::differences;
using testkit::free_list;
using testkit::is_compact;
using testkit::kDestroyBrush;
using testkit::kDestroyExtent;
using testkit::kPlaceBrush;
using testkit::kPlaceExtent;
using testkit::place_rule;
using testkit::reference_carve;
using testkit::reference_place;
using world::material::MaterialTexture;
using world::material::TextureTable;

TEST(Carve, EmptyTreeStaysEmptyAndKeepsItsSpareNodesFree) {
  BrickTree tree;
  build_from_sdf(tree, kDestroyBrush, glm::ivec3(-100), CarveRule{&built_textures()});
  EXPECT_EQ(tree.node_count(), 3u);
  EXPECT_EQ(free_list(tree), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(tree.node(0).mask, 0u);
  for (std::uint32_t e : tree.node(0).entries) EXPECT_EQ(e, 0u);
}

TEST(Carve, FarAwayShapeOnlyFoldsWhatIsFoldable) {
  BrickTree tree;
  // Root cell 63 holds a level-1 node of 64 equal entries, and root cell 0 a brick of 64 equal flag-free voxels:
  // both could be folded. Writing them bypasses the tree's own folding.
  const brick::BrickCursor l1 = tree.split_cell(ROOT_CURSOR, 63);
  tree.node(l1.index).entries.fill(0x05000123u);
  const brick::BrickCursor a = tree.split_cell(ROOT_CURSOR, 0);
  const brick::BrickCursor b = tree.split_cell(a, 5);
  brick::BrickVoxels mixed{};
  mixed[3] = 0x80000001u;
  tree.set_brick(b, 7, mixed);
  const std::uint32_t brick_index = tree.child_cursor(b, 7).index;
  tree.node(brick_index) = brick::BrickNode{0, {}};
  tree.node(brick_index).entries.fill(0x0500ABCu);

  build_from_sdf(tree, kDestroyBrush, glm::ivec3(100000), CarveRule{&built_textures()});
  EXPECT_FALSE(tree.node(0).has_child(63));
  EXPECT_EQ(tree.node(0).entries[63], 0x05000123u);
  EXPECT_EQ(tree.voxel(29, 21, 0), 0x0500ABCu);  // the brick's voxels, now a uniform entry
  EXPECT_EQ(tree.node(0).mask, 1u);  // root cell 0 still holds one odd voxel
  EXPECT_FALSE(tree.node(b.index).has_child(7));
  EXPECT_TRUE(is_compact(tree));
  EXPECT_EQ(brick::find_fault(tree), std::nullopt);
}

// A texture of the table's size whose colour image is black; tests light the texels they expect to be read.
MaterialTexture black_texture() {
  MaterialTexture texture;
  texture.size = 128;
  texture.colour.width = texture.colour.height = 128;
  texture.colour.texel_count = 128 * 128;
  texture.colour.texels.assign(3 * 128 * 128, 0.0f);
  return texture;
}

TEST(Carve, WallVoxelIsTexturedOnce) {
  // A texture that is black except at (row 16, column 16), the texel that the z-facing plane gives voxel
  // (16, 16, 0); the two other planes read (16, 0) and (0, 16), which stay black.
  MaterialTexture texture = black_texture();
  float* texel = texture.colour.texels.data() + 3 * (16 * 128 + 16);
  texel[0] = 0.9f;
  texel[1] = 0.3f;
  texel[2] = 0.5f;
  auto table = std::make_shared<TextureTable>();
  world::material::add_texture(table, std::move(texture));

  // Solid rock of material 1, red 10, green 15, blue 15, substance 5; one voxel of material 0, one of material 2
  // (beyond the table) and one that already has a normal.
  BrickTree tree = testkit::tree_from([](std::uint32_t x, std::uint32_t y, std::uint32_t z) -> std::uint32_t {
    if (x == 17 && y == 16 && z == 0) return 0x05000FFAu;               // material 0
    if (x == 16 && y == 17 && z == 0) return 0x05002FFAu;               // material 2: no such texture
    if (x == 15 && y == 16 && z == 0) return 0x85FFFABCu;               // already a wall
    return 0x05001FFAu;
  });
  build_from_sdf(tree, kDestroyBrush, glm::ivec3(0), CarveRule{table.get()});

  // The fill's word there is 0x817DF000 (U = V = 31): weights 1/63, 1/63 and 61/63 for the x, y and z planes.
  // Red: trunc(15 x (10/15 x 0.9 x 61/63)) = 8; green: trunc(15 x 0.3 x 61/63) = 4; blue: 7.
  EXPECT_EQ(tree.voxel(16, 16, 0) & 0xFFFFF000u, 0x857DF000u);
  EXPECT_EQ(tree.voxel(16, 16, 0) & 0xFFFu, 0x748u);
  EXPECT_EQ(tree.voxel(17, 16, 0) & 0xFF000FFFu, 0x85000FFAu);  // colour kept, normal taken
  EXPECT_EQ(tree.voxel(16, 17, 0) & 0xFF000FFFu, 0x85000FFAu);
  EXPECT_EQ(tree.voxel(15, 16, 0) & 0xFF000FFFu, 0x85000ABCu);
  EXPECT_NE(tree.voxel(15, 16, 0) & 0x00FFF000u, 0x00FFF000u);
  EXPECT_EQ(tree.voxel(16, 16, 1), 0u);  // inside the ball

  // Carving the same wall again changes nothing: the voxel carries bit 31 now.
  const BrickTree once = tree;
  build_from_sdf(tree, kDestroyBrush, glm::ivec3(0), CarveRule{table.get()});
  EXPECT_TRUE(differences(once, tree).empty());
}

TEST(Carve, TexturePlanesAreReadAtTheirOwnCoordinates) {
  // Tree position (130, 5, 77) wraps to (2, 5, 77). Only the three texels the planes should read are lit, each in
  // its own channel: the x-facing plane (row Y 5, column Z 77) red, the y-facing (row Z 77, column X 2) green, the
  // z-facing (row Y 5, column X 2) blue.
  MaterialTexture texture = black_texture();
  texture.colour.texels[3 * (5 * 128 + 77) + 0] = 1.0f;
  texture.colour.texels[3 * (77 * 128 + 2) + 1] = 1.0f;
  texture.colour.texels[3 * (5 * 128 + 2) + 2] = 1.0f;

  // Normal field U = 45, V = 40 unfolds to weights 0.42857152, 0.26984134 and 0.30158710 for the x, y and z planes.
  const std::uint32_t old = 0x05001FAFu;  // material 1, red 15, green 10, blue 15
  const std::uint32_t merged = 0x85000FAFu | 40u << 18 | 45u << 12;
  // Red trunc(15 x 0.42857152) = 6, green trunc(15 x (10/15 x 0.26984134)) = 2, blue trunc(15 x 0.30158710) = 4.
  EXPECT_EQ(textured_word(merged, old, glm::uvec3(130, 5, 77), texture), (merged & 0xFFFFF000u) | 0x426u);
}

TEST(Cube, NewTreeClearlyOutsideOrClearlyInside) {
  const CubeRule rule{SdfFillMaterial{glm::vec3(1.0f), 0x01000FFFu, 0u, 1u}, 0u};
  BrickTree outside;
  build_from_sdf(outside, CubeShape{glm::vec3(127.0f)}, glm::ivec3(1000, 0, 0), rule);
  EXPECT_EQ(outside, BrickTree());

  BrickTree inside;
  build_from_sdf(inside, CubeShape{glm::vec3(1000.0f)}, glm::ivec3(-128), rule);
  EXPECT_EQ(inside.node_count(), 1u);
  EXPECT_EQ(inside.node(0).mask, 0u);
  for (std::uint32_t e : inside.node(0).entries) EXPECT_EQ(e, 0x01000FFFu);

  // An interior equal to `keep` leaves clearly inside cells alone.
  BrickTree kept = testkit::tree_from([](std::uint32_t x, std::uint32_t, std::uint32_t) { return x < 128 ? 7u : 0u; });
  const BrickTree before = kept;
  build_from_sdf(kept, CubeShape{glm::vec3(1000.0f)}, glm::ivec3(-128),
                 CubeRule{SdfFillMaterial{glm::vec3(1.0f), 0u, 0u, 1u}, 0u});
  EXPECT_EQ(kept, before);
}

TEST(Cube, BricksFreedBySettledCellsAreTheFirstReused) {
  // A level-0 node (node 2) at the tree's corner with a brick (node 3) in cell 13 = (1, 3, 0), voxels x 4..7. The
  // cube's +x face lies at x = 14: cell 13 is clearly inside, so its brick goes; cell 3 (x 12..15) holds the face
  // and needs a brick, which must be node 3 again although cell 3 comes before cell 13.
  BrickTree tree;
  const brick::BrickCursor l0 = tree.split_cell(tree.split_cell(ROOT_CURSOR, 0), 0);
  brick::BrickVoxels mixed{};
  mixed[0] = 0x80000001u;
  tree.set_brick(l0, 13, mixed);
  ASSERT_EQ(tree.child_cursor(l0, 13).index, 3u);
  ASSERT_EQ(tree.free_head(), brick::NO_NODE);

  build_from_sdf(tree, CubeShape{glm::vec3(14.0f, 1000.0f, 1000.0f)}, glm::ivec3(0),
                 CubeRule{SdfFillMaterial{glm::vec3(1.0f), 0x01000FFFu, 0u, 1u}, 0u});
  EXPECT_FALSE(tree.node(l0.index).has_child(13));
  EXPECT_EQ(tree.node(l0.index).entries[13], 0x01000FFFu);
  ASSERT_TRUE(tree.node(l0.index).has_child(3));
  EXPECT_EQ(tree.child_cursor(l0, 3).index, 3u);
  EXPECT_EQ(tree.voxel(13, 0, 0), 0x8183FFFFu);  // the +x wall
  EXPECT_EQ(brick::find_fault(tree), std::nullopt);
}

// --- Per-voxel reference ----------------------------------------------------------------------------------------

enum class Edit { carve, place, cube };

struct ChunkKey {
  int x, y, z;
  auto operator<=>(const ChunkKey&) const = default;
};

const BrickTree& terrain_chunk(ChunkKey c) {
  static std::map<ChunkKey, BrickTree> cache;
  auto it = cache.find(c);
  if (it == cache.end()) {
    it = cache.emplace(c, testkit::tree_from([&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
                         return testkit::terrain_voxel(c.x * 256 + static_cast<int>(x), c.y * 256 + static_cast<int>(y),
                                                       c.z * 256 + static_cast<int>(z));
                       })).first;
  }
  return it->second;
}

int floor_chunk(int v) { return v >> 8; }

// Applies one edit with brush corner `corner` to every chunk it touches, as terrain edits do, and checks each
// touched chunk voxel by voxel against the reference: inside the brush box every voxel as the reference says,
// outside it nothing changed; the tree sound and compact.
void check_edit(Edit edit, glm::ivec3 corner, std::uint32_t material_index = 5) {
  const int extent = edit == Edit::carve ? kDestroyExtent : kPlaceExtent;
  const glm::ivec3 lo(floor_chunk(corner.x), floor_chunk(corner.y), floor_chunk(corner.z));
  const glm::ivec3 hi(floor_chunk(corner.x + extent - 1), floor_chunk(corner.y + extent - 1),
                      floor_chunk(corner.z + extent - 1));
  const PlaceRule place = place_rule(material_index);
  int chunks = 0;
  for (int cx = lo.x; cx <= hi.x; ++cx)
    for (int cy = lo.y; cy <= hi.y; ++cy)
      for (int cz = lo.z; cz <= hi.z; ++cz) {
        SCOPED_TRACE(::testing::Message() << "chunk " << cx << "," << cy << "," << cz);
        ++chunks;
        const BrickTree& before = terrain_chunk({cx, cy, cz});
        BrickTree after = before;
        const glm::ivec3 chunk_origin(cx * 256, cy * 256, cz * 256);
        const glm::ivec3 origin = chunk_origin - corner;
        if (edit == Edit::carve) {
          build_from_sdf(after, kDestroyBrush, origin, CarveRule{&built_textures()});
        } else {
          build_from_sdf(after, kPlaceBrush, origin, place);
        }
        ASSERT_EQ(brick::find_fault(after), std::nullopt);
        ASSERT_TRUE(is_compact(after));

        for (const glm::ivec3 t : differences(before, after)) {
          const glm::ivec3 p = t + origin;  // sampling space: the brush box is 0..extent
          ASSERT_TRUE(p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x < extent && p.y < extent && p.z < extent)
              << "voxel " << t.x << "," << t.y << "," << t.z << " changed outside the brush box";
        }
        int mismatches = 0;
        for (int z = 0; z < extent; ++z)
          for (int y = 0; y < extent; ++y)
            for (int x = 0; x < extent; ++x) {
              const glm::ivec3 p(x, y, z);
              const glm::ivec3 t = p - origin;
              if (t.x < 0 || t.y < 0 || t.z < 0 || t.x > 255 || t.y > 255 || t.z > 255) continue;
              const glm::uvec3 tu(t);
              const std::uint32_t old = before.voxel(tu.x, tu.y, tu.z);
              const std::uint32_t want =
                  edit == Edit::carve ? reference_carve(old, p, tu) : reference_place(old, p, place);
              const std::uint32_t got = after.voxel(tu.x, tu.y, tu.z);
              if (got != want && ++mismatches <= 5) {
                ADD_FAILURE() << "voxel " << t.x << "," << t.y << "," << t.z << ": got " << std::hex << got
                              << ", want " << want << ", old " << old;
              }
            }
        EXPECT_EQ(mismatches, 0);
      }
  EXPECT_GE(chunks, 1);
}

struct EditCase {
  Edit edit;
  glm::ivec3 corner;
};

class EditMatchesReference : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditMatchesReference, VoxelByVoxel) { check_edit(GetParam().edit, GetParam().corner); }

INSTANTIATE_TEST_SUITE_P(
    Offsets, EditMatchesReference,
    ::testing::Values(EditCase{Edit::carve, {100, 110, 60}},    // through the surface, inside one chunk
                      EditCase{Edit::carve, {97, 131, 33}},     // odd offsets
                      EditCase{Edit::carve, {240, 120, 100}},   // across the x border
                      EditCase{Edit::carve, {-20, 130, -10}},   // negative corner: four chunks
                      EditCase{Edit::carve, {250, 140, 250}},   // a chunk corner: four chunks
                      EditCase{Edit::carve, {60, 60, 60}},      // deep in the rock
                      EditCase{Edit::place, {100, 140, 60}},    // onto the surface
                      EditCase{Edit::place, {101, 125, 63}},    // into rock
                      EditCase{Edit::place, {250, 250, 250}},   // eight chunks, in the air
                      EditCase{Edit::place, {-7, 150, 249}}));

// A chunk edited thousands of times keeps an array near the size of what it holds: freed nodes are taken again
// first, and once edits have emptied most of the array (a wide area carved away) it is packed down. The terrain
// covers a quarter of the chunk, as every pass walks the whole tree.
TEST(SamplingPass, AChunkEditedThousandsOfTimesStaysNearTheSizeOfWhatItHolds) {
  const BrickTree start = testkit::tree_from([](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x < 128 && z < 128 ? testkit::terrain_voxel(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z))
                              : 0u;
  });
  const PlaceRule place = place_rule(5);
  struct Case {
    const char* name;
    unsigned edits;
    std::function<void(unsigned edit, std::mt19937& rng, BrickTree& tree)> apply;
  };
  const Case cases[] = {
      {"carving and placing near the surface", 1000,
       [&](unsigned, std::mt19937& rng, BrickTree& tree) {
         const glm::ivec3 corner(rng() % 120, 100 + rng() % 60, rng() % 120);
         if (rng() % 4 == 0) build_from_sdf(tree, kDestroyBrush, -corner, CarveRule{&built_textures()});
         else build_from_sdf(tree, kPlaceBrush, -corner, place);
       }},
      // Everything from height 50 to 210 goes, brush by brush: what the tree holds shrinks to a floor.
      {"carving the ground away", 8 * 8 * 8,
       [&](unsigned edit, std::mt19937&, BrickTree& tree) {
         const glm::ivec3 corner(static_cast<int>(edit % 8) * 20 - 16, 50 + static_cast<int>(edit / 64) * 20,
                                 static_cast<int>(edit / 8 % 8) * 20 - 16);
         build_from_sdf(tree, kDestroyBrush, -corner, CarveRule{&built_textures()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    BrickTree tree = start;
    for (unsigned edit = 0; edit < c.edits; ++edit) {
      c.apply(edit, rng, tree);
      const auto fault = brick::find_fault(tree);
      ASSERT_FALSE(fault.has_value()) << "edit " << edit << ": " << *fault;
      if ((edit + 1) % 50 != 0 && edit + 1 != c.edits) continue;
      // Holes are at most half of the array (or too few to pack), and the array's room is given back once it is
      // four times the nodes in it.
      const std::size_t held = testkit::reachable_nodes(tree);
      ASSERT_LE(tree.node_count(), 2 * held + BrickTree::kPackFreeNodes) << "edit " << edit;
      ASSERT_LE(tree.capacity(), 8 * held + 4 * BrickTree::kPackFreeNodes) << "edit " << edit;
    }
  }
}

TEST(Place, MaterialsBeyondTheFirstFourArePlastic) {
  BrickTree tree;
  build_from_sdf(tree, kPlaceBrush, glm::ivec3(-50), place_rule(9));
  EXPECT_EQ(tree.voxel(56, 56, 56), 0x070001F1u);  // the ball's centre
  const std::uint32_t wall = tree.voxel(56, 56, 50);  // bottom of the ball, normal straight down
  EXPECT_EQ(wall & 0xFF000FFFu, 0x870001F1u);
  EXPECT_EQ(tree.voxel(56, 56, 49), 0u);
}

}  // namespace
}  // namespace voxel::sdf

namespace voxel::sdf {
namespace {

TEST(Cube, TreeAtTheEndOfTheCoordinateRange) {
  // The last region before the largest coordinate: corners up to 2^31 - 1. A not-a-number cube makes every cell a
  // boundary, so the pass visits every brick there; nothing is inside, so nothing changes.
  BrickTree tree;
  const glm::ivec3 origin(2147483392, 2147483392, -2147483648);
  build_from_sdf(tree, CubeShape{glm::vec3(std::nanf(""))}, origin,
                 CubeRule{SdfFillMaterial{glm::vec3(1.0f), 0x01000FFFu, 0u, 1u}, 0u});
  EXPECT_EQ(tree.node(0), BrickTree().node(0));
  EXPECT_EQ(free_list(tree), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace voxel::sdf
