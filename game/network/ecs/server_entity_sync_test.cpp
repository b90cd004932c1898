/*
 * Runs the entity synchronisation inside a real context on a manual clock and checks the events it
 * raises: when full passes happen, which versions records carry, and how refresh requests are
 * filtered, ordered and cut. The fixture moves time one tick at a time, and a recording system
 * keeps the events until a test takes them. Entities are spawned and changed directly in the
 * world, so a change shows up only at the next sync run.
 */
#include "game/network/ecs/server_entity_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace network::ecs {
namespace {

using game::world::Player;
using game::world::Skybox;
using game::world::Transform;
using game::world::Velocity;
using timing::Duration;

// What the server's entity synchronisation raised, in order.
struct Sent {
  using Dependencies = framework::Dependencies<framework::Shared<ServerEntitySync>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::RefreshEntities>([](Sent& s, const on::RefreshEntities& m) { s.refreshes.push_back(m); }),
        framework::on<on::SynchronizeEntities>(
            [](Sent& s, const on::SynchronizeEntities& m) { s.syncs.push_back(m); }),
        framework::on<TargetedRefreshEntities>(
            [](Sent& s, const TargetedRefreshEntities& m) { s.targeted.push_back(m); }));
  }
  explicit Sent(Dependencies) {}
  std::vector<on::RefreshEntities> refreshes;
  std::vector<on::SynchronizeEntities> syncs;
  std::vector<TargetedRefreshEntities> targeted;
};

// A server context on a manual clock with 25 ms ticks; tick 0 is at construction.
class ServerSync : public testing::Test {
 protected:
  ServerSync() {
    // The manual clock goes in before Sent is installed. Sent depends on ServerEntitySync, whose
    // constructor takes its first full-pass deadline from the tick timer, and that instant has to
    // come from the manual clock.
    side.flush(framework::InstallSystem::of<timing::ClockSource>());
    side.get_mut<timing::ClockSource>()->set_clock(clock);
    side.flush(framework::InstallSystem::of<Sent>(), timing::SetTickInterval{Duration{0, 25'000'000}});
    // ServerEntitySync works on its own clone of the lists, so the context has to run once after
    // this change for the clone to be renewed before the first tick.
    side.get_mut<ComponentSyncRegistry>()->lists_mut() = build_synchronizer_lists();
    side.run();
  }
  // One tick on schedule, then its sync run.
  void tick() {
    clock->advance(Duration{0, 25'000'000});
    side.flush(timing::UpdateTimers{});
    clock->advance(Duration{0, 1});  // the deadline has passed
    // SyncEntities follows the timer update in the same flush, so the run reads the tick count
    // that the update has just produced.
    side.flush(timing::UpdateTimers{}, SyncEntities{});
  }
  ::ecs::World& world() { return side.get_mut<game::world::EntityWorld>()->world_mut(); }
  // Moves the recorded events out and leaves an empty recorder behind, so each call returns only
  // what was raised since the one before.
  Sent taken() { return std::exchange(*side.get_mut<Sent>(), Sent(Sent::Dependencies{})); }
  std::uint64_t tick_count() { return side.get<timing::TickTimer>()->tick_count(); }

  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context side;
};

std::vector<std::uint64_t> versions(const RecordList& list) {
  std::vector<std::uint64_t> out;
  for (const EntityRecord& r : list.records()) out.push_back(r.version);
  return out;
}

TEST_F(ServerSync, FullPassesGoOutOnTicksOneFourSeven) {
  const Entity moving = world().spawn(Transform{{5, 6, 7}}, Velocity{});
  const Entity bare = world().spawn();
  std::vector<std::uint64_t> watermarks;
  for (int i = 0; i < 7; ++i) {
    tick();
    Sent sent = taken();
    EXPECT_TRUE(sent.refreshes.empty());  // nothing tracked
    for (const auto& sync : sent.syncs) {
      watermarks.push_back(sync.watermark);
      EXPECT_EQ(sync.watermark, tick_count());
      ASSERT_EQ(sync.records.size(), 2u);
      const EntityRecord& a = sync.records.records()[0];
      const EntityRecord& b = sync.records.records()[1];
      EXPECT_EQ(a.entity, moving);
      // With no tracked component there is no state to version, so the record is Full and carries
      // the tick of the pass, a new version each time.
      EXPECT_EQ(a.kind, RecordKind::Full);
      EXPECT_EQ(a.version, tick_count());
      // Transform takes 6 + 28 bytes and Velocity 6 + 24, headers included: 34 + 30 = 64.
      EXPECT_EQ(a.bytes.size(), 64u);
      // An entity without components still gets a record, so the list names every entity of the
      // world.
      EXPECT_EQ(b.entity, bare);
      EXPECT_TRUE(b.bytes.empty());
    }
  }
  // The first deadline is 0 ms. Tick 1 at 25 ms moves it to 75 ms, which tick 3 only equals, so
  // tick 4 at 100 ms runs the next pass and sets 150 ms. Tick 6 equals that in turn, and tick 7
  // passes it.
  EXPECT_THAT(watermarks, testing::ElementsAre(1, 4, 7));
}

