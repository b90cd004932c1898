#include "game/network/ecs/component_interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "game/network/ecs/client_entity_sync.h"
#include "game/network/ecs/client_network_setup.h"
#include "game/world/transform.h"

namespace network::ecs {
namespace {

using game::world::Transform;
using timing::Duration;
using timing::Instant;

Duration ms(double millis) { return Duration::from_nanos(static_cast<std::uint64_t>(millis * 1e6)); }

TEST(BlendFactor, RisesOverTheIntervalAndHolds) {
  const Instant start = Instant::from_parts(1000, 0);
  struct Case {
    double elapsed_ms;
    float factor;
  };
  for (const Case& c : {Case{0, 0.0f}, Case{50, 0.8f}, Case{62.5, 1.0f}, Case{100, 1.0f}, Case{31.25, 0.5f}})
    EXPECT_FLOAT_EQ(blend_factor(start + ms(c.elapsed_ms), start, kInterpolationInterval), c.factor) << c.elapsed_ms;
  // A frame instant before the snapshot: the blend stands at its start.
  EXPECT_EQ(blend_factor(Instant::from_parts(999, 0), start, kInterpolationInterval), 0.0f);
  // No interval yet: received values show as they are, never 0/0.
  EXPECT_EQ(blend_factor(start + ms(10), start, Duration::zero()), 1.0f);
  EXPECT_EQ(blend_factor(start, start, Duration::zero()), 1.0f);
}

struct WorldChanges {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<game::world::WorldChanged>([](WorldChanges& w, const game::world::WorldChanged&) { ++w.count; }));
  }
  int count = 0;
};

// A client with its network set-up and the interpolation on a manual clock; frames are redraw requests.
class Interpolation : public testing::Test {
 protected:
  Interpolation() {
    side.flush(framework::InstallSystem::of<timing::ClockSource>());
    side.get_mut<timing::ClockSource>()->set_clock(clock);
    side.flush(framework::InstallSystem::of<ClientNetworkSetup>(),
               framework::InstallSystem::of<ComponentInterpolation>());
  }
  void frame_after(double millis) {
    clock->advance(ms(millis));
    side.flush(hal::PlatformEvent::of(hal::PlatformEvent::kRedrawRequested), InterpolationFrame{});
  }
  void receive(Entity e, int x) {  // what the entity sync does with a received Transform, then the snapshot
    world().get<Transform>(e)->position.x = x;
    side.flush(EntitySnapshotReceived{});
  }
  ::ecs::World& world() { return side.get_mut<game::world::EntityWorld>()->world_mut(); }
  int x_of(Entity e) { return world().get<Transform>(e)->position.x; }

  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context side;
};

TEST_F(Interpolation, AFirstSnapshotShowsTheReceivedValue) {
  EXPECT_EQ(side.get<ComponentInterpolation>()->interval(), kInterpolationInterval);
  const Entity e = world().spawn(Transform{{256, 0, 0}});
  side.flush(EntitySnapshotReceived{});
  EXPECT_EQ(x_of(e), 256);
  frame_after(30);
  EXPECT_EQ(x_of(e), 256);
  // An entity gained between snapshots is left alone until the next one.
  const Entity late = world().spawn(Transform{{512, 0, 0}});
  frame_after(10);
  EXPECT_EQ(x_of(late), 512);
}

TEST_F(Interpolation, ASnapshotMidBlendStartsFromTheShownPoint) {
  const Entity e = world().spawn(Transform{{0, 0, 0}});
  side.flush(EntitySnapshotReceived{});
  frame_after(10);
  receive(e, 2560);  // ten voxels on
  EXPECT_EQ(x_of(e), 0);  // nothing jumps on arrival
  frame_after(31.25);
  EXPECT_EQ(x_of(e), 1280);
  receive(e, 5120);
  EXPECT_EQ(x_of(e), 1280);  // from the halfway point, not the old target
  frame_after(62.5);
  EXPECT_EQ(x_of(e), 5120);
  frame_after(100);
  EXPECT_EQ(x_of(e), 5120);
}

