/*
 * Exercises the entity store through its public interface: small hand-built worlds with exact
 * expected handles, values and counts, then a long random run compared with a std::map. Several
 * tests keep handles past their entity's life, so that index and generation together decide what a
 * lookup finds. Literal handles in the expectations rely on a fresh world numbering its entities
 * from index 0 at generation 1.
 */
#include "ecs/world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using ecs::Entity;
using ecs::World;

struct Position {
  int x = 0;
};
struct Velocity {
  int dx = 0;
};
struct Name {
  std::string text;
};
struct Marker {};

TEST(EntityHandles, PrintAndPack) {
  const Entity e{3, 1};
  EXPECT_EQ(ecs::to_string(e), "3v1");
  EXPECT_EQ(fmt::format("{}", e), "3v1");
  // The generation fills the upper 32 bits and the index the lower 32, so 0x0000000700000002
  // unpacks to index 2, generation 7.
  EXPECT_EQ(e.to_bits(), (std::uint64_t{1} << 32) | 3);
  EXPECT_EQ(Entity::from_bits(0x0000000700000002ull), (Entity{2, 7}));
}

TEST(World, SpawnDespawnAndGenerationReuse) {
  World world;
  const Entity first = world.spawn(Position{1});
  const Entity second = world.spawn(Position{2}, Velocity{3});
  EXPECT_EQ(first, (Entity{0, 1}));
  EXPECT_EQ(second, (Entity{1, 1}));
  EXPECT_EQ(world.size(), 2u);

  EXPECT_TRUE(world.despawn(first));
  EXPECT_FALSE(world.despawn(first));
  EXPECT_FALSE(world.contains(first));
  EXPECT_EQ(world.get<Position>(first), nullptr);

  const Entity reused = world.spawn(Position{4});
  EXPECT_EQ(reused, (Entity{0, 2}));
  EXPECT_EQ(world.get<Position>(first), nullptr);  // the stale handle finds nothing
  EXPECT_EQ(world.get<Position>(reused)->x, 4);
  EXPECT_EQ(world.get<Position>(second)->x, 2);  // untouched by the swap-removal of its archetype neighbour
  EXPECT_EQ(world.size(), 2u);

  // Untrusted handles are bounds-checked.
  EXPECT_EQ(world.get<Position>(Entity{4'000'000'000u, 1}), nullptr);
  EXPECT_FALSE(world.despawn(Entity{4'000'000'000u, 1}));
}

TEST(World, SpawnAtReplacesTheOccupantAndReservesTheIndex) {
  World world;
  const Entity occupant = world.spawn(Name{"old"});
  // Index 0 is occupied at generation 1; placing generation 9 there evicts that entity although
  // the two handles differ.
  const Entity placed = world.spawn_at(Entity{0, 9}, Position{1});
  EXPECT_FALSE(world.contains(occupant));
  EXPECT_EQ(world.get<Name>(placed), nullptr);
  EXPECT_EQ(world.get<Position>(placed)->x, 1);

  // An empty bundle is allowed: the entity is alive without components. Index 5 lies beyond those
  // used so far, which leaves 1 to 4 open for the spawns below.
  const Entity far = world.spawn_at(Entity{5, 3});
  EXPECT_TRUE(world.contains(far));
  EXPECT_EQ(world.size(), 2u);
  // Ordinary spawns take the skipped indices and never the placed ones.
  std::set<std::uint32_t> indices;
  for (int i = 0; i < 6; ++i) indices.insert(world.spawn().index);
  EXPECT_THAT(indices, testing::ElementsAre(1, 2, 3, 4, 6, 7));
  EXPECT_EQ(world.size(), 8u);
}

TEST(World, InsertReplaceRemove) {
  World world;
  const Entity e = world.spawn(Position{1});
  EXPECT_TRUE(world.insert(e, Velocity{2}));
  EXPECT_TRUE(world.insert(e, Position{5}));  // replaces in place
  EXPECT_EQ(world.get<Position>(e)->x, 5);
  EXPECT_EQ(world.get<Velocity>(e)->dx, 2);

  EXPECT_EQ(world.remove<Position>(e)->x, 5);
  EXPECT_EQ(world.remove<Position>(e), std::nullopt);
  EXPECT_FALSE(world.has<Position>(e));
  EXPECT_EQ(world.get<Velocity>(e)->dx, 2);

  world.despawn(e);
  EXPECT_FALSE(world.insert(e, Velocity{1}));
  EXPECT_EQ(world.remove<Velocity>(e), std::nullopt);
}

TEST(World, QueriesWithOptionalComponents) {
  World world;
  const Entity a = world.spawn(Position{1}, Velocity{10});
  const Entity b = world.spawn(Position{2});
  const Entity c = world.spawn(Position{3}, Velocity{30}, Marker{});
  world.spawn(Velocity{40});

  std::map<Entity, std::optional<int>> seen;
  world.for_each<const Position&, const Velocity*>([&](Entity e, const Position& p, const Velocity* v) {
    // Lookups are allowed during a query; only structural changes trip the iteration check.
    EXPECT_EQ(p.x, world.get<Position>(e)->x);
    seen[e] = v != nullptr ? std::optional<int>(v->dx) : std::nullopt;
  });
  EXPECT_THAT(seen, testing::UnorderedElementsAre(testing::Pair(a, 10), testing::Pair(b, std::nullopt),
                                                  testing::Pair(c, 30)));
  EXPECT_EQ((world.count<Position&, Velocity&>()), 2u);
  EXPECT_EQ((world.count<Marker&>()), 1u);
  // An optional parameter excludes nothing, so this counts all four entities, even the one without
  // a Position.
  EXPECT_EQ((world.count<Position*>()), 4u);

  // Matched components change in place while iterating.
  world.for_each<Position&, const Velocity&>([](Position& p, const Velocity& v) { p.x += v.dx; });
  EXPECT_EQ(world.get<Position>(a)->x, 11);
  EXPECT_EQ(world.get<Position>(b)->x, 2);
  EXPECT_EQ(world.get<Position>(c)->x, 33);
}

TEST(World, HoldsNonTrivialComponentsAndClearKeepsStorage) {
  // The shared_ptr is itself a component here, and its use count tells how many copies the world
  // holds: a value leaked or destroyed twice would shift it.
  auto shared = std::make_shared<int>(1);
  {
    World world;
    std::vector<Entity> entities;
    for (int i = 0; i < 100; ++i) entities.push_back(world.spawn(Name{std::string(40, 'a' + i % 26)}, shared));
    for (int i = 0; i < 100; i += 2) world.insert(entities[i], Position{i});  // moves rows between archetypes
    for (int i = 0; i < 100; i += 3) world.remove<Name>(entities[i]);
    for (int i = 0; i < 100; i += 5) world.despawn(entities[i]);
    // Adding or removing other components only relocates the shared_ptr, so the count depends on
    // the despawns alone: 100 minus the 20 multiples of 5 leaves 80, plus the local one.
    EXPECT_EQ(shared.use_count(), 1 + 80);
    EXPECT_EQ(*world.get<Name>(entities[1]), (Name{std::string(40, 'b')}));

    const std::size_t archetypes = world.archetype_count();
    world.clear();
    EXPECT_EQ(world.size(), 0u);
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_FALSE(world.contains(entities[1]));
    EXPECT_EQ(world.archetype_count(), archetypes);
    const Entity again = world.spawn(Name{"x"}, shared);
    // Entity i got index i in the fresh world, so this compares the old and new handles of one
    // index, which must differ in generation.
    EXPECT_NE(again, entities[again.index]);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

// A component copied from another entity of the same world, while making room for it moves that entity's values.
TEST(World, CopiesFromTheSameWorldSurviveTheMovesTheyCause) {
  const auto text = [](int i) { return std::string(40, static_cast<char>('a' + i)); };
  const auto fill = [&](World& world) {
    std::vector<Entity> named;
    // The two growth scenarios below depend on eight rows filling the storage exactly. If the
    // growth steps change, this count must follow, or they pass without moving anything.
    for (int i = 0; i < 8; ++i) named.push_back(world.spawn(Name{text(i)}));  // the archetype's storage is full
    return named;
  };
  {
    World world;
    const std::vector<Entity> named = fill(world);
    // `bare` starts in the archetype without components, so the insert has to move it into the one
    // that holds the source value.
    const Entity bare = world.spawn();
    ASSERT_TRUE(world.insert(bare, *world.get<Name>(named[0])));  // moving `bare` in grows the storage
    EXPECT_EQ(world.get<Name>(bare)->text, text(0));
  }
  {
    World world;
    const std::vector<Entity> named = fill(world);
    const Entity copy = world.spawn(*world.get<Name>(named[0]));  // the new row grows the storage
    EXPECT_EQ(world.get<Name>(copy)->text, text(0));
  }
  {
    World world;
    const std::vector<Entity> named = fill(world);
    // The occupant goes first, and the archetype's last row fills its place.
    const Entity placed = world.spawn_at(Entity{named[1].index, 7}, *world.get<Name>(named[1]));
    EXPECT_EQ(world.get<Name>(placed)->text, text(1));
    // named[7] held the last row, so it is the one relocated into the gap at row 1, and it must
    // keep its own text.
    EXPECT_EQ(world.get<Name>(named[7])->text, text(7));
  }
}

TEST(World, MovedFromWorldIsEmptyAndUsable) {
  World world;
  const Entity e = world.spawn(Position{1});
  World moved = std::move(world);
  EXPECT_EQ(moved.get<Position>(e)->x, 1);
  EXPECT_EQ(world.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(world.spawn(Position{2}), (Entity{0, 1}));
}

TEST(WorldDeathTest, StructuralChangeWhileIteratingStops) {
  World world;
  const Entity e = world.spawn(Position{1});
  // The statement runs in a child process, so the parent's world still has its entity and no
  // iteration in progress when the second check starts.
  EXPECT_DEATH(world.for_each<Position&>([&](Position&) { world.despawn(e); }),
               "Entity world was changed while it was being iterated\\.");
  EXPECT_DEATH(world.for_each<Position&>([&](Position&) { world.spawn(Position{2}); }),
               "Entity world was changed while it was being iterated\\.");
}

// EXPECT_EQ finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Name.
bool operator==(const Name& a, const Name& b) { return a.text == b.text; }

// Random operations against a plain model of the store.
TEST(World, AgreesWithAModelUnderRandomOperations) {
  struct Model {
    std::optional<int> position;
    std::optional<std::string> name;
  };
  World world;
  std::map<Entity, Model> model;
  std::vector<Entity> handles;  // includes stale ones
  // The fixed seed and plain `%` repeat the same operations on every run; the standard fixes the
  // output of mt19937, but not that of its distributions.
  std::mt19937 random(1234);
  auto pick = [&]() -> Entity {
    // Once handles exist, about one pick in eight is still made up: index 0 to 63 at generation 1,
    // which may name a live entity, a stale one or none.
    if (handles.empty() || random() % 8 == 0) return Entity{static_cast<std::uint32_t>(random() % 64), 1};
    return handles[random() % handles.size()];
  };
  for (int step = 0; step < 20000; ++step) {
    const int value = static_cast<int>(random() % 1000);
    switch (random() % 7) {
      case 0: {
        Entity e = world.spawn(Position{value});
        model[e] = Model{value, std::nullopt};
        handles.push_back(e);
        break;
      }
      case 1: {
        Entity e = pick();
        // A generation of 1 to 4 can be below, equal to or above the occupant's, so spawn_at meets
        // all three relations.
        e.generation = 1 + random() % 4;
        // Eviction goes by index alone, so the model entry for that index has to go whatever its
        // generation.
        for (auto it = model.begin(); it != model.end();)
          it = it->first.index == e.index ? model.erase(it) : std::next(it);
        world.spawn_at(e, Name{std::to_string(value)});
        model[e] = Model{std::nullopt, std::to_string(value)};
        handles.push_back(e);
        break;
      }
      case 2: {
        Entity e = pick();
        EXPECT_EQ(world.despawn(e), model.erase(e) == 1);
        break;
      }
      case 3: {
        Entity e = pick();
        const bool alive = model.contains(e);
        EXPECT_EQ(world.insert(e, Position{value}), alive);
        if (alive) model[e].position = value;
        break;
      }
      case 4: {
        Entity e = pick();
        const bool alive = model.contains(e);
        EXPECT_EQ(world.insert(e, Name{std::to_string(value)}), alive);
        if (alive) model[e].name = std::to_string(value);
        break;
      }
      case 5: {
        Entity e = pick();
        auto removed = world.remove<Position>(e);
        auto it = model.find(e);
        EXPECT_EQ(removed.has_value(), it != model.end() && it->second.position.has_value());
        if (removed) {
          EXPECT_EQ(removed->x, *it->second.position);
        }
        if (it != model.end()) it->second.position.reset();
        break;
      }
      case 6:
        // Roughly one step in 7 * 200 = 1400 clears, about 14 over the run. `handles` is kept, so
        // later picks can draw handles that the clear made stale.
        if (random() % 200 == 0) {
          world.clear();
          model.clear();
        }
        break;
    }
  }
  // Equal sizes, together with every modelled handle being alive below, mean the world holds no
  // extra entity.
  ASSERT_EQ(world.size(), model.size());
  for (const auto& [e, expected] : model) {
    ASSERT_TRUE(world.contains(e)) << ecs::to_string(e);
    const Position* position = world.get<Position>(e);
    ASSERT_EQ(position != nullptr, expected.position.has_value());
    if (position) {
      EXPECT_EQ(position->x, *expected.position);
    }
    const Name* name = world.get<Name>(e);
    ASSERT_EQ(name != nullptr, expected.name.has_value());
    if (name) {
      EXPECT_EQ(name->text, *expected.name);
    }
  }
  std::size_t visited = 0;
  // With both parameters optional the query matches every archetype, so entities stripped of all
  // components are counted too.
  world.for_each<const Position*, const Name*>([&](Entity e, const Position*, const Name*) {
    EXPECT_TRUE(model.contains(e));
    ++visited;
  });
  EXPECT_EQ(visited, model.size());
}

}  // namespace
