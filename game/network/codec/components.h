#pragma once
// The two replicated components that travel as message fields (the player's own update), with their wire forms:
// Transform 28 bytes (i32 x 3 position in 1/256 voxel, then the rotation x, y, z, w), Velocity 24 bytes.

#include <cstdint>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace game::world {

struct Transform {
  glm::ivec3 position{0};                           // fixed point, 8 fractional bits
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};       // (w, x, y, z) in glm's constructor: identity
  bool operator==(const Transform&) const = default;
};

struct Velocity {
  glm::vec3 linear{0.0f};
  glm::vec3 angular{0.0f};
  bool operator==(const Velocity&) const = default;
};

}  // namespace game::world

namespace network::codec {

class PayloadEncoder;
class PayloadDecoder;

inline constexpr std::size_t kTransformWireSize = 28;
inline constexpr std::size_t kVelocityWireSize = 24;

void encode(PayloadEncoder& e, const game::world::Transform& t);
void encode(PayloadEncoder& e, const game::world::Velocity& v);
// Non-finite rotations and velocities from a peer are refused.
void decode(PayloadDecoder& d, game::world::Transform& t);
void decode(PayloadDecoder& d, game::world::Velocity& v);

}  // namespace network::codec
