/*
 * Measures how fast the B-tree takes random inserts and answers point lookups. Both benchmarks
 * write through a Store, which ties a mutable tree to an in-memory page manager, and the tree
 * leaves its current root in the shared slot. The insert run never commits, while the lookup run
 * commits that root and then reads it through a separate Btree.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "velk/page_store/in_memory_backend.h"
#include "velk/tree_store/btree.h"
#include "velk/tree_store/btree_mutator.h"

namespace velk::tree_store {
namespace {

struct Store {
  std::shared_ptr<PageManager> manager{
      PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{}).value().release()};
  std::shared_ptr<PageManagerStore> pages = std::make_shared<PageManagerStore>(manager);
  std::shared_ptr<RootSlot> slot = std::make_shared<RootSlot>();
  MutableTree tree{pages, slot, std::make_shared<FreedPages>(), std::make_shared<EditFailure>(), SAVED_REGION_TYPES};
  ~Store() { manager->close(); }
};

// The fixed seed gives the same keys in the same order on every run.
std::vector<std::vector<uint8_t>> random_keys(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<uint8_t>> keys(n, std::vector<uint8_t>(16));
  for (auto& k : keys) {
    for (auto& x : k) x = static_cast<uint8_t>(rng());
  }
  return keys;
}

// Random 16-byte keys with 100-byte values into one write transaction (pages edited in place once written).
void BM_InsertRandom(benchmark::State& state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  const std::vector<uint8_t> value(100, 0xAB);
  for (auto _ : state) {
    // A fresh store makes each iteration start from an empty tree; opening and closing it count
    // towards the measured time.
    Store store;
    for (const auto& k : keys) benchmark::DoNotOptimize(store.tree.insert(k, value).value());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertRandom)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Point lookups in a committed tree through a read-only handle.
void BM_GetRandom(benchmark::State& state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  const std::vector<uint8_t> value(100, 0xAB);
  Store store;
  for (const auto& k : keys) (void)store.tree.insert(k, value).value();
  (void)store.manager->commit(store.slot->root, std::nullopt, std::nullopt, TransactionId{2}, false, false);
  Btree tree(store.pages, store.manager->get_page(store.slot->root->root, PageHint::Clean).value(), true,
             SAVED_REGION_TYPES);
  // Lookups go round the keys in insertion order: with 100000 keys, lookup 100001 asks for the
  // first key again.
  size_t i = 0;
  for (auto _ : state) {
    auto found = tree.get(keys[i++ % keys.size()]).value();
    benchmark::DoNotOptimize(found->value().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRandom)->Arg(100000);

}  // namespace
}  // namespace velk::tree_store
