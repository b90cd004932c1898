/*
 * Runs detect_changes repeatedly over one game world and checks the version, the component count
 * and the ModifiedEntity mark it leaves. The table test spawns an entity, runs at tick 3, changes
 * something and runs at tick 4, so version 3 means carried over and version 4 means seen as
 * changed. The second test makes several runs without a change, to show that a version passes from
 * store to store.
 */
#include "game/network/ecs/change_detection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace network::ecs {
namespace {

using game::voxel::VoxelVolume;
using game::world::Collider;
using game::world::Player;
using game::world::Skybox;
using game::world::SkyboxFog;
using game::world::Snowstorm;
using game::world::Transform;
using game::world::Velocity;

// Takes raw bits so that a case can pick an exact negative zero, NaN or neighbouring float. The
// static_assert guards the two four-byte copies.
Snowstorm snowstorm(std::uint32_t first_bits, std::uint32_t second_bits) {
  Snowstorm storm;
  static_assert(sizeof(storm.first) == 4 && sizeof(storm.second) == 4);
  std::memcpy(&storm.first, &first_bits, 4);
  std::memcpy(&storm.second, &second_bits, 4);
  return storm;
}

// Two runs over one game world, as the server's sync pass makes them.
struct Runs {
  void run(std::uint64_t tick) {
    // The last result becomes the one to compare against, and current receives the store emptied
    // at the end of the last run, as detect_changes needs an empty one. On the first run both are
    // empty, so each entity counts as new.
    current.swap(previous);
    detect_changes(lists, tick, previous, world, current);
    // Without this the next swap would hand detect_changes a store that still holds old entities.
    previous.clear();
  }
  const EntityState* state(Entity entity) const { return current.get<EntityState>(entity); }
  bool modified(Entity entity) const { return current.has<ModifiedEntity>(entity); }

