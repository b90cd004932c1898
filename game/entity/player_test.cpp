/*
 * Checks how players join, leave and move by flushing events through a framework::Context and then
 * reading the world, the log and a journal of events. The Players fixture installs two helper
 * systems: Joiner turns a Join event into a call of player_joined and keeps the entity it returns,
 * and Journal writes down what was raised. Tests that compare the journal clear it first where an
 * earlier join has written to it. The parameterised suite sends one update per fresh fixture,
 * while the allowance test sends several to one player and sets the clock by hand between them.
 */
#include "game/entity/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/log.h"
#include "game/entity/inanimate.h"

namespace entity {
namespace {

using framework::InstallSystem;
using game::world::EntityWorld;
using game::world::Transform;
using game::world::Velocity;
using player::notify::ApplyPlayerUpdate;
using player::on::PlayerDespawned;
using player::on::PlayerLeft;
using player::on::PlayerSpawned;

// Records the player events and WorldChanged, in order ("spawned 0v1", "world changed").
struct Journal {
  using Dependencies = framework::Dependencies<framework::Shared<EntitySystems>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<PlayerSpawned>(
            [](Journal& self, const PlayerSpawned& e) { self.lines.push_back("spawned " + ecs::to_string(e.player)); }),
        framework::on<PlayerDespawned>([](Journal& self, const PlayerDespawned& e) {
          self.lines.push_back("despawned " + ecs::to_string(e.player));
        }),
        framework::on<game::world::WorldChanged>(
            [](Journal& self, const game::world::WorldChanged&) { self.lines.push_back("world changed"); }));
  }
  // The dependency is declared so that installing Journal brings in the entity systems; Journal
  // itself never reads them, so the handle is dropped.
  explicit Journal(Dependencies) {}
  // Grows across flushes until a test clears it, in the order the handlers ran.
  std::vector<std::string> lines;
};

// Calls player_joined as the server network does: with its own handle and its exclusive borrow of the world.
struct Joiner {
  using Dependencies = framework::Dependencies<framework::Mutable<EntityWorld>>;
  struct Join {};
  static constexpr auto handlers() {
    return framework::handlers(framework::on<Join>([](Joiner& self, const Join&) {
      // The exclusive borrow lives until the handler returns, so it covers the whole player_joined
      // call, which takes the world by reference.
      auto world = self.deps.get_mut<EntityWorld>();
      self.joined.push_back(player::player_joined(self.context, *world));
    }));
  }
  Joiner(framework::ContextHandle context, Dependencies deps) : context(std::move(context)), deps(deps) {}
  framework::ContextHandle context;
  Dependencies deps;
  // In join order: tests index it to tell the first player from the second.
  std::vector<ecs::Entity> joined;
};

class Players : public testing::Test {
 protected:
  Players() {
    // Only the two helpers are installed by name; the PlayerManager that the tests use comes in
    // through Journal's dependency.
    side.flush(InstallSystem::of<Journal>(), InstallSystem::of<Joiner>());
    clear();
  }
  void clear() { side.get_mut<Journal>()->lines.clear(); }
  std::vector<std::string> lines() const { return side.get<Journal>()->lines; }
  // Relies on flush having run the Join handler by the time it returns; only then is the last
  // element of joined the new player.
  ecs::Entity join() {
    side.flush(Joiner::Join{});
    return side.get<Joiner>()->joined.back();
  }
  Transform transform(ecs::Entity e) const { return *side.get<EntityWorld>()->world().get<Transform>(e); }

  framework::Context side;
};

// Keeps the captured order but drops lines with other targets, so what other systems log cannot
// break an exact comparison.
std::vector<logging::Line> player_lines(const logging::Capture& capture) {
  std::vector<logging::Line> lines;
  for (const logging::Line& line : capture.lines()) {
    if (line.target == player::kLogTarget) lines.push_back(line);
  }
  return lines;
}

TEST_F(Players, TwoJoinsGiveTwoEntitiesAtTheSpawnPoint) {
  logging::Capture capture;
  side.flush(Joiner::Join{}, Joiner::Join{});
  const std::vector<ecs::Entity> joined = side.get<Joiner>()->joined;
  ASSERT_EQ(joined.size(), 2u);
  const std::string a = ecs::to_string(joined[0]);
  const std::string b = ecs::to_string(joined[1]);
  // Two joins in one flush give a single world change notice, and it comes before both spawn
  // events, which keep the order of the joins.
  EXPECT_THAT(lines(), testing::ElementsAre("world changed", "spawned " + a, "spawned " + b));
  EXPECT_THAT(player_lines(capture),
              testing::ElementsAre(logging::Line{logging::Level::info, "entity::player",
                                                 "Player joined the game. (ID: " + a + ")"},
                                   logging::Line{logging::Level::info, "entity::player",
                                                 "Player joined the game. (ID: " + b + ")"}));
  const auto world = side.get<EntityWorld>();
  for (const ecs::Entity e : joined) {
    EXPECT_EQ(world->world().get<Transform>(e)->position >> 8, glm::ivec3(2, 240, 2));
    // Positions carry 8 fraction bits, so 240 voxels are 240 * 256 = 61440 units. The voxel check
    // above would still pass with a stray fraction; this one would not.
    EXPECT_EQ(*world->world().get<Transform>(e), (Transform{{512, 61440, 512}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)}));
    EXPECT_EQ(*world->world().get<Velocity>(e), Velocity{});
    EXPECT_EQ(*world->world().get<game::world::PlayerReserved>(e), game::world::PlayerReserved{});
    EXPECT_TRUE(world->world().has<game::world::Player>(e));
    EXPECT_TRUE(world->world().has<game::world::Provoker>(e));
  }
}

