#pragma once
// The client's local events around chunk receiving. The client link raises SetProvokingEntity and then SyncChunks
// once per frame while connected; the receiver keeps and requests chunks around the entity it was last given.

#include "ecs/entity.h"

namespace network::chunk {

struct SetProvokingEntity {
  ecs::Entity entity;
};
struct SyncChunks {};

}  // namespace network::chunk
