#include "game/entity/inanimate.h"

#include <vector>

#include "game/world/components.h"

namespace entity::inanimate {

void InanimateObjects::on_tick(const timing::Tick&) {
  [[maybe_unused]] const float tick_seconds = deps_.get<timing::TickTimer>()->interval().as_secs_f32();
  auto world = deps_.get_mut<game::world::EntityWorld>();
  ecs::World& entities = world->world_mut();
  std::vector<game::world::Transform> provokers;
  entities.for_each<const game::world::Provoker&, const game::world::Transform&>(
      [&](const game::world::Provoker&, const game::world::Transform& transform) { provokers.push_back(transform); });
  // Nothing creates inanimate objects yet: the visit finds none, and how one settles is not decided.
  entities.for_each<const game::world::InanimateObject&, const game::voxel::VoxelVolume&>(
      [](const game::world::InanimateObject&, const game::voxel::VoxelVolume&) {});
}

}  // namespace entity::inanimate
