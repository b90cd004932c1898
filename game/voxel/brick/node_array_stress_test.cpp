// Large node arrays are kept warm for the next tree on any thread, and the process may give them back from any
// thread at any time (after a drop): arrays made, grown and freed meanwhile keep every node they were given.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "game/voxel/brick/brick_tree.h"

namespace voxel::brick {
namespace {

BrickNode numbered(std::size_t i, std::size_t seed) {
  BrickNode node;
  node.mask = i ^ seed;
  node.entries[63] = static_cast<std::uint32_t>(i * 7 + seed);
  return node;
}

TEST(NodeArrayStress, KeptArraysServeEveryThreadWhileTheProcessGivesThemBack) {
  // Past the heap part, so every array ends in a reservation that is kept or given back when freed.
  const std::size_t count = NodeArray::kMappedBytes / sizeof(BrickNode) * 2;
  constexpr int kThreads = 3;
  constexpr int kRounds = 12;
  std::atomic<int> makers{kThreads};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t seed = static_cast<std::size_t>(t * kRounds + round);
        NodeArray nodes;
        if (round % 2 == 0) {
          for (std::size_t i = 0; i < count; ++i) nodes.push_back(numbered(i, seed));
        } else {
          nodes.resize(count);
          for (std::size_t i = 0; i < count; ++i) nodes[i] = numbered(i, seed);
        }
        for (std::size_t i = 0; i < count; ++i) {
          if (nodes[i] != numbered(i, seed)) {
            wrong.fetch_add(1);
            break;
          }
        }
      }
      makers.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (makers.load() > 0) base::give_back_free_memory();
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace voxel::brick
