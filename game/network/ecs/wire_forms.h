#pragma once
// The byte form of each replicated component inside a component record: its fields in declaration order, fixed
// width, little-endian; floats bit for bit, the enumeration as its u32 variant index, markers as nothing. Transform
// and Velocity match the codec's form of the player's own update field for field, and refuse non-finite rotations
// and velocities the same way. A received rotation far from unit length is brought to it, as the server does with
// a player's (one with no direction is refused): blending huge finite components would put NaN into the client's
// world. They are read straight from the record here: the payload decoder's 32 KiB read buffer would cost one
// allocation per component applied.
//
// `equal` is what change detection compares: the components' own equality (floats by value, so NaN never equals
// and -0 equals +0), and always equal for markers.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "game/world/components.h"
#include "game/world/transform.h"

namespace network::ecs::wire {

inline void put_u32(std::uint8_t* out, std::uint32_t value) { std::memcpy(out, &value, 4); }
inline std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t value;
  std::memcpy(&value, in, 4);
  return value;
}
inline void put_f32(std::uint8_t* out, float value) { put_u32(out, std::bit_cast<std::uint32_t>(value)); }
inline float get_f32(const std::uint8_t* in) { return std::bit_cast<float>(get_u32(in)); }

// Writes or reads `count` floats starting at `first`, in memory order (glm vectors and quaternions store their
// components contiguously in the order the wire uses).
inline void put_floats(std::uint8_t*& out, const float* first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, out += 4) put_f32(out, first[i]);
}
inline void get_floats(const std::uint8_t*& in, float* first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, in += 4) first[i] = get_f32(in);
}

template <class C>
struct Form;

// Markers: no bytes; any payload, empty included, applies.
template <class C>
struct MarkerForm {
  static constexpr std::size_t kSize = 0;
  static void write(const C&, std::uint8_t*) {}
  static std::optional<C> read(std::span<const std::uint8_t>) { return C{}; }
  static bool equal(const C&, const C&) { return true; }
};
template <>
struct Form<game::world::InanimateObject> : MarkerForm<game::world::InanimateObject> {};
template <>
struct Form<game::world::Player> : MarkerForm<game::world::Player> {};
template <>
struct Form<game::voxel::VoxelVolume> : MarkerForm<game::voxel::VoxelVolume> {};

template <>
struct Form<game::world::Collider> {
  static constexpr std::size_t kSize = 4;
  static void write(const game::world::Collider& c, std::uint8_t* out) { put_u32(out, static_cast<std::uint32_t>(c)); }
  static std::optional<game::world::Collider> read(std::span<const std::uint8_t> in) {
    if (in.size() < kSize || get_u32(in.data()) != 0) return std::nullopt;  // one variant: index 0 only
    return game::world::Collider::kNone;
  }
  static bool equal(const game::world::Collider& a, const game::world::Collider& b) { return a == b; }
};

template <>
struct Form<game::world::Transform> {
  static constexpr std::size_t kSize = 28;
  static void write(const game::world::Transform& t, std::uint8_t* out) {
    for (int i = 0; i < 3; ++i, out += 4) put_u32(out, static_cast<std::uint32_t>(t.position[i]));
    // x, y, z, w: glm keeps the quaternion in that order in memory.
    put_floats(out, &t.rotation.x, 4);
  }
  static std::optional<game::world::Transform> read(std::span<const std::uint8_t> in) {
    if (in.size() < kSize) return std::nullopt;
    game::world::Transform t;
    const std::uint8_t* p = in.data();
    for (int i = 0; i < 3; ++i, p += 4) t.position[i] = static_cast<std::int32_t>(get_u32(p));
    get_floats(p, &t.rotation.x, 4);
    for (int i = 0; i < 4; ++i)
      if (!std::isfinite(t.rotation[i])) return std::nullopt;
    if (std::abs(game::world::rotation_length(t.rotation) - 1.0) > game::world::kRotationLengthTolerance) {
      const std::optional<glm::quat> unit = game::world::unit_rotation(t.rotation);
      if (!unit) return std::nullopt;
      t.rotation = *unit;
    }
    return t;
  }
  static bool equal(const game::world::Transform& a, const game::world::Transform& b) { return a == b; }
};

template <>
struct Form<game::world::Velocity> {
  static constexpr std::size_t kSize = 24;
  static void write(const game::world::Velocity& v, std::uint8_t* out) {
    put_floats(out, &v.linear.x, 3);
    put_floats(out, &v.angular.x, 3);
  }
  static std::optional<game::world::Velocity> read(std::span<const std::uint8_t> in) {
    if (in.size() < kSize) return std::nullopt;
    game::world::Velocity v;
    const std::uint8_t* p = in.data();
    get_floats(p, &v.linear.x, 3);
    get_floats(p, &v.angular.x, 3);
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite(v.linear[i]) || !std::isfinite(v.angular[i])) return std::nullopt;
    return v;
  }
  static bool equal(const game::world::Velocity& a, const game::world::Velocity& b) { return a == b; }
};

// Structs made only of 32-bit floats, copied bit for bit in field order.
template <class C>
struct Plain32Form {
  static_assert(sizeof(C) % 4 == 0 && alignof(C) == 4, "a plain 32-bit record");
  static constexpr std::size_t kSize = sizeof(C);
  static void write(const C& c, std::uint8_t* out) { std::memcpy(out, &c, kSize); }
  static std::optional<C> read(std::span<const std::uint8_t> in) {
    if (in.size() < kSize) return std::nullopt;
    C c;
    std::memcpy(&c, in.data(), kSize);
    return c;
  }
  static bool equal(const C& a, const C& b) { return a == b; }
};
template <>
struct Form<game::world::Skybox> : Plain32Form<game::world::Skybox> {};
template <>
struct Form<game::world::SkyboxClouds> : Plain32Form<game::world::SkyboxClouds> {};
template <>
struct Form<game::world::SkyboxFog> : Plain32Form<game::world::SkyboxFog> {};
template <>
struct Form<game::world::Snowstorm> : Plain32Form<game::world::Snowstorm> {};

static_assert(Form<game::world::Skybox>::kSize == 104 && Form<game::world::SkyboxClouds>::kSize == 32 &&
              Form<game::world::SkyboxFog>::kSize == 8 && Form<game::world::Snowstorm>::kSize == 8);

}  // namespace network::ecs::wire
