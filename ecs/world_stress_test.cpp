// Concurrent readers of one entity store, as worker threads sharing a borrowed world; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ecs/world.h"

namespace {

struct Position {
  long x = 0;
};
struct Velocity {
  int dx = 0;
};

TEST(WorldStress, ConstQueriesFromManyThreads) {
  constexpr int kEntities = 1000;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  ecs::World world;
  for (int i = 0; i < kEntities; ++i) {
    if (i % 2 == 0)
      world.spawn(Position{i}, Velocity{1});
    else
      world.spawn(Position{i});
  }
  const ecs::World& shared = world;
  std::atomic<long> total{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        long sum = 0;
        shared.for_each<const Position&, const Velocity*>([&](const Position& p, const Velocity*) { sum += p.x; });
        total.fetch_add(sum, std::memory_order_relaxed);
      }
    });
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(total.load(), long{kThreads} * kRounds * (kEntities * (kEntities - 1) / 2));
  // Once the readers are done the store takes changes again.
  world.spawn(Position{0});
  EXPECT_EQ(world.size(), kEntities + 1u);
}

}  // namespace
