// Cross-thread behaviour of the framework, run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "framework/context.h"
#include "framework/peer_pool.h"

namespace {

using framework::Context;
using framework::ContextHandle;
using framework::InstallSystem;

// How long a test waits for what other threads send it: generously, as an instrumented build on a busy machine runs
// them many times slower (only a failing test waits this long).
constexpr auto kWait = std::chrono::seconds(60 * base::kTimeScale);

// Each producer numbers its events from 0, so a lost, repeated or swapped event shows up as a
// sequence mismatch.
struct Produced {
  int producer;
  int sequence;
};

struct Consumer {
  static constexpr auto handlers() { return framework::handlers(&Consumer::on_produced); }
  void on_produced(const Produced& event) {
    // A producer's slot is created when its first event arrives, and starts at 0 because that is
    // the first sequence it sends.
    if (next.size() <= static_cast<std::size_t>(event.producer)) next.resize(event.producer + 1, 0);
    // A mismatch returns from the handler before either counter moves, so the test's loop then
    // runs until its deadline.
    ASSERT_EQ(event.sequence, next[event.producer]) << "producer " << event.producer;
    ++next[event.producer];
    ++received;
  }
  std::vector<int> next;
  int received = 0;
};

TEST(FrameworkStress, EventsFromManyThreadsKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEvents = 5000;
  Context context;
  context.flush(InstallSystem::of<Consumer>());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([handle = context.handle(), p] {
      for (int i = 0; i < kEvents; ++i) handle.raise(Produced{p, i});
    });
  const auto end = std::chrono::steady_clock::now() + kWait;
  // The deadline turns a lost event into a failed count of 20000 instead of an endless loop.
  while (context.get<Consumer>()->received < kProducers * kEvents && std::chrono::steady_clock::now() < end) {
    context.run();
    std::this_thread::yield();
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(context.get<Consumer>()->received, kProducers * kEvents);
}

struct Sequenced {
  int id;
};
struct SequenceLog {
  static constexpr auto handlers() { return framework::handlers(&SequenceLog::on_sequenced); }
  void on_sequenced(const Sequenced& event) { ids.push_back(event.id); }
  std::vector<int> ids;
};

TEST(FrameworkStress, AnEventRaisedElsewhereBeforeOneRaisedHereIsHandledFirst) {
  Context context;
  context.flush(InstallSystem::of<SequenceLog>());
  ContextHandle handle = context.handle();
  for (int round = 0; round < 500; ++round) {
    // The release store and acquire load order the two raises: the worker's raise has returned
    // before this thread raises. Round 3 must therefore log 6, then 7.
    std::atomic<bool> raised{false};
    std::thread worker([&] {
      handle.raise(Sequenced{2 * round});
      raised.store(true, std::memory_order_release);
    });
    while (!raised.load(std::memory_order_acquire)) std::this_thread::yield();
    handle.raise(Sequenced{2 * round + 1});
    context.run();
    // Joining only after run() means the worker's exit is not what makes its event visible.
    worker.join();
  }
  const auto& ids = context.get<SequenceLog>()->ids;
  // The size is asserted first because the loop below indexes 1000 entries.
  ASSERT_EQ(ids.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ids[i], i);
}

// A shareable system read by worker threads while its context keeps handling events with shared borrows.
struct Tick {};
// The workers read value without a lock because nothing writes it after construction. The const
// handler counts in a mutable atomic.
struct SharedData {
  static constexpr auto handlers() { return framework::handlers(&SharedData::on_tick); }
  void on_tick(const Tick&) const { reads.fetch_add(1, std::memory_order_relaxed); }
  int value = 7;
  mutable std::atomic<int> reads{0};
};

TEST(FrameworkStress, SharedSystemBorrowedFromWorkers) {
  Context context;
  context.flush(InstallSystem::of<SharedData>());
  auto handle = context.system_handle<SharedData>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::atomic<long> sum{0};
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, handle] {
      while (!stop.load()) sum.fetch_add(handle.get()->value);
    });
  for (int i = 0; i < 20000; ++i) context.flush(Tick{});
  // This must come before the joins, since the workers loop until they see it.
  stop = true;
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(context.get<SharedData>()->reads.load(), 20000);
  EXPECT_EQ(sum.load() % 7, 0);
}

