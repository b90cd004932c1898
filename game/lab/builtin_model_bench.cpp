// How long reading the built-in world takes (parsing and checking every compressed cell).
#include <benchmark/benchmark.h>

#include "game/lab/builtin_model.h"

namespace lab {
namespace {

void BM_LoadBuiltinModel(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_builtin_model().size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(builtin_model_bytes().size()));
}
BENCHMARK(BM_LoadBuiltinModel)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lab