TEST_F(Players, PlayerLeftTwiceDespawnsOnce) {
  const ecs::Entity e = join();
  clear();
  logging::Capture capture;
  // Both events name the same entity, so the second finds no player left to remove and must add
  // neither a despawn event nor a log line.
  side.flush(PlayerLeft{e}, PlayerLeft{e});
  EXPECT_THAT(lines(), testing::ElementsAre("world changed", "despawned " + ecs::to_string(e)));
  EXPECT_THAT(player_lines(capture),
              testing::ElementsAre(logging::Line{logging::Level::info, "entity::player",
                                                 "Player left the game. (ID: " + ecs::to_string(e) + ")"}));
  EXPECT_FALSE(side.get<EntityWorld>()->world().contains(e));
}

TEST_F(Players, JoinedEventRunsPlayerJoined) {
  // Goes through PlayerManager's event handler instead of Joiner, so this covers the path that the
  // other joins bypass.
  side.flush(player::on::PlayerJoined{});
  EXPECT_EQ(side.get<EntityWorld>()->world().count<const game::world::Player&>(), 1u);
}

// One row of the update table: how the player is prepared, what its client reports, and what the
// world must hold afterwards.
struct UpdateCase {
  const char* name;
  // The player leaves before the update arrives, so the update names an entity that is gone.
  bool stale;
  // The player stays but loses its Velocity component, which must make the whole update fail,
  // transform included.
  bool drop_velocity;
  Transform reported;
  Velocity velocity;
  Transform expected;  // of the player afterwards
  Velocity expected_velocity;
  // Rows that leave this out run with the manager's default of 256 voxels, which is 65536 position
  // units.
  std::uint32_t max_step_voxels = player::PlayerManager::kDefaultMaxStepVoxels;
};

const Transform kStart{player::kSpawnPosition, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)};
const Velocity kMoving{{1.0f, 2.0f, 3.0f}, {0.0f, 0.5f, 0.0f}};
const glm::quat kTurned(0.0f, 0.0f, 1.0f, 0.0f);  // half a turn about y

class PlayerUpdates : public Players, public testing::WithParamInterface<UpdateCase> {};

TEST_P(PlayerUpdates, ApplyOnlySoundUpdates) {
  const UpdateCase& c = GetParam();
  ecs::Entity e = join();
  if (c.stale) side.flush(PlayerLeft{e});
  if (c.drop_velocity) (void)side.get_mut<EntityWorld>()->world_mut().remove<Velocity>(e);
  // In the stale case this player joins after the first has left, so an update that landed on a
  // newcomer instead of being dropped would show in its transform.
  const ecs::Entity other = join();  // a second player, never touched
  side.get_mut<player::PlayerManager>()->set_max_step_voxels(c.max_step_voxels);
  side.flush(ApplyPlayerUpdate{c.reported, c.velocity, e});
  const auto world = side.get<EntityWorld>();
  EXPECT_EQ(*world->world().get<Transform>(other), kStart);
  if (c.stale) {
    EXPECT_FALSE(world->world().contains(e));
    // The entity is gone, so there are no components to compare; the expected values in a stale
    // row are never looked at.
    return;
  }
  EXPECT_EQ(*world->world().get<Transform>(e), c.expected);
  // With the component removed, get would have no Velocity to point to, so dereferencing it is
  // avoided.
  if (!c.drop_velocity) {
    EXPECT_EQ(*world->world().get<Velocity>(e), c.expected_velocity);
  }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The rows that must be refused report position (0, 0, 0), about 61444 units from the spawn point
// and so within the 65536 allowed. Had such an update been accepted, the player would land exactly
// there, so finding it at kStart shows that the bad rotation, bad velocity or missing component
// stopped the update and not the distance. The refused rows also expect a zero velocity, which
// catches an update applied in part.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerUpdates,
    testing::Values(
        UpdateCase{"Applied", false, false, {kStart.position + glm::ivec3(300, -5, 7), kTurned}, kMoving,
                   {kStart.position + glm::ivec3(300, -5, 7), kTurned}, kMoving},
        UpdateCase{"RotationIsNormalised", false, false, {kStart.position, glm::quat(0.0f, 0.0f, 2.0f, 0.0f)}, kMoving,
                   {kStart.position, kTurned}, kMoving},
        // Squaring these overflows a float; the rotation is still a finite direction.
        UpdateCase{"HugeRotationIsNormalised", false, false, {kStart.position, glm::quat(0.0f, 0.0f, 3e38f, 0.0f)},
                   kMoving, {kStart.position, kTurned}, kMoving},
        UpdateCase{"StaleEntity", true, false, {{0, 0, 0}, kTurned}, kMoving, {}, {}},
        UpdateCase{"NoVelocity", false, true, {{0, 0, 0}, kTurned}, kMoving, kStart, {}},
        UpdateCase{"NotANumberInTheRotation", false, false, {{0, 0, 0}, glm::quat(kNan, 0.0f, 0.0f, 0.0f)}, kMoving,
                   kStart, {}},
        UpdateCase{"InfiniteVelocity", false, false, {{0, 0, 0}, kTurned},
                   {{std::numeric_limits<float>::infinity(), 0.0f, 0.0f}, {}}, kStart, {}},
        UpdateCase{"ZeroRotation", false, false, {{0, 0, 0}, glm::quat(0.0f, 0.0f, 0.0f, 0.0f)}, kMoving, kStart, {}},
        UpdateCase{"FarJumpMovesByTheBound", false, false,
                   {{2147483647, kStart.position.y, kStart.position.z}, kTurned}, kMoving,
                   {kStart.position + glm::ivec3(256 * 256, 0, 0), kTurned}, kMoving},
        // 300 voxels on two axes are 424 along the line: both axes move 256 / 424 of the way (toward zero).
        UpdateCase{"DiagonalJumpMovesByTheBoundAlongTheLine", false, false,
                   {kStart.position + glm::ivec3(-300 * 256, 300 * 256, 0), kTurned}, kMoving,
                   {kStart.position + glm::ivec3(-46340, 46340, 0), kTurned}, kMoving},
        // A bound wider than the coordinate range: any jump lands exactly, a difference beyond 32 bits included.
        UpdateCase{"UnboundedJumpAcrossTheWholeRange", false, false,
                   {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), -5}, kTurned},
                   kMoving,
                   {{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), -5}, kTurned},
                   kMoving, std::numeric_limits<std::uint32_t>::max()}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

