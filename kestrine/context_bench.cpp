// Scheduling cost of Kestrine commands, beside a plain mutex + condition variable pool running the same closures in
// the same run. Arguments: commands per buffer, worker threads (0: the benchmark thread runs every job itself), and
// the closure's own work in microseconds (0: trivial, it only counts down).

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

// Recording and submitting alone (the jobs are taken and run afterwards, outside the timing).
void BM_RecordAndSubmit(benchmark::State& state) {
  const auto commands = static_cast<std::size_t>(state.range(0));
  Fixture fixture(0, commands);
  for (auto _ : state) {
    CommandBuffer buffer("Benchmark buffer");
    for (std::size_t i = 0; i < commands; ++i) {
      buffer.record("Trivial", {ViewDescriptor<Grid>::write(fixture.views[i], 0)}, [](CommandContext) {});
    }
    fixture.context.submit(std::move(buffer));
    state.PauseTiming();
    testing::run_ready(fixture.context);
    state.ResumeTiming();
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
BENCHMARK(BM_RecordAndSubmit)->ArgNames({"commands"})->Arg(1000);

}  // namespace
}  // namespace kestrine
