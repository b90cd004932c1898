// The pool serving two work slots and two contexts at once, the way the program runs it: slots offered and withdrawn
// from their own threads while commands are submitted to both contexts, and the process asks for its free memory
// back meanwhile. Every command must run; no worker may sleep through ready work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "kestrine/internal/test_access.h"
#include "kestrine/kestrine.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

using testing::Grid;

TEST(WorkerPoolStress, SlotsAndContextsShareTheWorkers) {
  // Restarted at every round's end: the whole run takes as long as the machine is busy.
  testing::Watchdog watchdog("A round of SlotsAndContextsShareTheWorkers", std::chrono::seconds(120));
  auto client_slot = std::make_shared<WorkSlot>();
  auto server_slot = std::make_shared<WorkSlot>();
  Context client = Context::create();
  Context server = Context::create();
  WorkerPool pool;
  pool.add_source(client_slot);
  pool.add_source(server_slot);
  pool.add_context(client);
  pool.add_context(server);
  pool.start(4);

  constexpr int rounds = 200;
  constexpr int commands = 20;
  std::atomic<int> ran{0};
  auto submit_rounds = [&](const Context& context, unsigned seed) {
    std::vector<View<Grid>> views;
    for (int i = 0; i < 4; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
    for (int round = 0; round < rounds; ++round) {
      auto done = std::make_shared<std::promise<void>>();
      auto remaining = std::make_shared<std::atomic<int>>(commands);
      CommandBuffer buffer;
      for (int c = 0; c < commands; ++c) {
        const View<Grid>& view = views[(seed + static_cast<unsigned>(c * round)) % views.size()];
        buffer.record("Count", {ViewDescriptor<Grid>::write(view, 0)}, [&ran, view, done, remaining](CommandContext ctx) {
          ctx.view_mut(view)->cells[0] += 1;
          ran.fetch_add(1);
          if (remaining->fetch_sub(1) == 1) done->set_value();
        });
      }
      std::future<void> finished = done->get_future();
      context.submit(std::move(buffer));
      finished.wait();  // only the pool runs them
      watchdog.restart();
    }
  };
  auto toggle_slot = [&](WorkSlot& slot) {
    for (int round = 0; round < rounds; ++round) {
      auto calls = std::make_shared<std::atomic<int>>(0);
      auto done = std::make_shared<std::promise<void>>();
      slot.set_work([calls, done] {
        if (calls->fetch_add(1) == 3) done->set_value();
      });
      done->get_future().wait();
      slot.clear_work();
      watchdog.restart();
    }
  };
  std::thread a(submit_rounds, std::cref(client), 1u);
  std::thread b(submit_rounds, std::cref(server), 2u);
  std::thread c(toggle_slot, std::ref(*client_slot));
  std::thread d(toggle_slot, std::ref(*server_slot));
  // The process asks for its free memory back again and again: workers answer as they go idle.
  std::atomic<bool> stop_asking{false};
  std::thread asker([&] {
    while (!stop_asking) {
      base::give_back_free_memory();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  a.join();
  b.join();
  c.join();
  d.join();
  stop_asking = true;
  asker.join();
  EXPECT_EQ(ran.load(), 2 * rounds * commands);
}

// Offers one job at a time, announced when offered.
class OfferingSource final : public WorkSource {
 public:
  WorkListeners& work_listeners() override { return listeners_; }
  JobPtr next_job() override {
    struct Call final : Job {
      explicit Call(std::function<void()> f) : fn(std::move(f)) {}
      void run() override { fn(); }
      std::function<void()> fn;
    };
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (!offered_) return nullptr;
      fn = std::exchange(offered_, nullptr);
    }
    return std::make_unique<Call>(std::move(fn));
  }
  void offer(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      offered_ = std::move(fn);
    }
    listeners_.notify();
  }

 private:
  WorkListeners listeners_;
  std::mutex mutex_;
  std::function<void()> offered_;
};

// Short commands make the workers hold back their rouses; then a command blocks until another command of its buffer
// has run, which only a sleeper that notices the hold brings about, while another thread submits short commands
// that wake sleepers: sleepers leave the stack by themselves while wakers take them off it.
TEST(WorkerPoolStress, SleepersLeaveForHeldWorkWhileOthersWakeThem) {
  // Restarted for each round: the whole run takes as long as the machine is busy.
  testing::Watchdog watchdog("A round of SleepersLeaveForHeldWorkWhileOthersWakeThem", std::chrono::seconds(180));
  Context context = Context::create();
  WorkerPool pool;
  pool.add_context(context);
  pool.start(3);
  internal::TestAccess::set_long_part(pool, std::chrono::seconds(1));

  auto short_burst = [&](const std::vector<View<Grid>>& views) {
    CommandBuffer buffer;
    for (const View<Grid>& view : views) {
      buffer.record("Short", {ViewDescriptor<Grid>::write(view, 0)}, [](CommandContext) {});
    }
    const Submission submission = context.submit(std::move(buffer));
    return testing::eventually([&] { return context.is_complete(submission); });
  };
  std::vector<View<Grid>> teaching, waking, blocking;
  for (int i = 0; i < 32; ++i) teaching.push_back(context.allocate<Grid>(1).view<Grid>());
  for (int i = 0; i < 4; ++i) waking.push_back(context.allocate<Grid>(1).view<Grid>());
  for (int i = 0; i < 16; ++i) blocking.push_back(context.allocate<Grid>(1).view<Grid>());

  constexpr int rounds = 30;
  // Shared with the commands, which a failed check may leave running past the test's end.
  auto blocked_ok = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    watchdog.restart();
    ASSERT_TRUE(testing::eventually(
        [&] { return short_burst(teaching) && internal::TestAccess::holds_rouses(pool, context); }))
        << "the workers never held back their rouses";
    ASSERT_TRUE(testing::eventually([&] { return internal::TestAccess::sleeping_workers(pool) == 3; }))
        << internal::TestAccess::sleeping_workers(pool) << " of 3 workers asleep";
    auto started = std::make_shared<std::atomic<int>>(0);
    const auto wait_for_company = [blocked_ok, started](CommandContext) {
      started->fetch_add(1);
      if (testing::eventually([&] { return started->load() >= 2; })) blocked_ok->fetch_add(1);
    };
    CommandBuffer buffer;
    for (const View<Grid>& view : blocking) {
      buffer.record("Waits for company", {ViewDescriptor<Grid>::write(view, 0)}, wait_for_company);
    }
    const Submission submission = context.submit(std::move(buffer));
    // Wakes around the time the sleepers' backstop runs out.
    std::thread waker([&] {
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
        EXPECT_TRUE(short_burst(waking));
      }
    });
    // Bounded beyond each blocking command's own wait, which ends it either way.
    ASSERT_TRUE(testing::eventually([&] { return context.is_complete(submission); }, std::chrono::seconds(120)))
        << "the blocking commands never ended";
    waker.join();
  }
  EXPECT_EQ(blocked_ok->load(), rounds * 16);
}

