// A query over 100k entities, as a per-tick pass over transforms and velocities.
#include <benchmark/benchmark.h>

#include "ecs/world.h"

namespace {

struct Transform {
  int position[3];
  float rotation[4];
};
struct Velocity {
  float linear[3];
  float angular[3];
};
struct Player {};
struct Name {
  std::string text;
};

// By i % 4 an entity ends with Transform and Velocity, the same plus Player, the same plus Name,
// or Transform alone: 25,000 of each for a count of 100,000.
ecs::World make_world(int count) {
  ecs::World world;
  for (int i = 0; i < count; ++i) {
    // Four archetypes, as players, objects and named entities mix in a game world.
    ecs::Entity e = world.spawn(Transform{{i, i, i}, {0, 0, 0, 1}}, Velocity{{1, 2, 3}, {0, 0, 0}});
    if (i % 4 == 1) world.insert(e, Player{});
    if (i % 4 == 2) world.insert(e, Name{"object"});
    if (i % 4 == 3) world.remove<Velocity>(e);
  }
  return world;
}

void BM_QueryTransformVelocity(benchmark::State& state) {
  ecs::World world = make_world(100'000);
  for (auto _ : state) {
    // Three of the four kinds have a Velocity, so a pass visits 75,000 rows of 100,000.
    world.for_each<Transform&, const Velocity&>([](Transform& t, const Velocity& v) {
      t.position[0] += static_cast<int>(v.linear[0]);
      t.position[1] += static_cast<int>(v.linear[1]);
      t.position[2] += static_cast<int>(v.linear[2]);
    });
    // Makes the compiler treat the written positions as observed, so the stores cannot be
    // optimized away.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * world.count<Transform&, Velocity&>());
}
BENCHMARK(BM_QueryTransformVelocity);

void BM_QueryWithOptional(benchmark::State& state) {
  ecs::World world = make_world(100'000);
  for (auto _ : state) {
    long players = 0;
    // The pointer makes Player optional: entities without it are visited too, with null.
    world.for_each<const Transform&, const Player*>([&](ecs::Entity, const Transform& t, const Player* p) {
      // Reading position[0] keeps the Transform in use; as it equals i, a pass adds 25,000 players
      // and 50,000 odd positions.
      players += (p != nullptr) + (t.position[0] & 1);
    });
    benchmark::DoNotOptimize(players);
  }
  state.SetItemsProcessed(state.iterations() * world.size());
}
BENCHMARK(BM_QueryWithOptional);

void BM_LookupByEntity(benchmark::State& state) {
  ecs::World world = make_world(100'000);
  std::vector<ecs::Entity> entities;
  // Handles are collected ahead of the timed loop, which then measures the lookups alone.
  world.for_each_entity([&](ecs::Entity e) { entities.push_back(e); });
  for (auto _ : state) {
    long sum = 0;
    for (ecs::Entity e : entities)
      if (const Transform* t = world.get<Transform>(e)) sum += t->position[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * entities.size());
}
BENCHMARK(BM_LookupByEntity);

}  // namespace
