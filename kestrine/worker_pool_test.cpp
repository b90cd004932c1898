#include "kestrine/worker_pool.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/memory_test_support.h"
#include "kestrine/internal/test_access.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

TEST(WorkerPool, WorkerCountPerProcessorCount) {
  const struct {
    std::size_t processors;
    std::size_t workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 3}, {8, 5}, {16, 13}};
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerPool::worker_count(c.processors), c.workers) << c.processors << " processors";
  }
}

// A thread pinned to one processor (as under `taskset -c 0`) is sized for that one, whatever the machine has.
TEST(WorkerPool, WorkerCountFollowsTheAffinity) {
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(WorkerPool::worker_count(), 1u);
    if (CPU_COUNT(&all) >= 5) {
      cpu_set_t five;
      CPU_ZERO(&five);
      for (int cpu = 0, n = 0; n < 5; ++cpu) {
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &five), ++n;
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof(five), &five), 0);
      EXPECT_EQ(WorkerPool::worker_count(), 2u);
    }
  }).join();
}

struct CountingListener final : WorkListener {
  void wake() override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};
};

TEST(WorkSlot, WakesOnlyWhenWorkAppears) {
  WorkSlot slot;
  auto listener = std::make_shared<CountingListener>();
  slot.work_listeners().add(listener);
  int calls = 0;
  EXPECT_EQ(slot.next_job(), nullptr);

  const struct {
    bool set;  // false: clear
    int wakes;  // by this step
  } steps[] = {{true, 1}, {true, 0}, {false, 0}, {false, 0}, {true, 1}};
  for (const auto& step : steps) {
    const int before = listener->wakes.load();
    if (step.set) {
      slot.set_work([&calls] { ++calls; });
    } else {
      slot.clear_work();
    }
    EXPECT_EQ(listener->wakes.load() - before, step.wakes);
    JobPtr job = slot.next_job();
    EXPECT_EQ(job != nullptr, step.set);
    if (job) run_job(std::move(job));
  }
  EXPECT_EQ(calls, 3);
  // Every asker gets a job while work is present.
  JobPtr a = slot.next_job();
  JobPtr b = slot.next_job();
  EXPECT_TRUE(a && b);
}

TEST(WorkerPool, SourcesAreAskedInRegistrationOrder) {
  testing::Watchdog watchdog("SourcesAreAskedInRegistrationOrder", std::chrono::seconds(120));
  // One worker, two slots that both have work: the first slot's work runs; once it is cleared, the second's.
  auto first = std::make_shared<WorkSlot>();
  auto second = std::make_shared<WorkSlot>();
  std::promise<void> first_ran;
  std::promise<void> second_ran;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_before_first{false};
  first->set_work([&] {
    if (!first_done.exchange(true)) {
      first->clear_work();
      first_ran.set_value();
    }
  });
  second->set_work([&] {
    if (!first_done.load()) second_before_first = true;
    second->clear_work();
    second_ran.set_value();
  });
  {
    WorkerPool pool;
    pool.add_source(first);
    pool.add_source(second);
    pool.start(1);
    first_ran.get_future().wait();
    second_ran.get_future().wait();
  }
  EXPECT_FALSE(second_before_first.load());
}

// A context with plenty of ready work, registered first, does not keep a later one's commands waiting until it has
// none: the one worker turns to the other source after each job (a batch of at most a few dozen commands).
TEST(WorkerPool, ASourceWithPlentyOfWorkDoesNotKeepTheOthersWaiting) {
  testing::Watchdog watchdog("ASourceWithPlentyOfWorkDoesNotKeepTheOthersWaiting", std::chrono::seconds(120));
  Context busy = Context::create();
  Context other = Context::create();
  constexpr int kBusyCommands = 2000;
  std::atomic<int> busy_done{0};
  std::vector<Object> objects;
  for (int i = 0; i < kBusyCommands; ++i) {
    objects.push_back(busy.allocate<testing::Grid>(1));
    const View<testing::Grid> view = objects.back().view<testing::Grid>();
    CommandBuffer buffer;
    buffer.record("Busy", {ViewDescriptor<testing::Grid>::write(view, 0)}, [&busy_done](CommandContext) { ++busy_done; });
    busy.submit(std::move(buffer));
  }
  std::promise<int> seen;
  {
    const View<testing::Grid> view = other.allocate<testing::Grid>(1).view<testing::Grid>();
    CommandBuffer buffer;
    buffer.record("Other", {ViewDescriptor<testing::Grid>::write(view, 0)},
                  [&](CommandContext) { seen.set_value(busy_done.load()); });
    other.submit(std::move(buffer));
  }
  WorkerPool pool;
  pool.add_context(busy);
  pool.add_context(other);
  pool.start(1);
  const int done_before = seen.get_future().get();
  EXPECT_LT(done_before, kBusyCommands / 2) << "of " << kBusyCommands << " busy commands, done before the other one";
}