  SynchronizerLists lists = build_synchronizer_lists();
  ::ecs::World world;
  TrackingStore current;
  TrackingStore previous;
};

TEST(ChangeDetection, SecondRunAfterEachKindOfChange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<Entity(::ecs::World&)> spawn;
    std::function<Entity(::ecs::World&, Entity)> change;  // the entity to look at in the second run
    // Whether the second run's store should hold the entity at all; when false, the next two
    // fields are not checked.
    bool has_state;
    // True expects version 3 after the second run, false expects 4.
    bool keeps_version;
    bool modified;
  };
  const auto same = [](::ecs::World&, Entity e) { return e; };
  const std::vector<Case> cases = {
      {"unchanged", [](auto& w) { return w.spawn(Collider::kNone, Player{}, Skybox{}); }, same, true, true, false},
      {"changed float",
       [](auto& w) { return w.spawn(Skybox{}); },
       [](auto& w, Entity e) {
         w.template get<Skybox>(e)->sun_size = 0.5f;
         return e;
       },
       true, false, true},
      {"negative zero for zero",
       [](auto& w) { return w.spawn(SkyboxFog{0.0f, 1.0f}); },
       [](auto& w, Entity e) {
         // -0.0f == 0.0f, so the copy still counts as equal although its bits differ.
         w.template get<SkyboxFog>(e)->first = -0.0f;
         return e;
       },
       true, true, false},
      {"NaN", [nan](auto& w) { return w.spawn(SkyboxFog{nan, 1.0f}); }, same, true, false, true},
      // Snowstorm's fields are floats like the others': set from their bits here.
      {"Snowstorm negative zero for zero",
       [](auto& w) { return w.spawn(snowstorm(0x0000'0000u, 0x3F80'0000u)); },
       [](auto& w, Entity e) {
         *w.template get<Snowstorm>(e) = snowstorm(0x8000'0000u, 0x3F80'0000u);
         return e;
       },
       true, true, false},
      {"Snowstorm changed", [](auto& w) { return w.spawn(snowstorm(0x3F80'0000u, 0u)); },
       [](auto& w, Entity e) {
         *w.template get<Snowstorm>(e) = snowstorm(0x3F80'0001u, 0u);
         return e;
       },
       true, false, true},
      {"Snowstorm NaN", [](auto& w) { return w.spawn(snowstorm(0x7FC0'0000u, 0u)); }, same, true, false, true},
      {"removed one of two",
       [](auto& w) { return w.spawn(Collider::kNone, VoxelVolume{}); },
       [](auto& w, Entity e) {
         // The Collider that remains is equal to its old copy, so only the count, falling from 2
         // to 1, gives the change away.
         w.template remove<VoxelVolume>(e);
         return e;
       },
       true, false, true},
      {"gained later in list order",
       [](auto& w) { return w.spawn(Collider::kNone); },
       [](auto& w, Entity e) {
         // The Collider alone looks unchanged; the gain is known only once the VoxelVolume has
         // been counted, so settling any earlier would keep version 3.
         w.insert(e, VoxelVolume{});
         return e;
       },
       true, false, true},
      {"gained earlier in list order",
       [](auto& w) { return w.spawn(VoxelVolume{}); },
       [](auto& w, Entity e) {
         w.insert(e, Collider::kNone);
         return e;
       },
       true, false, true},
      {"swapped",
       [](auto& w) { return w.spawn(Collider::kNone); },
       [](auto& w, Entity e) {
         // One component goes and one comes, so the count is 1 in both runs. What marks the entity
         // is that the previous store has no VoxelVolume for it.
         w.template remove<Collider>(e);
         w.insert(e, VoxelVolume{});
         return e;
       },
       true, false, true},
      {"reused index",
       [](auto& w) { return w.spawn(Player{}); },
       [](auto& w, Entity e) {
         w.despawn(e);
         // The previous store is asked for the new generation and finds nothing, so the equal
         // Player of the old entity does not carry its version over.
         return w.spawn_at(Entity{e.index, e.generation + 1}, Player{});
       },
       true, false, true},
      {"lost every tracked component",
       [](auto& w) { return w.spawn(Player{}, Transform{}); },
       [](auto& w, Entity e) {
         // The Transform stays but is not tracked, so the entity drops out of the store instead of
         // staying there with a count of zero.
         w.template remove<Player>(e);
         return e;
       },
       false, false, false},
      {"despawned",
       [](auto& w) { return w.spawn(Player{}); },
       [](auto& w, Entity e) {
         w.despawn(e);
         // Returns the dead handle on purpose: the second run must hold no state for it.
         return e;
       },
       false, false, false},
      {"delta components only", [](auto& w) { return w.spawn(Transform{}, Velocity{}); }, same, false, false, false},
  };
  for (const Case& c : cases) {
    Runs runs;
    const Entity first = c.spawn(runs.world);
    runs.run(3);
    // That case has no tracked component, so there is no state to look at after the first run.
    if (c.name != std::string_view("delta components only")) {
      ASSERT_NE(runs.state(first), nullptr) << c.name;
      EXPECT_EQ(runs.state(first)->version, 3u) << c.name;  // first seen: the run's tick, sent whole
      EXPECT_TRUE(runs.modified(first)) << c.name;
    }
    const Entity second = c.change(runs.world, first);
    runs.run(4);
    const EntityState* state = runs.state(second);
    // Also protects the dereference below: past this check and the continue, state is not null.
    ASSERT_EQ(state != nullptr, c.has_state) << c.name;
    // Matters when the change returned another entity, as with the reused index: the old handle
    // must be gone from current. When both handles are the same it passes without testing
    // anything.
    EXPECT_EQ(runs.current.contains(first) && first != second, false) << c.name;
    if (!c.has_state) continue;
    EXPECT_EQ(state->version, c.keeps_version ? 3u : 4u) << c.name;
    EXPECT_EQ(runs.modified(second), c.modified) << c.name;
  }
}

TEST(ChangeDetection, VersionsStayWhileNothingChangesAndCountsEveryComponent) {
  Runs runs;
  const Entity all = runs.world.spawn(Collider::kNone, Player{}, Skybox{}, SkyboxFog{}, VoxelVolume{});
  runs.run(1);
  // Each run sees only the store of the run before it, so version 1 survives to tick 5 only if it
  // is copied forward each time.
  for (std::uint64_t tick = 2; tick < 6; ++tick) runs.run(tick);
  EXPECT_EQ(runs.state(all)->version, 1u);
  // Still five after five runs: the count starts again in each new store and does not add up.
  EXPECT_EQ(runs.state(all)->component_count, 5u);
  EXPECT_FALSE(runs.modified(all));
  EXPECT_EQ(runs.previous.size(), 0u);
}

}  // namespace
}  // namespace network::ecs