TEST_F(ServerSync, TrackedEntitiesAreRefreshedWhenTheyChangeAndKeepTheirVersionsOtherwise) {
  const Entity sky = world().spawn(Skybox{}, Transform{});
  const Entity player = world().spawn(Player{});
  tick();  // 1: both new
  Sent sent = taken();
  ASSERT_EQ(sent.refreshes.size(), 1u);
  EXPECT_EQ(versions(sent.refreshes[0].records), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(sent.refreshes[0].records.records()[0].kind, RecordKind::Full);
  // The whole record holds Transform with 34 bytes and Skybox with a 6-byte header and 104 bytes
  // of payload.
  EXPECT_EQ(sent.refreshes[0].records.records()[0].bytes.size(), 34u + 110u);
  ASSERT_EQ(sent.syncs.size(), 1u);
  EXPECT_EQ(sent.syncs[0].records.records()[0].kind, RecordKind::Delta);
  EXPECT_EQ(sent.syncs[0].records.records()[0].bytes.size(), 34u);  // delta components only

  for (int i = 0; i < 3; ++i) tick();  // 2, 3, 4: unchanged
  sent = taken();
  EXPECT_TRUE(sent.refreshes.empty());
  // Of these three ticks only the fourth runs a full pass. Its records keep version 1, the tick of
  // the last change, and not the tick of the pass.
  ASSERT_EQ(sent.syncs.size(), 1u);
  EXPECT_EQ(versions(sent.syncs[0].records), (std::vector<std::uint64_t>{1, 1}));

  // A plain write is enough. Changes are found by comparing with the copy from the last run, so
  // nothing has to be flagged.
  world().get<Skybox>(sky)->sun_size = 1.0f;
  tick();  // 5
  sent = taken();
  ASSERT_EQ(sent.refreshes.size(), 1u);
  ASSERT_EQ(sent.refreshes[0].records.size(), 1u);
  EXPECT_EQ(sent.refreshes[0].records.records()[0].entity, sky);
  EXPECT_EQ(sent.refreshes[0].records.records()[0].version, 5u);
  tick();
  tick();  // 7
  sent = taken();
  ASSERT_EQ(sent.syncs.size(), 1u);
  // The sky changed at tick 5 and the player not since tick 1; the watermark, not the version,
  // tells the tick of the pass.
  EXPECT_EQ(versions(sent.syncs[0].records), (std::vector<std::uint64_t>{5, 1}));
  (void)player;

  // New lists: every tracked entity is sent whole once more.
  side.get_mut<ComponentSyncRegistry>()->lists_mut() = build_synchronizer_lists();
  // The run delivers the change of lists, which empties the current store. At tick 8 there is no
  // earlier copy to compare with, so both entities count as new although their values are the
  // same.
  side.run();
  tick();  // 8
  sent = taken();
  ASSERT_EQ(sent.refreshes.size(), 1u);
  EXPECT_EQ(versions(sent.refreshes[0].records), (std::vector<std::uint64_t>{8, 8}));
}

TEST_F(ServerSync, RefreshRequestsAreAnsweredWithAliveEntitiesOnceEach) {
  const Entity player = world().spawn(Player{}, Transform{});
  const Entity sky = world().spawn(Skybox{});
  const Entity moving = world().spawn(Transform{}, Velocity{});
  const Entity gone = world().spawn(Player{});
  world().despawn(gone);
  tick();
  tick();
  taken();
  // This has the index of a living entity but another generation, so a check of the index alone
  // would let it through.
  const Entity stale{sky.index, sky.generation + 1};
  // Of the six names, gone, stale and the second sky fall away. The other three come back by
  // ascending index, which here is the order of spawning and not that of the request.
  side.flush(EntityRefreshRequested{player, {moving, gone, sky, stale, sky, player}});
  Sent sent = taken();
  ASSERT_EQ(sent.targeted.size(), 1u);
  EXPECT_EQ(sent.targeted[0].player, player);
  const auto records = sent.targeted[0].message.records.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].entity, player);
  EXPECT_EQ(records[1].entity, sky);
  EXPECT_EQ(records[2].entity, moving);
  // Tracked entities carry their state's version; the delta-only one the current tick.
  EXPECT_EQ(records[0].version, 1u);
  EXPECT_EQ(records[2].version, 2u);
  for (const EntityRecord& r : records) EXPECT_EQ(r.kind, RecordKind::Full);
  EXPECT_EQ(records[2].bytes.size(), 64u);

  // Nothing alive named: still answered, empty.
  side.flush(EntityRefreshRequested{player, {gone, stale}});
  sent = taken();
  ASSERT_EQ(sent.targeted.size(), 1u);
  EXPECT_EQ(sent.targeted[0].message.records.size(), 0u);
}

TEST_F(ServerSync, ARefreshFloodIsCutToTheCap) {
  std::vector<Entity> entities;
  for (int i = 0; i < 1500; ++i) entities.push_back(world().spawn(Player{}));
  // The 4500 names repeat only after the first 1500, so the 1024 that fit under the cap are all
  // different and each gives a record. No tick has run yet: a request needs no earlier sync run.
  EntityRefreshRequested request{entities[0], {}};
  for (int round = 0; round < 3; ++round)
    for (const Entity& e : entities) request.entities.push_back(e);
  side.flush(request);
  Sent sent = taken();
  ASSERT_EQ(sent.targeted.size(), 1u);
  EXPECT_EQ(sent.targeted[0].message.records.size(), kRefreshRequestCap);
}

}  // namespace
}  // namespace network::ecs
