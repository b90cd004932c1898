/*
 * Races threads into the version cell and checks that they all get the same address. A barrier
 * holds the threads until all have started, which makes overlapping first calls likely.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "game/world/release_version.h"

namespace game {
namespace {

constexpr int kThreads = 8;

// Racing first callers each parse; all must get the one stored object.
TEST(VersionCellStress, RacingFirstCallsShareOneObject) {
  // A filled cell cannot race again, so each round makes a new one.
  for (int round = 0; round < 200; ++round) {
    VersionCell cell;
    std::barrier start(kThreads);
    std::vector<const SemanticVersion*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it. Each thread writes only its
      // own slot, so no lock is needed.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = &cell.get_or_parse("1.2.3-rc.1");
      });
    }
    // Joining makes the slots readable here and ends all use of the cell before it is destroyed.
    for (std::thread& thread : threads) thread.join();
    for (const SemanticVersion* version : seen) {
      ASSERT_EQ(version, seen[0]);
      EXPECT_EQ(version->patch, 3u);
    }
  }
}

// The cell behind this function lasts for the whole process and fills once, so repeated rounds
// would add nothing.
TEST(ReleaseVersionStress, EightThreadsGetOneAddress) {
  std::barrier start(kThreads);
  std::vector<const SemanticVersion*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &release_version();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const SemanticVersion* version : seen) EXPECT_EQ(version, seen[0]);
  EXPECT_EQ(to_string(*seen[0]), "0.7.0");
}

}  // namespace
}  // namespace game
