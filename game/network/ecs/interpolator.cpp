/*
 * Blends Transforms between the two ends kept per entity in a state world; snapshot writes the
 * states that later blend calls read.
 */
#include "game/network/ecs/interpolator.h"

#include "game/world/transform.h"

namespace network::ecs {

using game::world::Transform;
using TransformState = InterpolatedComponentState<Transform>;

void TransformInterpolator::blend(const ::ecs::World& states, ::ecs::World& world, float factor) const {
  world.for_each<Transform&>([&](::ecs::Entity entity, Transform& transform) {
    if (const TransformState* state = states.get<TransformState>(entity))
      transform = game::world::interpolate_transform(state->from, state->to, factor);
  });
}

void TransformInterpolator::snapshot(const ::ecs::World& previous, ::ecs::World& current, ::ecs::World& world,
                                     float factor) const {
  world.for_each<Transform&>([&](::ecs::Entity entity, Transform& transform) {
    const TransformState* old = previous.get<TransformState>(entity);
    const Transform start = old != nullptr ? game::world::interpolate_transform(old->from, old->to, factor) : transform;
    // Takes the received value as the end before the last line of the loop overwrites it with the
    // start.
    TransformState state{start, transform};
    // The state must sit under the entity's own index and generation, or the lookups by entity in
    // blend would miss it.
    if (current.contains(entity)) {
      current.insert(entity, state);
    } else {
      current.spawn_at(entity, state);
    }
    transform = start;
  });
}

}  // namespace network::ecs