// The allowance sums movement over a second: bunched updates pass, but no more than a second's worth, and it
// fills again with time, never beyond one second's worth.
TEST_F(Players, MovementIsBoundedOverASecond) {
  const ecs::Entity e = join();
  constexpr int kVoxel = 256;
  // Kept as the base for each step's time, because the loop overwrites the instant that FrameTime
  // holds.
  const timing::Instant start = side.get<timing::FrameTime>()->instant;
  struct Step {
    // Counted from the start, not from the step before; two steps with the same time model updates
    // that arrive bunched.
    double at_seconds;
    int reported_x;  // voxels past the spawn point
    int expected_x;
  };
  // The allowance starts at 256 voxels. The first step spends 200, the second gets the remaining
  // 56 of its 200 and stops at 256, and the third gets none. Half a second refills 128, giving
  // 384, and a report back towards 100 then finds nothing left, so moving backwards costs
  // allowance too. The last 19.5 seconds would refill 4992 voxels, but the cap of 256 ends the run
  // at 640.
  for (const Step& step : {Step{0.0, 200, 200}, Step{0.0, 400, 256}, Step{0.0, 600, 256}, Step{0.5, 600, 384},
                           Step{0.5, 100, 384}, Step{20.0, 2000, 640}}) {
    SCOPED_TRACE(step.reported_x);
    // Setting the instant directly makes the refill depend on the table alone and not on how long
    // the test takes to run.
    side.get_mut<timing::FrameTime>()->instant =
        start + timing::Duration::from_nanos(static_cast<std::uint64_t>(step.at_seconds * 1e9));
    side.flush(ApplyPlayerUpdate{{kStart.position + glm::ivec3(step.reported_x * kVoxel, 0, 0), kTurned}, kMoving, e});
    EXPECT_EQ(side.get<EntityWorld>()->world().get<Transform>(e)->position,
              kStart.position + glm::ivec3(step.expected_x * kVoxel, 0, 0));
  }
}

TEST(InanimateObjects, TickChangesNothingButUsesTheWorld) {
  framework::Context side;
  side.flush(InstallSystem::of<Journal>(), InstallSystem::of<Joiner>(), Joiner::Join{});
  const Transform before = *side.get<EntityWorld>()->world().get<Transform>(side.get<Joiner>()->joined[0]);
  // The join has already written to the journal; without this the comparison below would see its
  // lines as well.
  side.get_mut<Journal>()->lines.clear();
  side.flush(timing::Tick{});
  // The change notice appears although the player's transform stays equal, so it follows from a
  // system using the world mutably and is no proof that a value differs.
  EXPECT_THAT(side.get<Journal>()->lines, testing::ElementsAre("world changed"));
  EXPECT_EQ(*side.get<EntityWorld>()->world().get<Transform>(side.get<Joiner>()->joined[0]), before);
  EXPECT_FALSE(side.get<inanimate::InanimateObjects>()->cancel_flag()->load());
}

}  // namespace
}  // namespace entity
