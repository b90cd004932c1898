/*
 * Builds the voxel regions of a fixed scene and compresses them into map entries. The scene is an
 * ordered list of boxes and balls, made once; a level-8 region writes the shapes whose bounds
 * reach it, and a coarser region is downscaled from up to eight trees of the level before. Levels
 * are therefore built in rising order, while the regions within one level are independent and are
 * shared out among threads. Entries come out in grid key order whatever the thread count.
 */
#include "game/lab/scene/scene.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "game/voxel/compression_as/compress.h"
#include "game/voxel/downscale/downscale.h"
#include "game/voxel/sdf/sample.h"

namespace lab {
namespace {

using voxel::brick::BrickTree;
using voxel::brick::REGION_EXTENT;

constexpr std::uint32_t kSubstanceSolid = 1;
constexpr std::uint32_t kSubstanceLight = 8;

// An inside word: 4-bit colour channels and a substance.
constexpr std::uint32_t word(unsigned r, unsigned g, unsigned b, std::uint32_t substance = kSubstanceSolid) {
  // Channels are not masked, so each must stay within 0 to 15 or it spills into the next. word(8,
  // 5, 3) is 0x8 + 0x50 + 0x300 + 0x1000000 = 0x1000358.
  return r | g << 4 | b << 8 | substance << 24;
}

struct Material {
  glm::vec3 colour;       // of surface voxels
  std::uint32_t inside;   // of the voxels below the surface
  std::uint32_t substance = kSubstanceSolid;
};

// The outside of every shape leaves the tree as it was.
constexpr std::uint32_t kKeep = 1;

voxel::sdf::SdfFillMaterial fill(const Material& m) { return {m.colour, m.inside, kKeep, static_cast<std::uint8_t>(m.substance)}; }

struct Box {
  glm::ivec3 centre;
  glm::vec3 half;
  Material material;
};
struct Ball {
  glm::vec3 centre;
  float radius;
  Material material;
};
using Shape = std::variant<Box, Ball>;

const Material kGrass{{0.35f, 0.65f, 0.25f}, word(8, 5, 3)};
const Material kMeadow{{0.45f, 0.7f, 0.3f}, word(7, 5, 3)};
const Material kRock{{0.5f, 0.48f, 0.45f}, word(7, 7, 6)};
const Material kStone{{0.62f, 0.62f, 0.66f}, word(9, 9, 10)};
const Material kDarkStone{{0.42f, 0.42f, 0.46f}, word(6, 6, 7)};
const Material kRoof{{0.8f, 0.2f, 0.15f}, word(11, 3, 2)};
const Material kGold{{0.95f, 0.78f, 0.2f}, word(14, 11, 3)};
const Material kSandstone{{0.87f, 0.76f, 0.5f}, word(13, 11, 7)};
// The light substance is given twice: packed into the inside word, and as the separate field that
// fill() passes on.
const Material kLamp{{1.0f, 0.9f, 0.5f}, word(15, 13, 7, kSubstanceLight), kSubstanceLight};
const Material kBark{{0.4f, 0.27f, 0.15f}, word(6, 4, 2)};
const Material kLeaves{{0.2f, 0.5f, 0.2f}, word(3, 7, 3)};

// The order here is the order of writing in build_region, so where two shapes overlap the later
// one is written after the earlier one.
std::vector<Shape> scene_shapes() {
  std::vector<Shape> s;
  // Ground: its top at y = 16, its sides and bottom far outside the grid so they add no surface.
  s.push_back(Box{{0, -600, -128}, {1100, 616, 700}, kGrass});
  // Hills: balls buried in the ground.
  s.push_back(Ball{{-620, -300, -420}, 380, kMeadow});
  // Only a cap shows above the ground: this ball peaks at y = -420 + 500 = 80.
  s.push_back(Ball{{560, -420, 260}, 500, kGrass});
  s.push_back(Ball{{-120, -900, 330}, 960, kMeadow});
  s.push_back(Ball{{760, -250, -560}, 330, kMeadow});
  // The mountain.
  s.push_back(Ball{{-760, -200, 260}, 430, kRock});
  // The castle: keep, four towers with roofs, curtain walls, a golden dome.
  const glm::ivec3 castle{200, 16, -300};
  // Offsets count from the ground's top, so a y offset equal to the half height stands a box on
  // the ground: the keep spans y = 56 - 40 = 16 to 96.
  s.push_back(Box{castle + glm::ivec3(0, 40, 0), {40, 40, 40}, kStone});
  for (int dx : {-90, 90}) {
    s.push_back(Box{castle + glm::ivec3(dx, 30, 0), {5, 30, 90}, kStone});
    // Here dx is used as the z offset, which gives the two walls that run along x.
    s.push_back(Box{castle + glm::ivec3(0, 30, dx), {90, 30, 5}, kStone});
    for (int dz : {-90, 90}) {
      s.push_back(Box{castle + glm::ivec3(dx, 80, dz), {14, 80, 14}, kDarkStone});
      // The tower ends at y = 16 + 80 + 80 = 176 and the roof ball reaches down to 182 - 20 = 162,
      // so the two overlap without a gap.
      s.push_back(Ball{glm::vec3(castle + glm::ivec3(dx, 166, dz)), 20, kRoof});
    }
  }
  s.push_back(Ball{glm::vec3(castle + glm::ivec3(0, 84, 0)), 34, kGold});
  // The stepped pyramid and its glowing posts.
  const glm::ivec3 pyramid{-330, 16, -110};
  // Each step is 16 high and rests on the one below; step 1 is centred at y = 16 + 24 = 40 and
  // spans 32 to 48. Half widths shrink from 120 to 20.
  for (int k = 0; k < 6; ++k) {
    const float half = 120.0f - 20.0f * static_cast<float>(k);
    s.push_back(Box{pyramid + glm::ivec3(0, 8 + 16 * k, 0), {half, 8, half}, kSandstone});
  }
  for (int dx : {-150, 150})
    for (int dz : {-150, 150}) s.push_back(Box{pyramid + glm::ivec3(dx, 20, dz), {3, 20, 3}, kLamp});
  // Trees on the plain.
  const std::array<glm::ivec2, 10> trees{{{-60, 120},
                                          {20, 160},
                                          {90, 100},
                                          {400, -40},
                                          {460, 20},
                                          {-520, 40},
                                          {-460, -620},
                                          {600, -200},
                                          {-100, -560},
                                          {880, 380}}};
  for (const glm::ivec2 t : trees) {
    // The trunk spans y = 14 to 66: two voxels into the ground, and ten into the leaves, which
    // begin at 72 - 16 = 56.
    s.push_back(Box{{t.x, 40, t.y}, {3, 26, 3}, kBark});
    s.push_back(Ball{{static_cast<float>(t.x), 72.0f, static_cast<float>(t.y)}, 16, kLeaves});
  }
  // The floating island, with a lamp on top.
  s.push_back(Ball{{60, 560, -300}, 90, kRock});
  s.push_back(Box{{60, 580, -300}, {70, 72, 70}, kMeadow});
  // The lamp's base, 664 - 12 = 652, meets the top of the meadow box, 580 + 72.
  s.push_back(Box{{60, 664, -300}, {4, 12, 4}, kLamp});
  return s;
}

const std::vector<Shape>& shapes() {
  // Initialization of a local static is thread-safe, so worker threads may make the first call
  // together. The list is only read afterwards.
  static const std::vector<Shape> all = scene_shapes();
  return all;
}

// Whether the shape can touch the region at `corner` (with a margin for the surface test across the border).
bool touches(const Shape& shape, glm::ivec3 corner) {
  glm::vec3 lo, hi;
  if (const auto* box = std::get_if<Box>(&shape)) {
    lo = glm::vec3(box->centre) - box->half;
    hi = glm::vec3(box->centre) + box->half;
  } else {
    const auto& ball = std::get<Ball>(shape);
    lo = ball.centre - glm::vec3(ball.radius);
    hi = ball.centre + glm::vec3(ball.radius);
  }
  const glm::vec3 min = glm::vec3(corner) - 2.0f;
  const glm::vec3 max = glm::vec3(corner) + static_cast<float>(REGION_EXTENT) + 2.0f;
  // Overlap of bounding boxes on all three axes. A ball's box can reach a region that the ball
  // itself misses; that costs a needless write but leaves the tree as it was.
  return lo.x < max.x && lo.y < max.y && lo.z < max.z && min.x < hi.x && min.y < hi.y && min.z < hi.z;
}

// A box is sampled relative to its centre, so the corner is shifted; a ball carries its centre as
// an offset and takes the corner unshifted.
void write_shape(BrickTree& tree, const Shape& shape, glm::ivec3 corner) {
  if (const auto* box = std::get_if<Box>(&shape)) {
    voxel::sdf::build_from_sdf(tree, voxel::sdf::CubeShape{box->half}, corner - box->centre,
                               voxel::sdf::CubeRule{fill(box->material), kKeep});
  } else {
    const auto& ball = std::get<Ball>(shape);
    voxel::sdf::PlaceShape place;
    place.shape.offset = ball.centre;
    place.shape.shape.radius = ball.radius;
    voxel::sdf::build_from_sdf(tree, place, corner, voxel::sdf::PlaceRule{fill(ball.material), kKeep});
  }
}

// Minimum corners of the grid per level, and its size in regions.
struct Grid {
  glm::ivec3 min;
  glm::ivec3 count;
};
// Any level other than 8 and 9 gets the level-10 grid, so callers must keep to 8, 9 and 10. Level
// 9 runs from y = -512 to 1024 because neither -256 nor 768 is a multiple of 512.
Grid grid(std::uint8_t lod) {
  switch (lod) {
    case 8:
      return {{-1024, -256, -768}, {8, 4, 5}};
    case 9:
      return {{-1024, -512, -1024}, {4, 3, 3}};
    default:
      return {{-1024, -1024, -1024}, {2, 2, 2}};
  }
}

// Runs work(i) for i in [0, n) on up to `threads` threads.
template <class Work>
void parallel(std::size_t n, unsigned threads, Work work) {
  // Threads claim indices from this shared counter until it passes n, so slow items do not hold up
  // the rest. Calls to work overlap and must not write shared state without care.
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so one fewer is started; 0 and 1 both mean no extra thread.
  for (unsigned t = 1; t < std::max(1u, threads); ++t) pool.emplace_back(run);
  run();
  for (auto& thread : pool) thread.join();
}

}  // namespace

std::vector<chunk::RegionKey> grid_keys(std::uint8_t lod) {
  const Grid g = grid(lod);
  const int edge = 1 << lod;
  std::vector<chunk::RegionKey> keys;
  for (int z = 0; z < g.count.z; ++z)
    for (int y = 0; y < g.count.y; ++y)
      for (int x = 0; x < g.count.x; ++x)
        keys.push_back({g.min.x + x * edge, g.min.y + y * edge, g.min.z + z * edge, lod, {}});
  return keys;
}

BrickTree build_region(glm::ivec3 corner) {
  BrickTree tree;
  for (const Shape& shape : shapes())
    if (touches(shape, corner)) write_shape(tree, shape, corner);
  return tree;
}

BrickTree downscale_region(const std::array<const BrickTree*, 8>& finer) {
  BrickTree tree;
  voxel::downscale::downscale_root(tree, finer);
  return tree;
}

std::vector<std::pair<chunk::RegionKey, voxel::compression_as::CompressedBrickTreeInner>> build_map_entries(
    int zstd_level, unsigned threads) {
  std::vector<std::pair<chunk::RegionKey, voxel::compression_as::CompressedBrickTreeInner>> entries;
  absl::flat_hash_map<chunk::RegionKey, const BrickTree*> finer;
  // Owns the trees that `finer` points to, so it has to live across the loop's turns.
  std::vector<BrickTree> previous;
  for (std::uint8_t lod = 8; lod <= 10; ++lod) {
    const std::vector<chunk::RegionKey> keys = grid_keys(lod);
    std::vector<BrickTree> trees(keys.size());
    std::vector<voxel::compression_as::CompressedBrickTreeInner> compressed(keys.size());
    // Each call writes only element i of the presized vectors and merely reads `finer`, so no lock
    // is needed.
    parallel(keys.size(), threads, [&](std::size_t i) {
      const chunk::RegionKey& k = keys[i];
      if (lod == 8) {
        trees[i] = build_region({k.x, k.y, k.z});
      } else {
        std::array<const BrickTree*, 8> sources{};
        for (unsigned s = 0; s < 8; ++s) {
          auto found = finer.find(k.child(s));
          // Regions at the grid's edge lack some children: the level-9 region at (-1024, -512,
          // -1024) finds two of eight, those with y = -256 and z = -768.
          if (found != finer.end()) sources[s] = found->second;
        }
        trees[i] = downscale_region(sources);
      }
      compressed[i] = voxel::compression_as::compress_tree(trees[i], voxel::brick::REGION_EXTENTS, zstd_level).inner();
    });
    for (std::size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], std::move(compressed[i]));
    // Moved before the pointers are taken, so they refer to the trees' lasting place. The
    // assignment frees the older level, whose pointers are then cleared.
    previous = std::move(trees);
    finer.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) finer[keys[i]] = &previous[i];
  }
  return entries;
}

}  // namespace lab
