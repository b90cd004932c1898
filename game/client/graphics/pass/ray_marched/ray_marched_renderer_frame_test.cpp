// Whole frames of the renderer on lavapipe: terrain chunks under a daytime sky, seen from above the hills looking
// slightly down. The picture is the same in two separate runs, shows the sky in its upper rows and lit ground in its
// lower ones, and is left as test-artifacts/ray-marched-frame.png for people to look at. Every pixel of the primary
// pass hits or misses as a plain voxel-by-voxel walk through the same chunks does, and hits the same voxel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <glm/vec3.hpp>
#include <gtest/gtest.h>

#include "game/client/graphics/pass/ray_marched/primary_pass_output.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/layout.h"
#include "game/client/graphics/pass/ray_marched/radiance_hashmap/radiance_key.h"
#include "game/client/graphics/pass/ray_marched/testing/renderer_rig.h"
#include "game/client/graphics/scene/scene_properties.h"
#include "game/client/graphics/testing/png_file.h"
#include "game/hal/windowing/testing/xvfb.h"

namespace graphics::pass::ray_marched {
namespace {

using testing::RendererRig;
using testing::Surface;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;
constexpr int kFrames = 4;

// The picture after kFrames frames of a fresh hash map: the chunks are uploaded at another size first, so the
// resize starts every accumulated target anew and both runs light the same number of frames.
std::vector<std::byte> render_picture() {
  RendererRig rig(kWidth / 2, kHeight / 2);
  rig.add_sky();
  rig.load_terrain(1);
  rig.settle();
  rig.context().get_mut<Surface>()->resize_frame(kWidth, kHeight);
  for (int i = 0; i < kFrames; ++i) rig.frame();
  auto pixels = rig.gpu.device().read_texture(rig.context().get<Surface>()->texture());
  EXPECT_TRUE(pixels.has_value());
  return pixels.has_value() ? pixels.value() : std::vector<std::byte>{};
}

using Rgb = std::array<int, 3>;

Rgb row_average(const std::vector<std::byte>& pixels, std::uint32_t y) {
  Rgb sum{0, 0, 0};
  for (std::uint32_t x = 0; x < kWidth; ++x)
    for (int c = 0; c < 3; ++c) sum[c] += static_cast<int>(pixels[4 * (y * kWidth + x) + c]);
  for (int& s : sum) s /= static_cast<int>(kWidth);
  return sum;
}

TEST(RayMarchedRendererFrame, TerrainUnderASkyIsTheSameInTwoRuns) {
  const std::vector<std::byte> first = render_picture();
  ASSERT_EQ(first.size(), std::size_t{4} * kWidth * kHeight);
  EXPECT_TRUE(graphics::testing::write_png(hal::testing::artifact_path("ray-marched-frame.png"), kWidth, kHeight,
                                           first));
  const std::vector<std::byte> second = render_picture();
  EXPECT_TRUE(first == second) << "the two runs drew different pictures";

  // The sky's day colour is blue above all; the ground is lit (far from black) and not the sky.
  for (std::uint32_t y : {0u, 1u, 2u}) {
    const Rgb sky = row_average(first, y);
    EXPECT_GT(sky[2], sky[0] + 40) << "row " << y;
    EXPECT_GT(sky[2], 120) << "row " << y;
  }
  for (std::uint32_t y : {kHeight - 3, kHeight - 2, kHeight - 1}) {
    const Rgb ground = row_average(first, y);
    EXPECT_GT(ground[0] + ground[1] + ground[2], 90) << "row " << y;
    EXPECT_GT(ground[1], ground[2]) << "row " << y;
  }
}

// The frame's other shapes on the GPU, validation on: straight into the frame, without indirect lighting, and both.
TEST(RayMarchedRendererFrame, EverySwitchCombinationDrawsSkyAndGround) {
  RendererRig rig(kWidth, kHeight);
  rig.add_sky();
  rig.load_terrain(1);
  rig.settle();
  struct Case {
    bool antialiasing, indirect_lighting;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "antialiasing " << c.antialiasing << " indirect " << c.indirect_lighting);
    rig.context().get_mut<Surface>()->resize_frame(kWidth, kHeight);  // reads zero until drawn
    {
      auto settings = rig.context().get_mut<hal::GraphicsSettings>();
      settings->get_mut().antialiasing = c.antialiasing;
      settings->get_mut().indirect_lighting = c.indirect_lighting;
    }
    rig.frame();
    const auto pixels = rig.gpu.device().read_texture(rig.context().get<Surface>()->texture());
    ASSERT_TRUE(pixels.has_value());
    const Rgb sky = row_average(pixels.value(), 0);
    EXPECT_GT(sky[2], sky[0] + 40);
    const Rgb ground = row_average(pixels.value(), kHeight - 1);
    EXPECT_GT(ground[1], ground[2]);
  }
}

// --- the exact walk ---------------------------------------------------------------------------------------------

// What a ray sees of the rig's chunks, read from the brick tree by a walk of its own: a voxel word of a brick shows
// from 0x40000000 up, a uniform cell only with bit 31 (a uniform word with bit 30 alone stands for a filled leaf,
// which rays cross as empty). One bit per voxel of the chunk; the rig repeats the chunk at x, z in -1..1, y 0.
class ChunkField {
 public:
  explicit ChunkField(const voxel::brick::BrickTree& tree) : bits_(256 * 256 * 256 / 64, 0) {
    fill(tree, 0, voxel::brick::ROOT_LEVEL, glm::ivec3(0));
  }

