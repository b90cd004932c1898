#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "game/voxel/sdf/evaluate.h"
#include "game/voxel/sdf/shape.h"

namespace voxel::sdf {
namespace {

using shape::Cube;
using shape::InvertNormal;
using shape::Offset;
using shape::Sphere;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Bit-exact, so that -0.0 and +0.0 are told apart.
void expect_same(glm::vec3 actual, glm::vec3 expected) {
  EXPECT_EQ(bits(actual.x), bits(expected.x)) << actual.x << " vs " << expected.x;
  EXPECT_EQ(bits(actual.y), bits(expected.y)) << actual.y << " vs " << expected.y;
  EXPECT_EQ(bits(actual.z), bits(expected.z)) << actual.z << " vs " << expected.z;
}

const Offset<Sphere> kDestroyBrush{glm::vec3(16.0f), Sphere{16.0f}};
const InvertNormal<Offset<Sphere>> kPlaceBrush{Offset<Sphere>{glm::vec3(6.0f), Sphere{6.0f}}};

TEST(Shape, DistancesOfTheBrushesAreExact) {
  struct Case {
    glm::vec3 p;
    float distance;
  };
  const Case cases[] = {
      {{16.5f, 16.5f, 0.5f}, -0.48387909f},  // the wall voxel of the brick below the ball's centre
      {{16.5f, 16.5f, -0.5f}, 0.51514435f},  // its neighbour beyond the brick
      {{32.0f, 32.0f, 32.0f}, 11.712812f},   // centre of root cell 0
      {{96.0f, 96.0f, 96.0f}, 122.56407f},   // centre of root cell 21
      {{16.0f, 16.0f, 16.0f}, -16.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(kDestroyBrush.distance(c.p)), bits(c.distance)) << c.p.x << "," << c.p.y << "," << c.p.z;
  }
  EXPECT_EQ(kPlaceBrush.distance({6.0f, 6.0f, 0.0f}), 0.0f);
}

TEST(Shape, CubeDistanceAndNormal) {
  const Cube cube{glm::vec3(3.0f, 5.0f, 7.0f)};
  EXPECT_EQ(cube.distance({0.0f, 0.0f, 0.0f}), -3.0f);
  EXPECT_EQ(cube.distance({3.0f, 0.0f, 0.0f}), 0.0f);
  EXPECT_EQ(cube.distance({7.0f, 9.0f, 0.0f}), 5.656854f);  // sqrt(4^2 + 4^2)

  struct Case {
    Cube cube;
    glm::vec3 p;
    glm::vec3 normal;
  };
  const Case cases[] = {
      {Cube{{3.0f, 3.0f, 10.0f}}, {1.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},    // x and y tie: x wins
      {Cube{{10.0f, 3.0f, 3.0f}}, {0.0f, -1.0f, 1.0f}, {0.0f, -1.0f, 0.0f}},  // y and z tie: y wins
      {Cube{{10.0f, 10.0f, 3.0f}}, {0.0f, 0.0f, -2.0f}, {0.0f, 0.0f, -1.0f}},
      {Cube{{1.0f, 5.0f, 5.0f}}, {-0.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}},   // -0.0 has its sign bit set
      {Cube{{1.0f, 5.0f, 5.0f}}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) expect_same(c.cube.normal(c.p), c.normal);
  EXPECT_EQ(sign_of(-0.0f), -1.0f);
  EXPECT_EQ(sign_of(0.0f), 1.0f);
  EXPECT_TRUE(std::isnan(sign_of(std::nanf(""))));
}

TEST(Shape, SphereNormalsPointInwardAndInvertNormalFlipsThem) {
  const Sphere sphere{4.0f};
  expect_same(sphere.normal({3.5f, -2.5f, 0.5f}), {-3.5f, 2.5f, -0.5f});
  expect_same(InvertNormal<Sphere>{sphere}.normal({3.5f, -2.5f, 0.5f}), {3.5f, -2.5f, 0.5f});
  // Negation flips the sign of zeros: once gives -0.0, twice +0.0.
  expect_same(sphere.normal({0.0f, 1.0f, 2.0f}), {-0.0f, -1.0f, -2.0f});
  expect_same(InvertNormal<Sphere>{sphere}.normal({0.0f, 1.0f, 2.0f}), {0.0f, 1.0f, 2.0f});
  expect_same(Offset<Sphere>{glm::vec3(1.0f), sphere}.normal({1.0f, 3.0f, 0.0f}), {-0.0f, -2.0f, 1.0f});
}

TEST(CellBounds, ThresholdsPerLevel) {
  EXPECT_EQ(bits(kHalfDiagonal), 0x3F5DB3D7u);
  EXPECT_EQ(cell_threshold(64.0f), 56.425625f);
  EXPECT_EQ(cell_threshold(16.0f), 14.856406f);
  EXPECT_EQ(cell_threshold(4.0f), 4.4641018f);
}

TEST(CellBounds, DestroyBrushOverARootNode) {
  const CellBounds bounds = sdf_cell_bounds(kDestroyBrush, {0, 0, 0}, 8);
  EXPECT_EQ(bounds.boundary, 1u);
  EXPECT_EQ(bounds.outside, ~0ull);
}

TEST(CellBounds, EdgesOfTheClassification) {
  const float t = cell_threshold(4.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Cell 0 of a level-4 node at (-2, -2, -2) has its centre at the origin, so a sphere's distance there is -radius.
  struct Case {
    float radius;
    bool boundary;
    bool outside;
  };
  const Case cases[] = {
      {0.0f, true, false},                                   // centre exactly on the surface
      {t, true, false},                                      // |d| == T is still a boundary
      {-t, true, true},                                      // d == +T
      {std::nextafter(t, 1e9f), false, false},               // just past T: clearly inside
      {-std::nextafter(t, 1e9f), false, true},               // clearly outside
      {nan, true, false},                                    // not-a-number: boundary, not outside
  };
  for (const Case& c : cases) {
    const CellBounds b = sdf_cell_bounds(Sphere{c.radius}, {-2, -2, -2}, 4);
    EXPECT_EQ((b.boundary & 1) != 0, c.boundary) << c.radius;
    EXPECT_EQ((b.outside & 1) != 0, c.outside) << c.radius;
  }
  // A cube face through the centre of cell 0 of a root node: distance exactly 0.
  const CellBounds b = sdf_cell_bounds(Cube{glm::vec3(32.0f)}, {0, 0, 0}, 8);
  EXPECT_EQ(b.boundary & 1, 1u);
  EXPECT_EQ(b.outside & 1, 0u);
}

TEST(CellBounds, InvertNormalClassifiesLikeItsShape) {
  const Offset<Sphere> ball{glm::vec3(6.0f), Sphere{6.0f}};
  const glm::ivec3 corners[] = {{0, 0, 0}, {-16, -16, -16}, {-4, 2, -8}, {250, -3, 7}};
  for (int level : {8, 6, 4}) {
    for (const glm::ivec3 corner : corners) {
      EXPECT_EQ(sdf_cell_bounds(kPlaceBrush, corner, level), sdf_cell_bounds(ball, corner, level));
    }
  }
}

TEST(CellBounds, CellCentresFollowTheNodeCorner) {
  // A unit ball at the centre of cell 37 = (1, 1, 2) of a 16-voxel node at (100, -40, 8): only that cell is near.
  const glm::vec3 centre(100.0f + 6.0f, -40.0f + 6.0f, 8.0f + 10.0f);
  const CellBounds b = sdf_cell_bounds(Offset<Sphere>{centre, Sphere{1.0f}}, {100, -40, 8}, 4);
  EXPECT_EQ(b.outside, ~(1ull << 37));
  // Cell edge 4: T = 4.4641018, so the neighbours at distance 3 of cell 37 are boundaries as well.
  std::uint64_t expected = 0;
  for (int i = 0; i < 64; ++i) {
    const glm::ivec3 c(i & 3, (i >> 2) & 3, i >> 4);
    const glm::ivec3 d = c - glm::ivec3(1, 1, 2);
    const float dist = std::sqrt(static_cast<float>(d.x * d.x + d.y * d.y + d.z * d.z)) * 4.0f - 1.0f;
    if (!(dist > cell_threshold(4.0f))) expected |= 1ull << i;
  }
  EXPECT_EQ(b.boundary, expected);
  EXPECT_EQ(b.boundary, (1ull << 37) | (1ull << 36) | (1ull << 38) | (1ull << 33) | (1ull << 41) | (1ull << 21) |
                            (1ull << 53));
}

}  // namespace
}  // namespace voxel::sdf