TEST(WorkerPool, SleepingWorkersWakeForNewWork) {
  testing::Watchdog watchdog("SleepingWorkersWakeForNewWork", std::chrono::seconds(120));
  auto slot = std::make_shared<WorkSlot>();
  WorkerPool pool;
  pool.add_source(slot);
  pool.start(3);
  for (int round = 0; round < 5; ++round) {
    // Several workers may be inside the callback at once: its state outlives this iteration.
    struct State {
      std::promise<void> ran;
      std::atomic<bool> once{false};
    };
    auto state = std::make_shared<State>();
    std::future<void> ran = state->ran.get_future();
    slot->set_work([state, slot = slot.get()] {
      if (!state->once.exchange(true)) {
        slot->clear_work();
        state->ran.set_value();
      }
    });
    ran.wait();
  }
}

// Memory a job built on a worker and another thread freed (answers sent and dropped) stays with the worker in the
// allocator until it collects: the idle workers give it back once the process asks.
TEST(WorkerPool, ABurstBuiltOnAWorkerIsGivenBackOnceTheProcessAsks) {
#ifndef BRICKRAY_HAS_ALLOCATOR
  GTEST_SKIP() << "no process allocator in this build";
#else
  auto slot = std::make_shared<WorkSlot>();
  WorkerPool pool;
  pool.add_source(slot);
  pool.start(2);
  base::testing::expect_burst_built_elsewhere_given_back([&](std::size_t bytes, std::size_t piece) {
    struct State {
      std::promise<base::testing::Burst> built;
      std::atomic<bool> once{false};
    };
    auto state = std::make_shared<State>();
    std::future<base::testing::Burst> built = state->built.get_future();
    slot->set_work([state, slot = slot.get(), bytes, piece] {
      if (state->once.exchange(true)) return;
      slot->clear_work();
      state->built.set_value(base::testing::make_burst(bytes, piece));
    });
    return built.get();
  });
#endif
}

// A pool worker retires the nodes of a batch's commands together, after the batch. A later command of the same batch
// that waits for work behind an earlier one (here a mapping two steps behind it) must not wait on its own thread's
// put-off retirement: with a single worker nothing else would ever retire it.
TEST(WorkerPool, ACommandWaitingOnWorkBehindAnEarlierCommandOfItsBatchGoesOn) {
  testing::Watchdog watchdog("ACommandWaitingOnWorkBehindAnEarlierCommandOfItsBatchGoesOn");
  Context context = Context::create();
  View<testing::Grid> first = context.allocate<testing::Grid>(1).view<testing::Grid>();
  View<testing::Grid> waiter = context.allocate<testing::Grid>(1).view<testing::Grid>();
  std::vector<View<testing::Grid>> others;
  for (int i = 0; i < 16; ++i) others.push_back(context.allocate<testing::Grid>(1).view<testing::Grid>());

  CommandBuffer buffer;
  buffer.record("First", {ViewDescriptor<testing::Grid>::write(first, 0)},
                [first](CommandContext ctx) { ctx.view_mut(first)->cells[0] = 1; });
  auto mapping = std::make_shared<std::optional<Mapping<testing::Grid>>>();
  std::promise<int> seen;
  std::future<int> seen_value = seen.get_future();
  buffer.record("Waiter", {ViewDescriptor<testing::Grid>::write(waiter, 0)},
                [&context, mapping, &seen](CommandContext) { seen.set_value(context.wait_mapping(**mapping)->cells[0]); });
  // Enough independent work that the worker takes several commands at once.
  for (const View<testing::Grid>& other : others) {
    buffer.record("Other", {ViewDescriptor<testing::Grid>::write(other, 0)}, [](CommandContext) {});
  }
  buffer.record("Second", {ViewDescriptor<testing::Grid>::write(first, 0)},
                [first](CommandContext ctx) { ctx.view_mut(first)->cells[0] += 1; });
  mapping->emplace(buffer.map_format(ViewDescriptor<testing::Grid>::read(first)));

  WorkerPool pool;
  pool.add_context(context);
  context.submit(std::move(buffer));
  pool.start(1);
  EXPECT_EQ(seen_value.get(), 2);
}