  bool solid(const glm::ivec3& v) const {
    if (v.y < 0 || v.y >= 256 || v.x < -256 || v.x >= 512 || v.z < -256 || v.z >= 512) return false;
    const std::uint32_t i = static_cast<std::uint32_t>((v.x & 255) | (v.y << 8) | ((v.z & 255) << 16));
    return ((bits_[i >> 6] >> (i & 63)) & 1) != 0;
  }

 private:
  void fill(const voxel::brick::BrickTree& tree, std::uint32_t index, int level, const glm::ivec3& corner) {
    const voxel::brick::BrickNode& node = tree.node(index);
    const int cell = level < 0 ? 1 : 4 << (2 * level);
    for (unsigned i = 0; i < 64; ++i) {
      const glm::ivec3 at = corner + cell * glm::ivec3(i & 3, (i >> 2) & 3, i >> 4);
      if (level >= 0 && node.has_child(i)) {
        fill(tree, voxel::brick::BrickTree::child_index(node, index, i), level - 1, at);
        continue;
      }
      const std::uint32_t word = node.entries[i];
      if (level < 0 ? word < 0x4000'0000u : (word & 0x8000'0000u) == 0) continue;
      for (int z = at.z; z < at.z + cell; ++z)
        for (int y = at.y; y < at.y + cell; ++y)
          for (int x = at.x; x < at.x + cell; ++x) {
            const std::uint32_t b = static_cast<std::uint32_t>(x | (y << 8) | (z << 16));
            bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
          }
    }
  }

  std::vector<std::uint64_t> bits_;
};

struct Walk {
  bool hit = false;
  glm::ivec3 voxel{0};
  // How close the ray came to a voxel edge (where two cell boundaries meet) on its way, in voxels: below float
  // rounding, a march may pass on the other side of that edge.
  double closest_edge = std::numeric_limits<double>::infinity();
};

// Voxel by voxel from the camera in double precision until a solid voxel or until the ray has left the chunks.
Walk exact_walk(const ChunkField& field, const glm::dvec3& origin, const glm::dvec3& direction) {
  Walk walk;
  glm::ivec3 v(std::floor(origin.x), std::floor(origin.y), std::floor(origin.z));
  glm::ivec3 step(0);
  glm::dvec3 next(std::numeric_limits<double>::infinity()), delta(std::numeric_limits<double>::infinity());
  for (int a = 0; a < 3; ++a) {
    if (direction[a] == 0.0) continue;
    step[a] = direction[a] > 0.0 ? 1 : -1;
    delta[a] = 1.0 / std::abs(direction[a]);
    next[a] = ((direction[a] > 0.0 ? v[a] + 1 : v[a]) - origin[a]) / direction[a];
  }
  const double length = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
  const glm::ivec3 low(-256, 0, -256), high(512, 256, 512);
  for (;;) {
    if (field.solid(v)) {
      walk.hit = true;
      walk.voxel = v;
      return walk;
    }
    for (int a = 0; a < 3; ++a)
      if ((v[a] < low[a] && step[a] <= 0) || (v[a] >= high[a] && step[a] >= 0)) return walk;
    const int a = next.x <= next.y && next.x <= next.z ? 0 : (next.y <= next.z ? 1 : 2);
    const double gap = std::min(a == 0 ? next.y : next.x, a == 2 ? next.y : next.z) - next[a];
    walk.closest_edge = std::min(walk.closest_edge, gap * length);
    v[a] += step[a];
    next[a] += delta[a];
  }
}

