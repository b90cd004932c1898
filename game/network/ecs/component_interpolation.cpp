/*
 * Turns the frame timer's time into a blend factor and hands it to the interpolators with two
 * state worlds. A snapshot swaps the stores, so running blends are read from the previous one
 * while new ones are written to the other; frames only read the current store. A change of
 * interpolators drops the running blends, and entities stay as shown until a snapshot starts new
 * ones.
 */
#include "game/network/ecs/component_interpolation.h"

#include <algorithm>
#include <utility>

namespace network::ecs {

float blend_factor(timing::Instant now, timing::Instant last_snapshot, timing::Duration interval) {
  if (interval.is_zero()) return 1.0f;
  const auto seconds = [](timing::Duration d) {
    return static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1e9f;
  };
  const float elapsed = seconds(now.saturating_since(last_snapshot));
  return std::min(1.0f, elapsed / seconds(interval));
}

ComponentInterpolation::ComponentInterpolation(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps), last_snapshot_(frame_instant()) {
  on_interpolators_changed(InterpolatorsChanged{});
}

void ComponentInterpolation::on_interpolators_changed(const InterpolatorsChanged&) {
  last_snapshot_ = frame_instant();
  auto registry = deps_.get<InterpolatorRegistry>();
  std::vector<std::unique_ptr<ComponentInterpolator>> copies;
  copies.reserve(registry->get().interpolators.size());
  for (const auto& interpolator : registry->get().interpolators) copies.push_back(interpolator->clone_boxed());
  interpolators_ = std::move(copies);
  interval_ = registry->get().interval;
  snapshot_store_.clear();
}

void ComponentInterpolation::on_interpolation_frame(const InterpolationFrame&) {
  // Leaves before the mutable access below, which would mark the world changed although nothing is
  // blended.
  if (interpolators_.empty()) return;
  const float factor = blend_factor(frame_instant(), last_snapshot_, interval_);
  auto entity_world = deps_.get_mut<game::world::EntityWorld>();
  ::ecs::World& world = entity_world->world_mut();
  for (const auto& interpolator : interpolators_) interpolator->blend(snapshot_store_, world, factor);
}

void ComponentInterpolation::on_snapshot_received(const EntitySnapshotReceived&) {
  // The store swapped in is empty, because every snapshot ends by clearing it.
  snapshot_store_.swap(previous_snapshot_store_);
  const timing::Instant now = frame_instant();
  // Where the running blend stands now: the new one starts there.
  const float factor = blend_factor(now, last_snapshot_, interval_);
  // Moved on only after the factor is taken; otherwise the factor would be 0 and entities would
  // jump back to their old start.
  last_snapshot_ = now;
  if (!interpolators_.empty()) {
    auto entity_world = deps_.get_mut<game::world::EntityWorld>();
    ::ecs::World& world = entity_world->world_mut();
    for (const auto& interpolator : interpolators_)
      interpolator->snapshot(previous_snapshot_store_, snapshot_store_, world, factor);
  }
  previous_snapshot_store_.clear();
}

}  // namespace network::ecs
