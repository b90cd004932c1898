#pragma once
// The client's smoothing of replicated motion. At every snapshot (raised by the client's link right after each
// received SynchronizeEntities or RefreshEntities) each interpolated entity starts a new blend from where it is
// shown towards the value just received; every frame the blend moves on by the time since that snapshot over the
// interval, reaching the value after one interval and holding it. All time comes from the frame timer.

#include <memory>
#include <vector>

#include "ecs/world.h"
#include "framework/context.h"
#include "game/network/ecs/interpolator.h"
#include "game/timing/frame_timer.h"
#include "game/world/entity_world.h"

namespace network::ecs {

// Raised by the client's link right after a received SynchronizeEntities or RefreshEntities.
struct EntitySnapshotReceived {};
// Raised by the client's link once per frame.
struct InterpolationFrame {};

// min(1, (now - last_snapshot) / interval) in 32-bit seconds: 0 when `now` is earlier than `last_snapshot`, and 1
// for a zero interval (no interval yet: entities show their received values).
float blend_factor(timing::Instant now, timing::Instant last_snapshot, timing::Duration interval);

class ComponentInterpolation {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<game::world::EntityWorld>, framework::Shared<InterpolatorRegistry>,
                              framework::Shared<timing::FrameTimer>>;
  static constexpr auto handlers() {
    return framework::handlers(&ComponentInterpolation::on_snapshot_received,
                               &ComponentInterpolation::on_interpolators_changed,
                               &ComponentInterpolation::on_interpolation_frame);
  }

  ComponentInterpolation(framework::ContextHandle context, Dependencies deps);

  void on_snapshot_received(const EntitySnapshotReceived&);
  void on_interpolators_changed(const InterpolatorsChanged&);
  void on_interpolation_frame(const InterpolationFrame&);

  const ::ecs::World& snapshot_store() const { return snapshot_store_; }
  timing::Instant last_snapshot() const { return last_snapshot_; }
  timing::Duration interval() const { return interval_; }

 private:
  timing::Instant frame_instant() const { return deps_.get<timing::FrameTimer>()->last(); }

  framework::ContextHandle context_;
  Dependencies deps_;
  std::vector<std::unique_ptr<ComponentInterpolator>> interpolators_;
  timing::Duration interval_;
  ::ecs::World snapshot_store_;
  ::ecs::World previous_snapshot_store_;
  timing::Instant last_snapshot_;
};

}  // namespace network::ecs
