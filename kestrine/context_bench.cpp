// Scheduling cost of Kestrine commands, beside a plain mutex + condition variable pool running the same closures in
// the same run. Arguments: commands per buffer, worker threads (0: the benchmark thread runs every job itself), and
// the closure's own work in microseconds (0: trivial, it only counts down). The recording rows split a command's
// cost: what its recording alone costs, then with its submission, and a view's reference taken and given back; and
// what recording on several threads at once costs each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrine/kestrine.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

using testing::Grid;

// Counts the closures down; the benchmark thread sleeps until the last one has run.
class Countdown {
 public:
  void reset(std::int64_t count) {
    remaining_.store(count, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    done_ = false;
  }
  void arrive() {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(mutex_);
    done_ = true;
    finished_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
  }

 private:
  std::atomic<std::int64_t> remaining_{0};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

// The closure every command runs: `work` microseconds of spinning, then its count.
struct Work {
  void operator()() const {
    if (micros > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    countdown->arrive();
  }
  Countdown* countdown;
  std::int64_t micros;
};

// The baseline: one queue under one mutex, one task per lock acquisition.
class PlainPool {
 public:
  explicit PlainPool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  void submit(std::vector<std::function<void()>>& tasks) {
    {
      std::lock_guard lock(mutex_);
      for (auto& task : tasks) queue_.push_back(std::move(task));
    }
    ready_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Fixture {
  Fixture(std::size_t workers, std::size_t objects) {
    for (std::size_t i = 0; i < objects; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
    if (workers > 0) {
      pool = std::make_unique<WorkerPool>();
      pool->add_context(context);
      pool->start(workers);
    }
  }
  ~Fixture() { pool.reset(); }

  Context context = Context::create();
  std::vector<View<Grid>> views;
  std::unique_ptr<WorkerPool> pool;
};

void per_command(benchmark::State& state, std::size_t commands) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
  // Seconds per command; shown by the benchmark library in its own units (ns, us).
  state.counters["per_command"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(commands)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void run_kestrine(benchmark::State& state, bool chained) {
  const auto commands = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<std::size_t>(state.range(1));
  Fixture fixture(workers, chained ? 1 : commands);
  Countdown countdown;
  const Work work{&countdown, state.range(2)};
  for (auto _ : state) {
    countdown.reset(static_cast<std::int64_t>(commands));
    CommandBuffer buffer("Benchmark buffer");
    for (std::size_t i = 0; i < commands; ++i) {
      const View<Grid>& view = fixture.views[chained ? 0 : i];
      buffer.record("Command", {ViewDescriptor<Grid>::write(view, 0)}, [work](CommandContext) { work(); });
    }
    fixture.context.submit(std::move(buffer));
    if (workers == 0) testing::run_ready(fixture.context);
    countdown.wait();
  }
  per_command(state, commands);
}

void BM_IndependentCommands(benchmark::State& state) { run_kestrine(state, false); }
void BM_ChainedCommands(benchmark::State& state) { run_kestrine(state, true); }

// The same closures through the plain pool (each wrapped in a std::function, as such a pool takes them).
void BM_PlainPool(benchmark::State& state) {
  const auto commands = static_cast<std::size_t>(state.range(0));
  PlainPool pool(static_cast<std::size_t>(state.range(1)));
  Countdown countdown;
  const Work work{&countdown, state.range(2)};
  std::vector<std::function<void()>> tasks;
  for (auto _ : state) {
    countdown.reset(static_cast<std::int64_t>(commands));
    tasks.clear();
    for (std::size_t i = 0; i < commands; ++i) tasks.emplace_back(work);
    pool.submit(tasks);
    countdown.wait();
  }
  per_command(state, commands);
}

// The standard library counts references without atomic operations until a process starts its first thread, and
// atomically from then on, even once that thread has ended; every program using Kestrine has its workers, so the
// recording rows are measured as in one.
void as_in_a_threaded_program() { std::thread([] {}).join(); }

// The recording rows time their recording with the steady clock instead of pausing the benchmark's timer around what
// follows it: a pause reads the process's CPU clock, a system call that costs over a microsecond here and would be
// counted in every iteration.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What both recording rows record, so that their difference is the submission alone: one trivial command per view,
// each writing an object of its own.
void record_trivial_commands(CommandBuffer& buffer, const Fixture& fixture) {
  for (const View<Grid>& view : fixture.views) {
    buffer.record("Trivial", {ViewDescriptor<Grid>::write(view, 0)}, [](CommandContext) {});
  }
}

// Recording alone (the buffer is dropped unsubmitted, outside the timing).
void BM_Record(benchmark::State& state) {
  as_in_a_threaded_program();
  const auto commands = static_cast<std::size_t>(state.range(0));
  Fixture fixture(0, commands);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CommandBuffer buffer("Benchmark buffer");
    record_trivial_commands(buffer, fixture);
    state.SetIterationTime(seconds_since(start));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
}

// Recording and submitting alone (the jobs are taken and run afterwards, outside the timing).
void BM_RecordAndSubmit(benchmark::State& state) {
  as_in_a_threaded_program();
  const auto commands = static_cast<std::size_t>(state.range(0));
  Fixture fixture(0, commands);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CommandBuffer buffer("Benchmark buffer");
    record_trivial_commands(buffer, fixture);
    fixture.context.submit(std::move(buffer));
    state.SetIterationTime(seconds_since(start));
    testing::run_ready(fixture.context);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
}

// Recording and dropping on several threads at once, each into objects of a context of its own: all they share is
// what their arenas' growth and release share.
void BM_RecordAndDropOnThreads(benchmark::State& state) {
  as_in_a_threaded_program();
  const auto commands = static_cast<std::size_t>(state.range(0));
  Fixture fixture(0, commands);
  for (auto _ : state) {
    CommandBuffer buffer("Benchmark buffer");
    record_trivial_commands(buffer, fixture);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
}

// A view copied and dropped: one reference to its object taken and given back, as a command's view costs between
// the caller's copy and the submission that lets go of it.
void BM_ViewCopy(benchmark::State& state) {
  as_in_a_threaded_program();
  const auto commands = static_cast<std::size_t>(state.range(0));
  Fixture fixture(0, commands);
  std::vector<View<Grid>> copies;
  copies.reserve(commands);
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands; ++i) copies.push_back(fixture.views[i]);
    copies.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
}

void worker_args(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> workers) {
  b->ArgNames({"commands", "workers", "work_us"})->UseRealTime();
  for (std::int64_t micros : {0, 10}) {
    for (std::int64_t w : workers) b->Args({1000, w, micros});
  }
}

BENCHMARK(BM_IndependentCommands)->Apply([](auto* b) { worker_args(b, {0, 1, 4}); });
BENCHMARK(BM_PlainPool)->Apply([](auto* b) { worker_args(b, {1, 4}); });
BENCHMARK(BM_ChainedCommands)->Apply([](auto* b) { worker_args(b, {0, 1, 4}); });
BENCHMARK(BM_Record)->ArgNames({"commands"})->Arg(1000)->UseManualTime();
BENCHMARK(BM_RecordAndSubmit)->ArgNames({"commands"})->Arg(1000)->UseManualTime();
BENCHMARK(BM_RecordAndDropOnThreads)->ArgNames({"commands"})->Arg(1000)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ViewCopy)->ArgNames({"commands"})->Arg(1000);

}  // namespace
}  // namespace kestrine
