#include "game/network/ecs/change_detection.h"

#include <vector>

namespace network::ecs {

void detect_changes(const SynchronizerLists& lists, std::uint64_t tick, const TrackingStore& previous,
                    const ::ecs::World& world, TrackingStore& current) {
  for (const auto& synchronizer : lists.tracked_synchronizers)
    synchronizer->detect_changes(tick, previous, world, current);

  // Settled only once every synchroniser has counted: a component gained late in list order must not let an
  // earlier one carry the old version over.
  std::vector<::ecs::Entity> modified;
  current.for_each<EntityState&>([&](::ecs::Entity entity, EntityState& state) {
    const EntityState* before = previous.get<EntityState>(entity);
    if (!state.changed && before != nullptr && before->component_count == state.component_count) {
      state.version = before->version;
    } else {
      state.version = tick;
      modified.push_back(entity);
    }
  });
  for (::ecs::Entity entity : modified) current.insert(entity, ModifiedEntity{});
}

}  // namespace network::ecs
