#pragma once
// Signed-distance shapes. A shape is a plain value with two operations on a point of its sampling space: `distance`
// (negative or zero inside, positive outside) and `normal` (a vector along the surface normal, any length).
// Compositions are types (Offset<Sphere>, InvertNormal<Offset<Sphere>>): every use is resolved at compile time.
//
// Every distance is computed in single precision in one fixed order of operations, since cells and voxels whose
// distance lies exactly on a threshold must classify the same way on every machine and in every code path.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <string_view>

#include <glm/vec3.hpp>

namespace voxel::sdf {

// +1 for a clear sign bit, -1 for a set one (so -0.0 gives -1), not-a-number kept.
inline float sign_of(float a) {
  if (std::isnan(a)) return std::numeric_limits<float>::quiet_NaN();
  return std::signbit(a) ? -1.0f : 1.0f;
}

// Type names are composed at compile time, so that each composition names itself as its full module path.
template <const std::string_view&... parts>
struct JoinedName {
  static constexpr auto chars = [] {
    std::array<char, (parts.size() + ... + 0)> out{};
    std::size_t at = 0;
    for (std::string_view part : {parts...})
      for (char c : part) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};

template <class S>
concept SdfShape = requires(const S& s, glm::vec3 p) {
  { s.distance(p) } -> std::same_as<float>;
  { s.normal(p) } -> std::same_as<glm::vec3>;
};

}  // namespace voxel::sdf

namespace voxel::sdf::shape {

// A ball of `radius` about the origin; its normal points from the point towards the centre.
inline constexpr std::string_view kClose = ">";

struct Sphere {
  static constexpr std::string_view type_name = "game::voxel::sdf::shape::Sphere";
  float radius = 0.0f;

  float distance(glm::vec3 p) const { return std::sqrt((p.x * p.x + p.y * p.y) + p.z * p.z) - radius; }
  glm::vec3 normal(glm::vec3 p) const { return glm::vec3(-p.x, -p.y, -p.z); }
};

// An axis-aligned box about the origin reaching from -half_extent to +half_extent; its normal points outwards along
// the axis of largest excess, ties going to x before y before z.
struct Cube {
  static constexpr std::string_view type_name = "game::voxel::sdf::shape::Cube";
  glm::vec3 half_extent{0.0f};

  float distance(glm::vec3 p) const {
    const float qx = std::fabs(p.x) - half_extent.x;
    const float qy = std::fabs(p.y) - half_extent.y;
    const float qz = std::fabs(p.z) - half_extent.z;
    const float ox = std::max(qx, 0.0f);
    const float oy = std::max(qy, 0.0f);
    const float oz = std::max(qz, 0.0f);
    const float outer = std::sqrt((ox * ox + oy * oy) + oz * oz);
    return std::min(largest(qx, qy, qz), 0.0f) + outer;
  }

  glm::vec3 normal(glm::vec3 p) const {
    const float qx = std::fabs(p.x) - half_extent.x;
    const float qy = std::fabs(p.y) - half_extent.y;
    const float qz = std::fabs(p.z) - half_extent.z;
    const float m = largest(qx, qy, qz);
    if (qx == m) return glm::vec3(sign_of(p.x), 0.0f, 0.0f);
    if (qy == m) return glm::vec3(0.0f, sign_of(p.y), 0.0f);
    return glm::vec3(0.0f, 0.0f, sign_of(p.z));
  }

 private:
  static float largest(float a, float b, float c) { return std::max(std::max(a, b), c); }
};

// The shape S moved so that its origin lies at `offset`.
inline constexpr std::string_view kOffsetOpen = "game::voxel::sdf::shape::Offset<";
inline constexpr std::string_view kInvertNormalOpen = "game::voxel::sdf::shape::InvertNormal<";

template <class S>
struct Offset {
  static constexpr std::string_view type_name = JoinedName<kOffsetOpen, S::type_name, kClose>::value;
  glm::vec3 offset{0.0f};
  S shape{};

  float distance(glm::vec3 p) const { return shape.distance(p - offset); }
  glm::vec3 normal(glm::vec3 p) const { return shape.normal(p - offset); }
};

// The solid of S with every normal reversed (each component negated, so a zero component flips its sign).
template <class S>
struct InvertNormal {
  static constexpr std::string_view type_name = JoinedName<kInvertNormalOpen, S::type_name, kClose>::value;
  S shape{};

  float distance(glm::vec3 p) const { return shape.distance(p); }
  glm::vec3 normal(glm::vec3 p) const {
    const glm::vec3 n = shape.normal(p);
    return glm::vec3(-n.x, -n.y, -n.z);
  }
};

}  // namespace voxel::sdf::shape
