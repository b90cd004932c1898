// Threads record buffers of every size into the blocks of released ones while a pool's workers, another thread and
// the recorders themselves release them; recorders end with their buffers still in flight and later ones take their
// homes over, and the process asks for its free memory back meanwhile. Every command must run once and every capture
// be released once; no home may keep more than its limits, nor one whose thread ended keep anything.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "kestrine/internal/command_arena.h"
#include "kestrine/internal/test_access.h"
#include "kestrine/kestrine.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

using internal::TestAccess;
using testing::Grid;

// Drops the buffers handed to it on a thread of its own.
class Dropper {
 public:
  Dropper() : thread_([this] { run(); }) {}
  Dropper(const Dropper&) = delete;
  Dropper& operator=(const Dropper&) = delete;
  ~Dropper() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void hand(CommandBuffer buffer) {
    {
      std::lock_guard lock(mutex_);
      buffers_.push_back(std::move(buffer));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return done_ || !buffers_.empty(); });
      if (buffers_.empty()) return;
      std::vector<CommandBuffer> taken = std::exchange(buffers_, {});
      lock.unlock();
      taken.clear();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<CommandBuffer> buffers_;
  bool done_ = false;
  std::thread thread_;  // last: started once the fields it uses exist
};

TEST(SpareBlocksStress, RecordersAndReleasersOnManyThreads) {
  // Restarted for each generation of recorders and before the last waits: the whole run takes as long as the machine
  // is busy.
  testing::Watchdog watchdog("A step of RecordersAndReleasersOnManyThreads", std::chrono::seconds(120));
  Context context = Context::create();
  std::vector<View<Grid>> views;
  for (int i = 0; i < 8; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
  auto pool = std::make_unique<WorkerPool>();
  pool->add_context(context);
  pool->start(3);

  std::atomic<long> submitted{0};
  std::atomic<long> ran{0};
  const auto capture = std::make_shared<int>(0);  // every closure holds a copy
  std::atomic<bool> stop{false};
  std::thread giver([&] {
    while (!stop.load()) {
      base::give_back_free_memory();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    Dropper dropper;
    auto record = [&](unsigned seed) {
      std::mt19937 rng(seed);
      for (int round = 0; round < 60; ++round) {
        // Mostly short buffers, some long enough to grow into the largest blocks.
        const int commands = rng() % 4 == 0 ? 500 + static_cast<int>(rng() % 4000) : 1 + static_cast<int>(rng() % 60);
        CommandBuffer buffer("Stress buffer");
        for (int c = 0; c < commands; ++c) {
          buffer.record("Stress command", {ViewDescriptor<Grid>::write(views[rng() % views.size()], 0)},
                        [&ran, capture](CommandContext) { ran.fetch_add(1, std::memory_order_relaxed); });
        }
        switch (rng() % 3) {
          case 0:
            submitted.fetch_add(commands);
            context.submit(std::move(buffer));
            break;
          case 1:
            dropper.hand(std::move(buffer));
            break;
          default:
            break;  // dropped here
        }
      }
      const TestAccess::SpareBlocks spare = TestAccess::spare_blocks();
      EXPECT_LE(spare.kept, internal::spare_kept_limit);
      EXPECT_LE(spare.returned, internal::spare_returned_limit);
    };
    // Each generation of recorders ends with buffers still running or waiting to be dropped; the next takes over
    // their homes.
    unsigned seed = 1;
    for (int generation = 0; generation < 6; ++generation) {
      watchdog.restart();
      std::vector<std::thread> recorders;
      for (int r = 0; r < 3; ++r) recorders.emplace_back(record, seed++);
      for (std::thread& recorder : recorders) recorder.join();
    }
  }
  watchdog.restart();
  ASSERT_TRUE(testing::eventually([&] { return ran.load() == submitted.load(); }))
      << ran.load() << " of " << submitted.load() << " commands ran";
  stop.store(true);
  giver.join();
  pool.reset();
  EXPECT_TRUE(testing::eventually([&] { return capture.use_count() == 1; }))
      << capture.use_count() - 1 << " captures left";
  // Every thread but this one has ended.
  EXPECT_EQ(TestAccess::unheld_home_bytes(), 0u);
}

}  // namespace
}  // namespace kestrine
