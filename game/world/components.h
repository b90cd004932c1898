#pragma once
// The components of things in the world. Field order is the declared order, which is also the order of the
// replicated wire form (Transform, Velocity, Collider, InanimateObject, Player, Skybox, SkyboxClouds, SkyboxFog,
// Snowstorm, VoxelVolume are replicated; SkyboxDayCycle and Provoker are not).

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace game::world {

// Fixed-point voxel positions: 8 fractional bits (256 units per voxel).
inline constexpr std::int32_t kPositionUnitsPerVoxel = 256;

struct Transform {
  glm::ivec3 position{0};                      // fixed point, 8 fractional bits
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // (w, x, y, z) in glm's constructor: identity
  bool operator==(const Transform&) const = default;
};

struct Velocity {
  glm::vec3 linear{0.0f};
  glm::vec3 angular{0.0f};
  bool operator==(const Velocity&) const = default;
};

// One variant, no payload; replicated only.
enum class Collider : std::uint8_t { kNone = 0 };

struct InanimateObject {};
// On every player entity.
struct Player {};
// Entities with a Provoker and a Transform are the points around which the server loads regions and which
// inanimate objects measure their distance to; every player has one.
struct Provoker {};

// The player's component of two 32-bit values, zero at spawn. No server system reads it; the client removes it from
// its own local player.
struct PlayerReserved {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const PlayerReserved&) const = default;
};

// Written by the day and night cycle, read by the renderer: 26 floats in all.
struct Skybox {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec4 sun_color{0.0f};   // red, green, blue, opacity of the sun disc
  glm::vec4 moon_color{0.0f};  // ... of the moon disc
  glm::vec4 star_color{0.0f};  // ... of the stars
  float sun_size = 0.0f;       // angular radius, radians
  float moon_size = 0.0f;
  glm::vec2 reserved{0.0f};  // read by nothing
  glm::vec3 sun_background_color{0.0f};
  glm::vec3 moon_background_color{0.0f};
  bool operator==(const Skybox&) const = default;
};

struct SkyboxClouds {
  glm::vec2 velocity{0.0f};
  glm::vec2 scale{0.0f};
  float brightness = 0.0f;
  float variation = 0.0f;
  float density = 0.0f;
  float falloff = 0.0f;
  bool operator==(const SkyboxClouds&) const = default;
};

// Created with the sky (9500 and 4250); nothing reads them.
struct SkyboxFog {
  float first = 0.0f;
  float second = 0.0f;
  bool operator==(const SkyboxFog&) const = default;
};

// Replicated only.
struct Snowstorm {
  float first = 0.0f;
  float second = 0.0f;
  bool operator==(const Snowstorm&) const = default;
};

// A colour that applies from `time` (the fraction of the day in [0, 1)) on.
struct Keyframe {
  float time = 0.0f;
  glm::vec3 color{0.0f};
  bool operator==(const Keyframe&) const = default;
};

// Keyframe lists are shared: copying the component does not copy them. Sorted by time, ascending.
using KeyframeList = std::shared_ptr<const std::vector<Keyframe>>;

// Server only, not replicated.
struct SkyboxDayCycle {
  glm::vec3 axis{0.0f, 1.0f, 0.0f};  // unit length
  KeyframeList sun_background_keyframes = std::make_shared<const std::vector<Keyframe>>();
  KeyframeList moon_background_keyframes = std::make_shared<const std::vector<Keyframe>>();
  float star_fade = 0.0f;
};

}  // namespace game::world

namespace game::voxel {

// Replicated only.
struct VoxelVolume {};

}  // namespace game::voxel
