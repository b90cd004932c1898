#pragma once
// Component interpolators: per replicated component type, how the client blends an entity's value between two
// snapshots from the server. Each interpolated entity has, in a state world of its own under the same index and
// generation, an InterpolatedComponentState: where the current blend started (`from`) and where it ends (`to`, the
// value last received). Only Transform is interpolated; Velocity is applied as received.

#include <memory>
#include <vector>

#include "ecs/world.h"
#include "framework/resource.h"
#include "framework/type_id.h"
#include "game/timing/clock.h"
#include "game/world/components.h"

namespace network::ecs {

// Longer than the server's 50 ms full-pass interval, so a blend rarely stops before the next snapshot.
inline constexpr timing::Duration kInterpolationInterval{0, 62'500'000};

template <class C>
struct InterpolatedComponentState {
  C from;
  C to;
};

class ComponentInterpolator {
 public:
  virtual ~ComponentInterpolator() = default;
  // The component type it blends.
  virtual framework::TypeId type_id() const = 0;
  virtual std::unique_ptr<ComponentInterpolator> clone_boxed() const = 0;
  // Every frame: each entity of `world` with the component and a state in `states` (same index and generation)
  // takes the blend of the state's `from` and `to` at `factor` (0 to 1). Others are left as they are.
  virtual void blend(const ::ecs::World& states, ::ecs::World& world, float factor) const = 0;
  // At each snapshot, after the received values were applied: every entity of `world` with the component gets a
  // state in `current` from where it is shown now (its old blend at `factor`, or its value when it had no state in
  // `previous`) to its value, and is set to that start, so nothing jumps when a snapshot arrives.
  virtual void snapshot(const ::ecs::World& previous, ::ecs::World& current, ::ecs::World& world,
                        float factor) const = 0;
};

class TransformInterpolator final : public ComponentInterpolator {
 public:
  framework::TypeId type_id() const override { return framework::type_id<game::world::Transform>(); }
  std::unique_ptr<ComponentInterpolator> clone_boxed() const override {
    return std::make_unique<TransformInterpolator>();
  }
  void blend(const ::ecs::World& states, ::ecs::World& world, float factor) const override;
  void snapshot(const ::ecs::World& previous, ::ecs::World& current, ::ecs::World& world,
                float factor) const override;
};

struct InterpolatorSet {
  std::vector<std::unique_ptr<ComponentInterpolator>> interpolators;
  timing::Duration interval;
};

struct InterpolatorsChanged {};

// The client's interpolators and blend interval; filled once by the client's network set-up.
class InterpolatorRegistry : public framework::Resource<InterpolatorSet, InterpolatorsChanged> {
 public:
  using Resource::Resource;
};

}  // namespace network::ecs