// A command may let its context go before its body ends (here by moving it into a scope of its own): its node
// completes then, and the commands behind it start on other workers while the body goes on. Alone on the pool and
// among a batch of independent commands.
TEST(WorkerPool, ACommandThatLetsItsContextGoEarlyLetsTheCommandsBehindItRunMeanwhile) {
  testing::Watchdog watchdog("ACommandThatLetsItsContextGoEarlyLetsTheCommandsBehindItRunMeanwhile");
  for (const int independent : {0, 16}) {
    SCOPED_TRACE(independent);
    Context context = Context::create();
    View<testing::Grid> first = context.allocate<testing::Grid>(1).view<testing::Grid>();
    std::vector<View<testing::Grid>> others;
    for (int i = 0; i < independent; ++i) others.push_back(context.allocate<testing::Grid>(1).view<testing::Grid>());
    WorkerPool pool;
    pool.add_context(context);
    pool.start(2);
    // Both workers asleep before the work comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::promise<void> behind_ran;
    std::future<void> behind = behind_ran.get_future();
    std::promise<bool> early_ended;
    std::future<bool> ran_meanwhile = early_ended.get_future();
    CommandBuffer buffer;
    buffer.record("Early", {ViewDescriptor<testing::Grid>::write(first, 0)}, [&, first](CommandContext ctx) {
      ctx.view_mut(first)->cells[0] = 1;
      { CommandContext gone = std::move(ctx); }
      early_ended.set_value(behind.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    for (const View<testing::Grid>& other : others) {
      buffer.record("Other", {ViewDescriptor<testing::Grid>::write(other, 0)}, [](CommandContext) {});
    }
    buffer.record("Behind", {ViewDescriptor<testing::Grid>::write(first, 0)},
                  [&behind_ran](CommandContext) { behind_ran.set_value(); });
    context.submit(std::move(buffer));
    EXPECT_TRUE(ran_meanwhile.get());
  }
}

// Two commands that one command's end makes ready run at once on a two-worker pool, whatever the other worker is
// doing then: here it has just run out of work and keeps watch for more (the first command ends right after the
// other worker's last one). The first of the two waits, bounded, for the second to run. Each round is bounded on its
// own: on a busy machine the rounds take ten times as long as on an idle one.
// Generous: a runnable worker is given a core well within this, however busy the machine.
constexpr auto kTogetherWait = std::chrono::seconds(10);
TEST(WorkerPool, CommandsMadeReadyTogetherRunTogether) {
  testing::Watchdog watchdog("A round of CommandsMadeReadyTogetherRunTogether");
  Context context = Context::create();
  View<testing::Grid> side = context.allocate<testing::Grid>(1).view<testing::Grid>();
  View<testing::Grid> root = context.allocate<testing::Grid>(1).view<testing::Grid>();
  WorkerPool pool;
  pool.add_context(context);
  pool.start(2);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    watchdog.restart();
    auto side_done = std::make_shared<std::atomic<bool>>(false);
    auto second_ran = std::make_shared<std::atomic<bool>>(false);
    std::promise<bool> first_saw_second;
    std::future<bool> together = first_saw_second.get_future();
    CommandBuffer buffer;
    buffer.record("Side", {ViewDescriptor<testing::Grid>::write(side, 0)},
                  [side_done](CommandContext) { side_done->store(true); });
    buffer.record("Root", {ViewDescriptor<testing::Grid>::write(root, 0)}, [side_done](CommandContext) {
      const auto deadline = std::chrono::steady_clock::now() + kTogetherWait;
      while (!side_done->load() && std::chrono::steady_clock::now() < deadline) {
      }
    });
    buffer.record("First", {ViewDescriptor<testing::Grid>::read(root)}, [&first_saw_second, second_ran](CommandContext) {
      const auto deadline = std::chrono::steady_clock::now() + kTogetherWait;
      while (!second_ran->load() && std::chrono::steady_clock::now() < deadline) {
      }
      first_saw_second.set_value(second_ran->load());
    });
    buffer.record("Second", {ViewDescriptor<testing::Grid>::read(root)},
                  [second_ran](CommandContext) { second_ran->store(true); });
    const Submission submission = context.submit(std::move(buffer));
    ASSERT_TRUE(together.get());
    ASSERT_TRUE(testing::eventually([&] { return context.is_complete(submission); }));
  }
}

// Two contexts on one pool. A command of the first context waits for a mapping of the second, running the rest of
// its batch first; the command behind that mapping runs on the other worker and waits for a mapping of the first
// context behind the last command of that batch. That command's node must be retired before the waiting thread
// sleeps: nobody else can retire it, and the thread waits for it through the other.
TEST(WorkerPool, AWaitForAnotherContextsMappingRetiresTheCommandsItsThreadPutOff) {
  testing::Watchdog watchdog("AWaitForAnotherContextsMappingRetiresTheCommandsItsThreadPutOff", std::chrono::seconds(20));
  Context first = Context::create();
  Context second = Context::create();
  View<testing::Grid> waiter = first.allocate<testing::Grid>(1).view<testing::Grid>();
  std::vector<View<testing::Grid>> others;
  for (int i = 0; i < 16; ++i) others.push_back(first.allocate<testing::Grid>(1).view<testing::Grid>());
  View<testing::Grid> relay = second.allocate<testing::Grid>(1).view<testing::Grid>();
  // The waiter's batch: the waiter (the lowest ready key) and a quarter of the rest, the lowest keys first.
  const View<testing::Grid> last_of_batch = others[3];

  std::atomic<bool> relay_started{false};
  std::promise<int> seen;
  std::future<int> seen_value = seen.get_future();
  CommandBuffer second_buffer;
  second_buffer.record("Relay", {ViewDescriptor<testing::Grid>::write(relay, 0)}, [&](CommandContext ctx) {
    CommandBuffer read_back;
    const Mapping<testing::Grid> mapping = read_back.map_format(ViewDescriptor<testing::Grid>::read(last_of_batch));
    first.submit(std::move(read_back));
    relay_started.store(true);
    ctx.view_mut(relay)->cells[0] = first.wait_mapping(mapping)->cells[0] + 1;
  });
  const Mapping<testing::Grid> relay_mapping = second_buffer.map_format(ViewDescriptor<testing::Grid>::read(relay));
  CommandBuffer first_buffer;
  first_buffer.record("Waiter", {ViewDescriptor<testing::Grid>::write(waiter, 0)}, [&](CommandContext) {
    // The relay runs on the other worker: this thread does not take it over while it waits.
    if (!testing::eventually([&] { return relay_started.load(); }, std::chrono::seconds(5))) {
      seen.set_value(-1);
      return;
    }
    seen.set_value(second.wait_mapping(relay_mapping)->cells[0]);
  });
  for (const View<testing::Grid>& other : others) {
    first_buffer.record("Other", {ViewDescriptor<testing::Grid>::write(other, 0)},
                        [other](CommandContext ctx) { ctx.view_mut(other)->cells[0] = 1; });
  }

  WorkerPool pool;
  pool.add_context(first);
  pool.add_context(second);
  first.submit(std::move(first_buffer));
  second.submit(std::move(second_buffer));
  pool.start(2);
  EXPECT_EQ(seen_value.get(), 2);
}

// A command that a waiting mapping needs completes when its body ends, even when the worker took it in a batch with
// a long command: the mapping is delivered while that command still runs (here it waits, bounded, for the delivery).
TEST(WorkerPool, AMappingIsDeliveredWhileTheWorkerRunsTheRestOfItsBatch) {
  testing::Watchdog watchdog("AMappingIsDeliveredWhileTheWorkerRunsTheRestOfItsBatch");
  Context context = Context::create();
  View<testing::Grid> needed = context.allocate<testing::Grid>(1).view<testing::Grid>();
  View<testing::Grid> longer = context.allocate<testing::Grid>(1).view<testing::Grid>();
  std::vector<View<testing::Grid>> others;
  for (int i = 0; i < 4; ++i) others.push_back(context.allocate<testing::Grid>(1).view<testing::Grid>());

  std::promise<void> delivered;
  std::shared_future<void> delivery = delivered.get_future().share();
  std::promise<bool> long_ended;
  std::future<bool> delivered_meanwhile = long_ended.get_future();
  CommandBuffer buffer;
  std::atomic<bool> needed_ran{false};
  buffer.record("Needed", {ViewDescriptor<testing::Grid>::write(needed, 0)}, [needed, &needed_ran](CommandContext ctx) {
    ctx.view_mut(needed)->cells[0] = 7;
    needed_ran.store(true);
  });
  const Mapping<testing::Grid> mapping = buffer.map_format(ViewDescriptor<testing::Grid>::read(needed));
  // The needed command is taken first, with a quarter of the rest: the long command, the lowest key among them.
  buffer.record("Long", {ViewDescriptor<testing::Grid>::write(longer, 0)}, [delivery, &long_ended](CommandContext) {
    long_ended.set_value(delivery.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  });
  for (const View<testing::Grid>& other : others) {
    buffer.record("Other", {ViewDescriptor<testing::Grid>::write(other, 0)}, [](CommandContext) {});
  }
  WorkerPool pool;
  pool.add_context(context);
  pool.start(1);
  context.submit(std::move(buffer));
  // The worker has it, not this thread.
  ASSERT_TRUE(testing::eventually([&] { return needed_ran.load(); }));
  EXPECT_EQ(context.wait_mapping(mapping)->cells[0], 7);
  delivered.set_value();
  EXPECT_TRUE(delivered_meanwhile.get());
}

// Two commands of one batch each read a mapping back from inside; the second's mapping waits behind a write that
// waits for the first's mapping to be let go. While the first waits, the second must not run on its thread (it
// would wait there for the first, which cannot go on before it returns): it goes to the idle worker instead.
TEST(WorkerPool, ACommandWaitingForAMappingLeavesTheRestOfItsBatchToOtherWorkers) {
  testing::Watchdog watchdog("ACommandWaitingForAMappingLeavesTheRestOfItsBatchToOtherWorkers", std::chrono::seconds(20));
  Context context = Context::create();
  View<testing::Grid> shared = context.allocate<testing::Grid>(1).view<testing::Grid>();
  View<testing::Grid> first_own = context.allocate<testing::Grid>(1).view<testing::Grid>();
  View<testing::Grid> second_own = context.allocate<testing::Grid>(1).view<testing::Grid>();
  std::vector<View<testing::Grid>> others;
  for (int i = 0; i < 8; ++i) others.push_back(context.allocate<testing::Grid>(1).view<testing::Grid>());

  // Taken and held by this thread, so that the first mapping is not ready when the first reader waits.
  std::atomic<bool> let_gate_go{false};
  CommandBuffer gate;
  gate.record("Gate", {ViewDescriptor<testing::Grid>::write(shared, 0)}, [&, shared](CommandContext ctx) {
    ASSERT_TRUE(testing::eventually([&] { return let_gate_go.load(); }, std::chrono::seconds(10)));
    ctx.view_mut(shared)->cells[0] = 1;
  });
  context.submit(std::move(gate));
  JobPtr gate_job = context.next_job();
  ASSERT_NE(gate_job, nullptr);
  std::thread gate_thread([&] { run_job(std::move(gate_job)); });

  CommandBuffer buffer;
  auto first_mapping = std::make_shared<std::optional<Mapping<testing::Grid>>>(
      buffer.map_format(ViewDescriptor<testing::Grid>::read(shared)));
  buffer.record("Bump", {ViewDescriptor<testing::Grid>::write(shared, 0)},
                [shared](CommandContext ctx) { ctx.view_mut(shared)->cells[0] += 1; });
  auto second_mapping = std::make_shared<std::optional<Mapping<testing::Grid>>>(
      buffer.map_format(ViewDescriptor<testing::Grid>::read(shared)));
  std::atomic<bool> second_waiting{false};
  std::promise<int> first_seen;
  std::promise<int> second_seen;
  std::future<int> first_value = first_seen.get_future();
  std::future<int> second_value = second_seen.get_future();
  buffer.record("First reader", {ViewDescriptor<testing::Grid>::write(first_own, 0)}, [&](CommandContext) {
    const int value = context.wait_mapping(**first_mapping)->cells[0];
    first_mapping->reset();
    first_seen.set_value(value);
  });
  buffer.record("Second reader", {ViewDescriptor<testing::Grid>::write(second_own, 0)}, [&](CommandContext) {
    second_waiting.store(true);
    const int value = context.wait_mapping(**second_mapping)->cells[0];
    second_mapping->reset();
    second_seen.set_value(value);
  });
  for (const View<testing::Grid>& other : others) {
    buffer.record("Other", {ViewDescriptor<testing::Grid>::write(other, 0)}, [](CommandContext) {});
  }
  context.submit(std::move(buffer));
  WorkerPool pool;
  pool.add_context(context);
  pool.start(2);
  ASSERT_TRUE(testing::eventually([&] { return second_waiting.load(); }, std::chrono::seconds(10)));
  let_gate_go.store(true);
  gate_thread.join();
  EXPECT_EQ(first_value.get(), 1);
  EXPECT_EQ(second_value.get(), 2);
}

// A derived update given back that way runs later with the changes it had. Here the waiting command's own mapping
// comes to need the update only after the worker took it, behind the command, so the command runs it itself.
TEST(WorkerPool, AnUpdateGivenBackByAWaitingCommandKeepsItsChanges) {
  testing::Watchdog watchdog("AnUpdateGivenBackByAWaitingCommandKeepsItsChanges");
  Context context = Context::create();
  Object parent = context.allocate<testing::Grid>(2, "Parent", {std::make_shared<testing::MirrorProvider>()});
  View<testing::Grid> parent_view = parent.view<testing::Grid>();
  View<testing::Grid> waiter = context.allocate<testing::Grid>(1).view<testing::Grid>();
  std::vector<View<testing::Grid>> others;
  for (int i = 0; i < 8; ++i) others.push_back(context.allocate<testing::Grid>(1).view<testing::Grid>());

  CommandBuffer write;
  write.record("Write", {ViewDescriptor<testing::Grid>::write(parent_view, 1)},
               [parent_view](CommandContext ctx) { ctx.view_mut(parent_view)->cells[1] = 5; });
  context.submit(std::move(write));
  JobPtr write_job = context.next_job();  // leaves the update ready
  ASSERT_NE(write_job, nullptr);
  run_job(std::move(write_job));

  std::promise<testing::Mirror> seen;
  std::future<testing::Mirror> seen_value = seen.get_future();
  CommandBuffer buffer;
  buffer.record("Waiter", {ViewDescriptor<testing::Grid>::write(waiter, 0)}, [&](CommandContext) {
    CommandBuffer read_back;
    const Mapping<testing::Mirror> mapping =
        read_back.map_format(ViewDescriptor<testing::Mirror>::read(parent.view<testing::Mirror>()));
    context.submit(std::move(read_back));
    seen.set_value(*context.wait_mapping(mapping));
  });
  for (const View<testing::Grid>& other : others) {
    buffer.record("Other", {ViewDescriptor<testing::Grid>::write(other, 0)}, [](CommandContext) {});
  }
  context.submit(std::move(buffer));
  WorkerPool pool;
  pool.add_context(context);
  pool.start(1);
  const testing::Mirror mirror = seen_value.get();
  EXPECT_EQ(mirror.cells, (std::vector<int>{0, 5}));
  EXPECT_EQ(mirror.changes, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(mirror.updates, 1);
}
}  // namespace
}  // namespace kestrine

namespace kestrine {
namespace {

// Leaves room for little more than a megabyte of new mappings, so a thread's stack cannot be mapped.
void start_without_address_space() {
  WorkerPool pool;
  std::size_t used_pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%zu", &used_pages) != 1) std::abort();
  std::fclose(statm);
  const rlim_t limit = used_pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 20);
  rlimit tight{};
  tight.rlim_cur = tight.rlim_max = limit;
  setrlimit(RLIMIT_AS, &tight);
  pool.start(1);
}

// Short commands teach the pool to hold back rousing colleagues; then the first command of a batch blocks on
// something outside Kestrine that only another ready command brings about. A sleeping colleague must take that work
// all the same, or the pool would be stuck where it ran with every worker before.
TEST(WorkerPool, ReadyWorkIsTakenWhileAWorkerHoldingBackItsRouseBlocks) {
  testing::Watchdog watchdog("ReadyWorkIsTakenWhileAWorkerHoldingBackItsRouseBlocks");
  Context context = Context::create();
  std::vector<View<testing::Grid>> views;
  for (int i = 0; i < 64; ++i) views.push_back(context.allocate<testing::Grid>(1).view<testing::Grid>());
  WorkerPool pool;
  pool.add_context(context);
  pool.start(2);
  internal::TestAccess::set_long_part(pool, std::chrono::seconds(1));
  const auto run_burst = [&](auto&& body) {
    CommandBuffer buffer;
    for (const View<testing::Grid>& view : views) {
      buffer.record("Burst", {ViewDescriptor<testing::Grid>::write(view, 0)}, body);
    }
    const Submission submission = context.submit(std::move(buffer));
    return testing::eventually([&] { return context.is_complete(submission); }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(testing::eventually([&] {
    EXPECT_TRUE(run_burst([](CommandContext) {}));
    return internal::TestAccess::holds_rouses(pool, context);
  }, std::chrono::seconds(20)));
  // Both asleep: the burst wakes one, which holds back rousing the other.
  ASSERT_TRUE(testing::eventually([&] { return internal::TestAccess::sleeping_workers(pool) == 2; },
                                  std::chrono::seconds(20)));

  std::atomic<int> started{0};
  std::atomic<int> saw_company{0};
  ASSERT_TRUE(run_burst([&](CommandContext) {
    started.fetch_add(1);
    if (testing::eventually([&] { return started.load() >= 2; }, std::chrono::seconds(5))) saw_company.fetch_add(1);
  }));
  EXPECT_EQ(saw_company.load(), 64);
}

// The game's client context runs bursts of short commands beside the server's long ones on one pool. A context whose
// work has not proved short rouses a colleague at once for the work it leaves ready, whatever another context's
// commands showed; here only that rouse can bring the second command company (the sleepers' backstop is out of
// reach).
TEST(WorkerPool, ShortCommandsOfOneContextDoNotHoldBackRousesForAnother) {
  testing::Watchdog watchdog("ShortCommandsOfOneContextDoNotHoldBackRousesForAnother");
  Context quick = Context::create();
  Context slow = Context::create();
  WorkerPool pool;
  pool.add_context(quick);
  pool.add_context(slow);
  internal::TestAccess::set_long_part(pool, std::chrono::seconds(1));
  internal::TestAccess::set_held_rouse_backstop(pool, std::chrono::hours(1));
  pool.start(2);
  const auto run_burst = [](const Context& context, int commands, const std::function<void(CommandContext)>& body) {
    CommandBuffer buffer;
    for (int i = 0; i < commands; ++i) {
      const View<testing::Grid> view = context.allocate<testing::Grid>(1).view<testing::Grid>();
      buffer.record("Burst", {ViewDescriptor<testing::Grid>::write(view, 0)}, body);
    }
    const Submission submission = context.submit(std::move(buffer));
    return testing::eventually([&] { return context.is_complete(submission); }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(testing::eventually([&] {
    EXPECT_TRUE(run_burst(quick, 64, [](CommandContext) {}));
    return internal::TestAccess::holds_rouses(pool, quick);
  }, std::chrono::seconds(20)));
  ASSERT_FALSE(internal::TestAccess::holds_rouses(pool, slow));
  ASSERT_TRUE(testing::eventually([&] { return internal::TestAccess::sleeping_workers(pool) == 2; },
                                  std::chrono::seconds(20)));

  std::atomic<int> started{0};
  std::atomic<int> saw_company{0};
  ASSERT_TRUE(run_burst(slow, 2, [&](CommandContext) {
    started.fetch_add(1);
    if (testing::eventually([&] { return started.load() >= 2; }, std::chrono::seconds(5))) saw_company.fetch_add(1);
  }));
  EXPECT_EQ(saw_company.load(), 2);
}

TEST(WorkerPoolDeathTest, RefusedThreadStopsWithTheReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
  EXPECT_DEATH(start_without_address_space(), "Could not start a worker thread: ");
}

}  // namespace
}  // namespace kestrine
