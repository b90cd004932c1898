/*
 * Writes and reads the player's transform and velocity field by field, with no tags or lengths
 * between them. Each decode must therefore take the fields in exactly the order its encode wrote
 * them; seven 4-byte values make 28 bytes, six make 24.
 */
#include "game/network/codec/components.h"

#include "game/network/codec/payload_decoder.h"
#include "game/network/codec/payload_encoder.h"

namespace network::codec {

void encode(PayloadEncoder& e, const game::world::Transform& t) {
  e.i32(t.position.x);
  e.i32(t.position.y);
  e.i32(t.position.z);
  e.f32(t.rotation.x);
  e.f32(t.rotation.y);
  e.f32(t.rotation.z);
  e.f32(t.rotation.w);
}

void encode(PayloadEncoder& e, const game::world::Velocity& v) {
  for (const glm::vec3& vec : {v.linear, v.angular}) {
    e.f32(vec.x);
    e.f32(vec.y);
    e.f32(vec.z);
  }
}

void decode(PayloadDecoder& d, game::world::Transform& t) {
  t.position.x = d.i32();
  t.position.y = d.i32();
  t.position.z = d.i32();
  t.rotation.x = d.finite_f32();
  t.rotation.y = d.finite_f32();
  t.rotation.z = d.finite_f32();
  t.rotation.w = d.finite_f32();
}

void decode(PayloadDecoder& d, game::world::Velocity& v) {
  // Pointers let the loop fill the caller's vectors; a list of values, as in encode, would hold
  // copies.
  for (glm::vec3* vec : {&v.linear, &v.angular}) {
    vec->x = d.finite_f32();
    vec->y = d.finite_f32();
    vec->z = d.finite_f32();
  }
}

}  // namespace network::codec
