#pragma once
// The entity world of one context: the entity-component store behind a change flag. The first exclusive use after
// each WorldChanged was handled raises WorldChanged once; shared reads never raise anything.

#include "ecs/world.h"
#include "framework/resource.h"

namespace game::world {

struct WorldChanged {};

class EntityWorld : public framework::Resource<ecs::World, WorldChanged> {
 public:
  using Resource::Resource;

  const ecs::World& world() const { return get(); }
  // Raises WorldChanged unless it was raised and not yet handled.
  ecs::World& world_mut() { return get_mut(); }
};

}  // namespace game::world
