// Scheduling cost of Kestrine commands with trivial closures: recording, submission, taking the job, running it and
// retiring its node. Arguments: commands per buffer, worker threads (0: the benchmark thread runs every job itself).

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kestrine/kestrine.h"
#include "kestrine/test_support.h"

namespace kestrine {
namespace {

using testing::Grid;

struct Fixture {
  explicit Fixture(std::size_t workers, std::size_t objects) {
    for (std::size_t i = 0; i < objects; ++i) views.push_back(context.allocate<Grid>(1).view<Grid>());
    if (workers > 0) {
      pool = std::make_unique<WorkerPool>();
      pool->add_context(context);
      pool->start(workers);
    }
  }
  ~Fixture() { pool.reset(); }

  // Waits until `remaining` reaches zero; without workers, runs the jobs on this thread.
  void finish(std::atomic<std::int64_t>& remaining) {
    if (!pool) {
      testing::run_ready(context);
      return;
    }
    for (std::int64_t left = remaining.load(); left != 0; left = remaining.load()) remaining.wait(left);
  }

  Context context = Context::create();
  std::vector<View<Grid>> views;
  std::unique_ptr<WorkerPool> pool;
};

void run(benchmark::State& state, bool chained) {
  const auto commands = static_cast<std::size_t>(state.range(0));
  const auto workers = static_cast<std::size_t>(state.range(1));
  Fixture fixture(workers, chained ? 1 : commands);
  std::atomic<std::int64_t> remaining{0};
  for (auto _ : state) {
    remaining.store(static_cast<std::int64_t>(commands));
    CommandBuffer buffer("Benchmark buffer");
    for (std::size_t i = 0; i < commands; ++i) {
      const View<Grid>& view = fixture.views[chained ? 0 : i];
      buffer.record("Trivial", {ViewDescriptor<Grid>::write(view, 0)}, [&remaining](CommandContext) {
        if (remaining.fetch_sub(1) == 1) remaining.notify_all();
      });
    }
    fixture.context.submit(std::move(buffer));
    fixture.finish(remaining);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
  // Seconds per command; shown by the benchmark library in its own units (ns, us).
  state.counters["per_command"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<std::int64_t>(commands)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IndependentCommands(benchmark::State& state) { run(state, false); }
void BM_ChainedCommands(benchmark::State& state) { run(state, true); }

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

BENCHMARK(BM_IndependentCommands)->ArgNames({"commands", "workers"})->Args({1000, 0})->Args({1000, 1})->Args({1000, 4})->UseRealTime();
BENCHMARK(BM_ChainedCommands)->ArgNames({"commands", "workers"})->Args({1000, 0})->Args({1000, 1})->Args({1000, 4})->UseRealTime();
BENCHMARK(BM_RecordAndSubmit)->ArgNames({"commands"})->Arg(1000);

}  // namespace
}  // namespace kestrine
