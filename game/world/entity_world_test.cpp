/*
 * Covers three parts of the world code: the change event of the entity world, interpolation
 * between transforms, and the entity collection. The event test installs a small system that uses
 * the world and counts events across several flushes. The interpolation tests compare positions
 * exactly and most rotations within a tolerance. The collection tests follow values through a
 * shared log of dropped ids, which has to be emptied before the part being measured.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "game/world/entity_collection.h"
#include "game/world/entity_world.h"
#include "game/world/transform.h"

namespace game::world {
namespace {

using framework::InstallSystem;

// ThreeUses and OneUse ask for exclusive access, while Read only looks. Separate events let a test
// choose which kinds of access happen within one flush.
struct ThreeUses {};
struct OneUse {};
struct Read {};

// Uses the world in its handlers and counts the WorldChanged events (installed after EntityWorld).
struct WorldUser {
  using Dependencies = framework::Dependencies<framework::Mutable<EntityWorld>>;
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<ThreeUses>([](WorldUser& self, const ThreeUses&) {
          auto world = self.deps.get_mut<EntityWorld>();
          // Calls world_mut anew in each round, so that repeated exclusive uses within one handler
          // are exercised, not one reference used three times.
          for (int i = 0; i < 3; ++i) world->world_mut().spawn(Player{});
        }),
        framework::on<OneUse>([](WorldUser& self, const OneUse&) { (void)self.deps.get_mut<EntityWorld>()->world_mut(); }),
        framework::on<Read>([](WorldUser& self, const Read&) { self.seen = self.deps.get<EntityWorld>()->world().size(); }),
        framework::on<WorldChanged>([](WorldUser& self, const WorldChanged&) { ++self.changes; }));
  }
  explicit WorldUser(Dependencies deps) : deps(deps) {}
  Dependencies deps;
  int changes = 0;
  std::size_t seen = 0;
};

TEST(EntityWorld, OneWorldChangedPerCycle) {
  framework::Context side;
  side.flush(InstallSystem::of<WorldUser>());
  const auto changes = [&] { return side.get<WorldUser>()->changes; };
  // Three uses in one handler and one more in a later handler before the event is delivered: one event.
  side.flush(ThreeUses{}, OneUse{});
  EXPECT_EQ(changes(), 1);
  // A shared read leaves the count at 1 and picks up the three spawned entities.
  side.flush(Read{});
  EXPECT_EQ(changes(), 1);
  EXPECT_EQ(side.get<WorldUser>()->seen, 3u);
  // The earlier event has been handled by now, so the next exclusive use raises a new one. OneUse
  // changes nothing in the world: the access alone counts.
  side.flush(OneUse{});
  EXPECT_EQ(changes(), 2);
}

// ---- interpolation ----

Transform at(glm::ivec3 position, glm::quat rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
  return Transform{position, rotation};
}

struct PositionCase {
  const char* name;
  glm::ivec3 a, b;
  float t;
  glm::ivec3 expected;
};

TEST(InterpolateTransform, PositionsMoveAlongTheWrappedFixedPointDifference) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // In the far jump the end minus the start is 512 modulo 2^32, so the short way leads across the
  // top of the range. Half of it, 256, added to kMax - 255 lands one past kMax, which is kMin.
  // Halfway from -1 to 0 is half a unit, too little to move.
  const PositionCase cases[] = {
      {"start", {5, -7, 300}, {1000, 2000, -3000}, 0.0f, {5, -7, 300}},
      {"end", {0, 0, 0}, {256, -256, 1}, 1.0f, {256, -256, 1}},
      {"halfway from -1 to 0 stays", {-1, 0, 0}, {0, 0, 0}, 0.5f, {-1, 0, 0}},
      {"halfway", {0, 512, -512}, {512, 0, 512}, 0.5f, {256, 256, 0}},
      {"far jump wraps", {kMax - 255, 0, 0}, {kMin + 256, 0, 0}, 0.5f, {kMin, 0, 0}},
      // 2^31 - 1 units are 8388607.996 voxels, which rounds to 2^23 in float: the whole voxels saturate to 2^23,
      // whose 256-fold wraps to the lowest coordinate.
      {"whole voxels scaled after saturating", {0, 0, 0}, {kMax, 0, 0}, 1.0f, {kMin, 0, 0}},
      {"not a number stays", {7, 8, 9}, {700, 800, 900}, std::nanf(""), {7, 8, 9}},
  };
  for (const PositionCase& c : cases) {
    EXPECT_EQ(interpolate_transform(at(c.a), at(c.b), c.t).position, c.expected) << c.name;
  }
}

TEST(InterpolateTransform, FloatToIntegerConversionsSaturate) {
  // Not a number becomes 0, values beyond the range stick to its nearest end, and fractions are
  // cut towards zero: -1.75 gives -1, not -2.
  const struct {
    float value;
    std::int32_t expected;
  } cases[] = {{std::nanf(""), 0},  {3e9f, std::numeric_limits<std::int32_t>::max()},
               {-3e9f, std::numeric_limits<std::int32_t>::min()}, {-1.75f, -1}, {255.9f, 255}};
  for (const auto& c : cases) EXPECT_EQ(saturating_to_i32(c.value), c.expected) << c.value;
}

TEST(InterpolateTransform, RotationsTakeTheShortArcAndStayUnit) {
  const glm::quat q = glm::normalize(glm::quat(0.5f, 0.5f, -0.5f, 0.5f));
  // q and -q are one rotation: no detour through another.
  const glm::quat same = interpolate_transform(at({}, q), at({}, -q), 0.5f).rotation;
  // The absolute value accepts either sign, as q and -q stand for the same rotation.
  EXPECT_NEAR(std::abs(glm::dot(same, q)), 1.0f, 1e-6f);

  // Nearly equal rotations take the normalised straight path.
  const glm::quat near = glm::normalize(glm::quat(1.0f, 0.01f, 0.0f, 0.0f));
  const glm::quat straight = interpolate_transform(at({}), at({}, near), 0.5f).rotation;
  // A plain blend of two different unit quaternions is shorter than one, so this fails if the
  // normalisation is left out.
  EXPECT_NEAR(glm::length(straight), 1.0f, 1e-6f);

  // A quarter turn about y, halfway: an eighth turn.
  const glm::quat quarter = glm::angleAxis(1.5707964f, glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::quat eighth = interpolate_transform(at({}), at({}, quarter), 0.5f).rotation;
  const glm::quat expected = glm::angleAxis(0.7853982f, glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_NEAR(glm::dot(eighth, expected), 1.0f, 1e-6f);
  // Exact equality: at t = 1 the end rotation must come back without rounding error.
  EXPECT_EQ(interpolate_transform(at({}), at({}, quarter), 1.0f).rotation, quarter);
}

// ---- entity collections ----

std::vector<int> dropped;

// Not default-constructible; notes its id when a live value is dropped.
struct Tracked {
  explicit Tracked(int id) : id(id) {}
  // The source is left with -1, which its destructor ignores. An id is therefore logged once, by
  // its last holder, however often the slots are moved while the collection grows.
  Tracked(Tracked&& other) noexcept : id(std::exchange(other.id, -1)) {}
  Tracked& operator=(Tracked&& other) noexcept {
    id = std::exchange(other.id, -1);
    return *this;
  }
  ~Tracked() {
    if (id >= 0) dropped.push_back(id);
  }
  int id;
};

TEST(EntityCollection, InsertIndexAndDropInAscendingOrder) {
  dropped.clear();
  {
    EntityCollection<Tracked> collection;
    // Index 200 is bit 8 of word 3, so this first insert already makes four words and 256 slots.
    // Inserting 200 before 3 and 64 keeps insertion order apart from index order.
    EXPECT_FALSE(collection.insert(200, Tracked(2)).has_value());
    EXPECT_FALSE(collection.insert(ecs::Entity{3, 1}, Tracked(0)).has_value());
    EXPECT_FALSE(collection.insert(64, Tracked(1)).has_value());
    std::optional<Tracked> previous = collection.insert(64, Tracked(10));
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->id, 1);
    // Drops the replaced value here, outside the collection; its id 1 is wiped from the log below.
    previous.reset();
    EXPECT_EQ(collection[64].id, 10);
    EXPECT_EQ((collection[ecs::Entity{3, 7}].id), 0);  // keyed by index only
    EXPECT_TRUE(collection.contains(200));
    EXPECT_FALSE(collection.contains(201));
    // Word 1562 lies far past the four words held, so the answer must come from the size check
    // without touching storage.
    EXPECT_FALSE(collection.contains(100'000));
    EXPECT_EQ(collection.size(), 3u);
    // From here on the log receives only what the collection's destructor drops at the end of the
    // block.
    dropped.clear();
  }
  // Ids 0, 10 and 2 sat at indices 3, 64 and 200, so the order follows the index, not the id or
  // the time of insertion.
  EXPECT_THAT(dropped, testing::ElementsAre(0, 10, 2));
}

TEST(EntityCollectionDeathTest, AbsentEntitiesAndHugeIndicesStop) {
  EntityCollection<int> collection;
  collection.insert(5, 1);
  // Index 6 shares a word with the occupied 5 and finds its bit clear; 1'000'000 lies past the
  // stored words. Both must end in the same message.
  EXPECT_DEATH((void)collection[6], "Map did not contain entity\\.");
  EXPECT_DEATH((void)collection[1'000'000], "Map did not contain entity\\.");
  // The limit itself is the first index refused, and the check comes before any storage grows.
  EXPECT_DEATH(collection.insert(EntityCollection<int>::kIndexLimit, 1), "beyond the range");
}

}  // namespace
}  // namespace game::world