// A minimal pool behind the hook: workers run the offered work while it is offered.
class TestPool final : public framework::ThreadPoolHook {
 public:
  explicit TestPool(int workers) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
          // Stopping wins over offered work, so a worker can leave even while work_ is still set.
          wake_.wait(lock, [&] { return stop_ || work_ != nullptr; });
          if (stop_) return;
          // The copy is taken under the lock because set_work may replace work_ during the call.
          // Running it unlocked lets several workers execute the same work at once. A worker calls
          // it again for as long as it stays offered, so the work must tolerate repeated calls.
          Work work = work_;
          lock.unlock();
          (*work)();
          lock.lock();
        }
      });
  }
  ~TestPool() override {
    {
      // Setting the flag under the mutex keeps a worker from missing the wake-up between its check
      // and its wait. The lock is released before joining because workers need it to leave.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  // A null work withdraws the offer and sends workers back to waiting, but calls already running
  // are not waited for here.
  void set_work(Work work) override {
    {
      std::lock_guard lock(mutex_);
      work_ = std::move(work);
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  Work work_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

TEST(FrameworkStress, ParallelForThroughTheHook) {
  Context context;
  context.set_thread_pool_hook(std::make_shared<TestPool>(3));
  for (int round = 0; round < 200; ++round) {
    std::vector<int> hits(257, 0);
    // Adding rather than assigning exposes repeats: index 5 run twice leaves 10, and skipped
    // leaves 0. Each index touches its own element, so no lock is needed, but every call must have
    // finished before the check below.
    context.handle().parallel_for(hits.size(), [&](std::size_t i) { hits[i] += static_cast<int>(i); });
    for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], static_cast<int>(i));
  }
}

struct Chat {
  int value;
};
struct Inbox {
  using Dependencies = framework::Dependencies<framework::Shared<framework::PeerPool>>;
  static constexpr auto handlers() { return framework::handlers(&Inbox::on_chat); }
  explicit Inbox(Dependencies) {}
  void on_chat(const framework::FromPeer<Chat>& chat) {
    // A gap or swap leaves next unchanged, so the receiving loop cannot reach kMessages.
    ASSERT_EQ(chat.message->value, next);
    ++next;
  }
  int next = 0;
};

TEST(FrameworkStress, ChannelBetweenTwoThreads) {
  constexpr int kMessages = 20000;
  Context context;
  context.flush(InstallSystem::of<Inbox>());
  auto [ours, theirs] = framework::create_channel_pair();
  // The handle is held to the end of the test because dropping it would mark the peer as released.
  framework::PeerHandle peer = context.get<framework::PeerPool>()->add_peer(std::move(ours));
  std::thread sender([stream = std::move(theirs)] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(stream->send(framework::Message::make(Chat{i})));
      // Messages go out in groups of 64, first after i = 63. The extra condition flushes the last
      // 32, since 20000 is not a multiple of 64.
      if (i % 64 == 63 || i == kMessages - 1) {
        ASSERT_TRUE(stream->flush());
      }
    }
  });
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (context.get<Inbox>()->next < kMessages && std::chrono::steady_clock::now() < end)
    context.flush(framework::ReceiveFromPeers{});
  sender.join();
  ASSERT_EQ(context.get<Inbox>()->next, kMessages) << "messages received in order";
  // The far end is gone now: the peer is dropped at the next pass.
  context.flush(framework::ReceiveFromPeers{});
  EXPECT_EQ(context.get<framework::PeerPool>()->peer_count(), 0u);
}

}  // namespace