// Two sources announce work at once while one worker keeps watch and the other sleeps: each wake must reach a
// worker. The first source's job waits (bounded) for the second's, which only the other worker can run.
TEST(WorkerPoolStress, WakesFromTwoSourcesReachTwoWorkers) {
  // Restarted for each round: the whole run takes as long as the machine is busy.
  testing::Watchdog watchdog("A round of WakesFromTwoSourcesReachTwoWorkers", std::chrono::seconds(180));
  auto first = std::make_shared<OfferingSource>();
  auto second = std::make_shared<OfferingSource>();
  WorkerPool pool;
  pool.add_source(first);
  pool.add_source(second);
  pool.start(2);
  int stranded = 0;
  for (int round = 0; round < 200 && stranded == 0; ++round) {
    watchdog.restart();
    std::atomic<bool> second_ran{false};
    std::atomic<int> finished{0};
    first->offer([&] {
      if (!testing::eventually([&] { return second_ran.load(); })) ++stranded;
      finished.fetch_add(1);
    });
    second->offer([&] {
      second_ran = true;
      finished.fetch_add(1);
    });
    // Spinning, not sleeping: the next round's offers then come while the last worker to finish still watches. Bounded
    // beyond the first job's own wait, which ends it either way.
    ASSERT_TRUE(testing::eventually([&] { return finished.load() == 2; }, std::chrono::seconds(120)))
        << finished.load() << " of the round's 2 jobs finished";
  }
  EXPECT_EQ(stranded, 0);
}

}  // namespace
}  // namespace kestrine
