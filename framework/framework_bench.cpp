// Event dispatch through a chain of three systems: each handled event raises the next.
#include <benchmark/benchmark.h>

#include "framework/context.h"

namespace {

// A First holding v becomes a Second holding v + 1 and then a Third holding v + 2, so a batch of
// 1000 adds 499500 + 2000 = 501500 to the sum in C.
struct First {
  int value;
};
struct Second {
  int value;
};
struct Third {
  int value;
};

struct A {
  static constexpr auto handlers() { return framework::handlers(&A::on_first); }
  explicit A(framework::ContextHandle context) : context(std::move(context)) {}
  void on_first(const First& e) { context.raise(Second{e.value + 1}); }
  framework::ContextHandle context;
};
struct B {
  using Dependencies = framework::Dependencies<framework::Shared<A>>;
  static constexpr auto handlers() { return framework::handlers(&B::on_second); }
  B(framework::ContextHandle context, Dependencies) : context(std::move(context)) {}
  void on_second(const Second& e) { context.raise(Third{e.value + 1}); }
  framework::ContextHandle context;
};
struct C {
  using Dependencies = framework::Dependencies<framework::Mutable<B>>;
  static constexpr auto handlers() { return framework::handlers(&C::on_third); }
  explicit C(Dependencies) {}
  void on_third(const Third& e) { sum += e.value; }
  long sum = 0;
};

void BM_DispatchChain(benchmark::State& state) {
  framework::Context context;
  // Only C is named here; the chain also needs B and A, which are reached through the Dependencies
  // of C and then of B.
  context.flush(framework::InstallSystem::of<C>());
  const auto batch = state.range(0);
  for (auto _ : state) {
    framework::ContextHandle handle = context.handle();
    for (int64_t i = 0; i < batch; ++i) handle.raise(First{static_cast<int>(i)});
    context.run();
  }
  // Using the sum keeps the compiler from treating the handlers' work as dead.
  benchmark::DoNotOptimize(context.get<C>()->sum);
  // Each First leads to three handled events, so a batch of 1000 counts as 3000 items per
  // iteration.
  state.SetItemsProcessed(state.iterations() * batch * 3);
  state.SetLabel("items = handled events");
}
BENCHMARK(BM_DispatchChain)->Arg(1)->Arg(1000);

}  // namespace