TEST_F(Interpolation, AFarJumpAcrossTheWrapMovesTheShortWay) {
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  constexpr int kMin = std::numeric_limits<std::int32_t>::min();
  const Entity e = world().spawn(Transform{{kMax - 255, 0, 0}});
  side.flush(EntitySnapshotReceived{});
  receive(e, kMin + 256);  // two voxels on, past the wrap
  frame_after(31.25);
  EXPECT_EQ(x_of(e), kMin);
  frame_after(31.25);
  EXPECT_EQ(x_of(e), kMin + 256);
}

TEST_F(Interpolation, AReusedIdentifierDoesNotInheritAState) {
  const Entity e = world().spawn(Transform{{0, 0, 0}});
  side.flush(EntitySnapshotReceived{});
  receive(e, 2560);
  world().despawn(e);
  const Entity reused = world().spawn_at(Entity{e.index, e.generation + 1}, Transform{{7680, 0, 0}});
  frame_after(31.25);
  EXPECT_EQ(x_of(reused), 7680);
  side.flush(EntitySnapshotReceived{});
  EXPECT_EQ(x_of(reused), 7680);
}

TEST_F(Interpolation, NewInterpolatorsFreezeEntitiesUntilTheNextSnapshot) {
  const Entity e = world().spawn(Transform{{0, 0, 0}});
  side.flush(EntitySnapshotReceived{});
  receive(e, 2560);
  frame_after(31.25);
  EXPECT_EQ(x_of(e), 1280);
  side.get_mut<InterpolatorRegistry>()->get_mut().interpolators.clear();
  side.run();
  frame_after(31.25);
  EXPECT_EQ(x_of(e), 1280);
  EXPECT_EQ(side.get<ComponentInterpolation>()->snapshot_store().size(), 0u);
  // Without interpolators nothing in the world changes, and the world is not even marked changed.
  side.flush(framework::InstallSystem::of<WorldChanges>());
  side.flush(EntitySnapshotReceived{}, InterpolationFrame{});
  EXPECT_EQ(side.get<WorldChanges>()->count, 0);
  side.get_mut<InterpolatorRegistry>()->get_mut().interpolators.push_back(std::make_unique<TransformInterpolator>());
  side.flush(EntitySnapshotReceived{});
  EXPECT_EQ(side.get<WorldChanges>()->count, 1);
}

// A server's rotations, however far from unit length, come to the client's world as directions: blending from
// (w, x) = (3e38, 3e38) to (-3e38, 3e38) shows no NaN at any point of the blend.
TEST_F(Interpolation, HugeRotationsFromTheServerBlendWithoutNaN) {
  side.flush(framework::InstallSystem::of<ClientEntitySync>());
  const Entity e{7, 1};
  const auto receive_rotation = [&](const glm::quat& rotation) {
    ::ecs::World source;
    EntityRecord record{source.spawn(Transform{{0, 0, 0}, rotation}), {}, 1, RecordKind::Full};
    write_all_components(build_synchronizer_lists(), record, source);
    record.entity = e;
    side.flush(on::RefreshEntities{RecordList({record})}, EntitySnapshotReceived{});
  };
  receive_rotation(glm::quat(3e38f, 3e38f, 0.0f, 0.0f));
  frame_after(10);
  receive_rotation(glm::quat(-3e38f, 3e38f, 0.0f, 0.0f));
  for (const double step : {0.0, 31.25, 31.25}) {  // the blend at 0, 0.5 and 1
    frame_after(step);
    const glm::quat shown = world().get<Transform>(e)->rotation;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(shown[i])) << step << ", component " << i;
    EXPECT_NEAR(game::world::rotation_length(shown), 1.0, 1e-5) << step;
  }
}

}  // namespace
}  // namespace network::ecs
