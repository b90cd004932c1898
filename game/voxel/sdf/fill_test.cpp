#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "game/voxel/brick/packed_voxel.h"
#include "game/voxel/sdf/evaluate.h"
#include "game/voxel/sdf/shape.h"

namespace voxel::sdf {
namespace {

using shape::Cube;
using shape::InvertNormal;
using shape::Offset;
using shape::Sphere;

std::uint32_t u_of(std::uint32_t word) { return (word >> 12) & 63; }
std::uint32_t v_of(std::uint32_t word) { return (word >> 18) & 63; }

const Offset<Sphere> kDestroyBrush{glm::vec3(16.0f), Sphere{16.0f}};
const SdfFillMaterial kCubeWorld{glm::vec3(1.0f), 0x01000FFFu, 0u, 1u};

TEST(EncodeNormal, AxisDirections) {
  struct Case {
    glm::vec3 n;
    std::uint32_t u, v;
  };
  const Case cases[] = {
      {{1, 0, 0}, 63, 32}, {{-1, 0, 0}, 0, 32},  {{0, 1, 0}, 32, 63},
      {{0, -1, 0}, 32, 0}, {{0, 0, 1}, 32, 32},  {{0, 0, -1}, 63, 63},
      {{0, 0, 7}, 32, 32},                                    // length does not matter
      {{-0.0f, -0.0f, -3.0f}, 0, 0},                          // signed zeros fold the other way
      {{0.0f, 0.0f, 0.0f}, 0, 0},                             // zero vector: not-a-number saturates to 0
      {{-0.5f, -0.5f, 15.5f}, 31, 31},
      {{0.5f, 0.5f, -15.5f}, 62, 62},
  };
  for (const Case& c : cases) {
    const std::uint32_t field = brick::PackedVoxel::encode_normal(c.n);
    EXPECT_EQ(field & 63, c.u) << c.n.x << "," << c.n.y << "," << c.n.z;
    EXPECT_EQ(field >> 6, c.v) << c.n.x << "," << c.n.y << "," << c.n.z;
  }
}

TEST(FillBrick, WallVoxelBelowTheDestroyBrushCentre) {
  const BrickFill carve = sdf_fill_brick(kDestroyBrush, {16, 16, 0}, 0, kCarveFillMaterial);
  EXPECT_TRUE(carve.mask & 1);
  EXPECT_EQ(carve.words[0], 0x817DF000u);

  // The same ball as the place brush points its normals outwards.
  const InvertNormal<Offset<Sphere>> place{kDestroyBrush};
  const BrickFill placed = sdf_fill_brick(place, {16, 16, 0}, 0, SdfFillMaterial{glm::vec3(1.0f, 0.0f, 0.5f),
                                                                                    0x0700000Fu, 0u, 7u});
  EXPECT_TRUE(placed.mask & 1);
  EXPECT_EQ(u_of(placed.words[0]), 62u);
  EXPECT_EQ(v_of(placed.words[0]), 62u);
  EXPECT_EQ(placed.words[0] & 0xFF000FFFu, 0x8700070Fu);  // trunc(15 x 0.5) = 7
}

TEST(FillBrick, UniformBricks) {
  struct Case {
    Offset<Sphere> shape;
    SdfFillMaterial material;
    std::uint32_t word;
  };
  const Offset<Sphere> everywhere{glm::vec3(0.0f), Sphere{1000.0f}};
  const Offset<Sphere> nowhere{glm::vec3(0.0f), Sphere{1.0f}};
  const SdfFillMaterial plastic{glm::vec3(1.0f), 0x07000FFFu, 0u, 7u};
  const Case cases[] = {
      {everywhere, kCarveFillMaterial, 0u},
      {nowhere, kCarveFillMaterial, 1u},
      {everywhere, plastic, 0x07000FFFu},
      {nowhere, plastic, 0u},
  };
  for (const Case& c : cases) {
    const BrickFill fill = sdf_fill_brick(c.shape, {100, 100, 100}, 21, c.material);
    EXPECT_EQ(fill.mask, 0u);
    for (std::uint32_t w : fill.words) EXPECT_EQ(w, c.word);
  }
}

TEST(FillBrick, ExactZeroCountsAsInsideAndExposesNothing) {
  struct Case {
    float half_x;
    std::uint64_t mask;
  };
  // Brick at the origin: voxel centres 0.5 .. 3.5 on x, the cube reaching far on y and z.
  const Case cases[] = {
      {4.5f, 0},                       // neighbour beyond the x = 3 face at distance exactly 0: not exposed
      {4.4f, 0x8888888888888888ull},   // that neighbour just outside: the x = 3 face is the wall
      {3.5f, 0x8888888888888888ull},   // x = 3 voxels at distance exactly 0 are inside, their neighbour outside
      {3.0f, 0x4444444444444444ull},
  };
  for (const Case& c : cases) {
    const BrickFill fill = sdf_fill_brick(Cube{{c.half_x, 100.0f, 100.0f}}, {0, 0, 0}, 0, kCubeWorld);
    EXPECT_EQ(fill.mask, c.mask) << c.half_x;
  }
}

TEST(FillBrick, CubeWorldSurfaceWords) {
  const Cube cube{glm::vec3(127.0f)};
  // +x face: the voxel at x = 126 (centre 126.5) is inside, its neighbour at 127.5 is not.
  const BrickFill plus_x = sdf_fill_brick(cube, {112, 0, 0}, 3, kCubeWorld);  // brick corner (124, 0, 0)
  EXPECT_EQ(plus_x.mask, 0x4444444444444444ull);
  EXPECT_EQ(plus_x.words[2], 0x8183FFFFu);
  EXPECT_EQ(plus_x.words[1], 0x01000FFFu);
  EXPECT_EQ(plus_x.words[3], 0u);
  // -z face: the brick from z = -128 to -125; the layer z = -127 is the wall.
  const BrickFill minus_z = sdf_fill_brick(cube, {0, 0, -128}, 0, kCubeWorld);
  EXPECT_EQ(minus_z.mask, 0x00000000FFFF0000ull);
  EXPECT_EQ(minus_z.words[16], 0x81FFFFFFu);
  EXPECT_EQ(minus_z.words[0], 0u);
}

TEST(FillBrick, SignedZerosReachTheEncoding) {
  // Half-integer x and y put voxel centres straight above the ball's centre; the top wall voxel is (16, 16, 31).
  const Offset<Sphere> ball{glm::vec3(16.5f, 16.5f, 16.0f), Sphere{16.0f}};
  const BrickFill carve = sdf_fill_brick(ball, {16, 16, 16}, 48, kCarveFillMaterial);
  ASSERT_TRUE(carve.mask >> 48 & 1);
  EXPECT_EQ(carve.words[48], 0x81000000u);  // n = (-0, -0, -15.5): U = V = 0
  const BrickFill place =
      sdf_fill_brick(InvertNormal<Offset<Sphere>>{ball}, {16, 16, 16}, 48, kCarveFillMaterial);
  EXPECT_EQ(u_of(place.words[48]), 32u);
  EXPECT_EQ(v_of(place.words[48]), 32u);

  // A wall voxel at the ball's very centre has a zero normal vector.
  const BrickFill dot = sdf_fill_brick(Offset<Sphere>{glm::vec3(0.5f), Sphere{0.5f}}, {0, 0, 0}, 0,
                                       kCarveFillMaterial);
  EXPECT_EQ(dot.mask, 1u);
  EXPECT_EQ(dot.words[0], 0x81000000u);
}

// The fill against a direct per-voxel reading of its definition: inside voxels with a face neighbour outside.
template <class S>
BrickFill reference_fill(const S& shape, glm::ivec3 node_min, int child, const SdfFillMaterial& material) {
  const glm::ivec3 corner = node_min + 4 * glm::ivec3(child & 3, (child >> 2) & 3, child >> 4);
  auto centre = [&](glm::ivec3 v) {
    return glm::vec3(static_cast<float>(corner.x) + 0.5f + static_cast<float>(v.x),
                     static_cast<float>(corner.y) + 0.5f + static_cast<float>(v.y),
                     static_cast<float>(corner.z) + 0.5f + static_cast<float>(v.z));
  };
  BrickFill fill;
  for (int i = 0; i < 64; ++i) {
    const glm::ivec3 v(i & 3, (i >> 2) & 3, i >> 4);
    const bool inside = shape.distance(centre(v)) <= 0.0f;
    bool exposed = false;
    for (glm::ivec3 step : {glm::ivec3(1, 0, 0), glm::ivec3(-1, 0, 0), glm::ivec3(0, 1, 0), glm::ivec3(0, -1, 0),
                            glm::ivec3(0, 0, 1), glm::ivec3(0, 0, -1)}) {
      exposed |= shape.distance(centre(v + step)) > 0.0f;
    }
    if (inside && exposed) {
      fill.mask |= 1ull << i;
      fill.words[i] = surface_word(shape.normal(centre(v)), material);
    } else {
      fill.words[i] = inside ? material.interior : material.exterior;
    }
  }
  return fill;
}

TEST(FillBrick, MatchesPerVoxelReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> radius(0.5f, 12.0f);
  std::uniform_int_distribution<int> corner(-24, 8);
  std::uniform_int_distribution<int> child(0, 63);
  int surfaces = 0;
  for (int round = 0; round < 2000; ++round) {
    const float r = radius(rng);
    const Offset<Sphere> ball{glm::vec3(std::floor(r * 2.0f) * 0.5f), Sphere{r}};
    const glm::ivec3 node_min(corner(rng), corner(rng), corner(rng));
    const int c = child(rng);
    const BrickFill got = sdf_fill_brick(ball, node_min, c, kCarveFillMaterial);
    const BrickFill want = reference_fill(ball, node_min, c, kCarveFillMaterial);
    ASSERT_EQ(got.mask, want.mask) << round;
    ASSERT_EQ(got.words, want.words) << round;
    const Cube cube{glm::vec3(r, r * 0.5f, r + 1.0f)};
    ASSERT_EQ(sdf_fill_brick(cube, node_min, c, kCubeWorld).words, reference_fill(cube, node_min, c, kCubeWorld).words);
    surfaces += got.mask != 0;
  }
  EXPECT_GT(surfaces, 100);  // the cases reach the surface often enough to mean something
}

}  // namespace
}  // namespace voxel::sdf
