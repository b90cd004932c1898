#pragma once
// The wire forms of the two replicated components that travel as message fields (the player's own update):
// Transform 28 bytes (i32 x 3 position in 1/256 voxel, then the rotation x, y, z, w), Velocity 24 bytes.

#include <cstddef>

#include "game/world/components.h"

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