// A pixel with even x and y starts its march where its own prepass ray stopped, never past its first hit, on the
// face of the voxel that ray hit: when that point lies on a voxel edge, rounding may put the start in the
// neighbour across the edge, and the march goes on from there. Those pixels alone may differ from the walk, and only
// where the walk grazes an edge. The other pixels start at the nearest depth of the prepass rays around them, which
// on a face seen at a grazing angle can lie up to a voxel past their own first hit: they hit or miss as the walk
// does, but may name a voxel next to the walk's.
constexpr double kGraze = 1e-3;

TEST(RayMarchedRendererFrame, EveryPixelHitsWhatAnExactVoxelWalkHits) {
  constexpr std::uint32_t kW = 160, kH = 90;
  RendererRig rig(kW / 2, kH / 2);
  rig.add_sky();
  rig.load_terrain(1);
  rig.settle();
  rig.context().get_mut<Surface>()->resize_frame(kW, kH);
  rig.frame();

  using Hashmap = BasicRadianceHashmap<Surface>;
  auto map = rig.context().get<Hashmap>();
  const std::uint32_t width = map->primary_texture().width(), height = map->primary_texture().height();
  ASSERT_EQ(width, kW);
  ASSERT_EQ(height, kH);
  const std::vector<std::byte> texels = rig.gpu.device().read_texture_level(map->primary_texture().texture(), 0, 0).value();
  ASSERT_EQ(texels.size(), sizeof(EncodedPrimaryPassOutput) * width * height);
  std::vector<EncodedPrimaryPassOutput> pixels(width * height);
  std::memcpy(pixels.data(), texels.data(), texels.size());
  const std::vector<std::byte> map_bytes = rig.gpu.read(map->hashmap_buffer());
  std::vector<std::uint32_t> words(map_bytes.size() / 4);
  std::memcpy(words.data(), map_bytes.data(), words.size() * 4);
  const RadianceHashmapLayout layout = radiance_hashmap_layout(map->half_flag(), map->log2_capacity());
  scene::SceneProperties properties;
  const std::vector<std::byte> properties_bytes =
      rig.gpu.read(rig.context().get<scene::BasicScenePropertiesBuffer<Surface>>()->buffer());
  ASSERT_EQ(properties_bytes.size(), sizeof properties);
  std::memcpy(&properties, properties_bytes.data(), sizeof properties);

  const ChunkField field(testing::TestWorld::terrain());
  const glm::dvec3 camera(glm::vec3(properties.camera_position_max_unit_depth));
  int sky = 0, ground = 0, grazes = 0, neighbours = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      const glm::vec4 m = properties.camera_inverse_projection_oriented *
                          glm::vec4(static_cast<float>(x), static_cast<float>(y), 1.0f, 1.0f);
      const Walk walk = exact_walk(field, camera, glm::dvec3(glm::vec3(m) / m.w));
      const PrimaryPassOutput got = decode_primary_pass_output(pixels[y * width + x]);
      const bool hit = got.index != NONE_HASHMAP_INDEX;
      EXPECT_EQ(hit, got.distance > 0.0f);
      glm::uvec3 voxel(0);
      if (hit) {
        ASSERT_LE(got.index, layout.slot_count_mask);
        voxel = decode_key_voxel({words[10 + layout.key_offset + 2 * got.index],
                                  words[10 + layout.key_offset + 2 * got.index + 1]});
      }
      const bool own_start = x % 2 == 0 && y % 2 == 0;
      const bool same = hit == walk.hit && (!hit || voxel == (glm::uvec3(walk.voxel) & 4095u));
      if (!same && own_start && walk.closest_edge < kGraze) {
        ++grazes;
        continue;
      }
      EXPECT_EQ(hit, walk.hit) << "closest edge " << walk.closest_edge;
      if (hit && walk.hit && own_start) {
        EXPECT_EQ(voxel, glm::uvec3(walk.voxel) & 4095u) << "closest edge " << walk.closest_edge;
      } else if (hit && walk.hit && voxel != (glm::uvec3(walk.voxel) & 4095u)) {
        const glm::ivec3 apart = glm::abs(glm::ivec3(voxel) - (walk.voxel & 4095));
        EXPECT_LE(std::max({apart.x, apart.y, apart.z}), 1);
        ++neighbours;
      }
      ++(walk.hit ? ground : sky);
    }
  // The view holds both, so a march that hits everything or nothing cannot pass.
  EXPECT_GT(sky, static_cast<int>(width));
  EXPECT_GT(ground, static_cast<int>(width * height / 4));
  EXPECT_LE(grazes, 2);
  EXPECT_LE(neighbours, ground / 100);
}

}  // namespace
}  // namespace graphics::pass::ray_marched
