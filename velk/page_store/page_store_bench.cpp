/*
 * Times three page store operations on an in-memory backend: checksumming a page, fetching
 * committed pages again, and allocating then freeing a page.
 */
#include <benchmark/benchmark.h>

#include "velk/page_store/in_memory_backend.h"
#include "velk/page_store/page_manager.h"

namespace velk {
namespace {

void BM_ChecksumOfAPage(benchmark::State& state) {
  std::vector<std::uint8_t> page(4096, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_checksum(page));
  // The 4096 must match the page size above, or the reported throughput is wrong: 1000 iterations
  // count as 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ChecksumOfAPage);

std::unique_ptr<PageManager> open_store() {
  auto pm = std::move(PageManager::open(std::make_unique<InMemoryBackend>(), PageStoreSettings{})).value();
  (void)pm->mark_recovery_required();
  return pm;
}

void BM_ReadCacheHit(benchmark::State& state) {
  auto pm = open_store();
  std::vector<PageNumber> pages;
  for (int i = 0; i < 64; ++i) pages.push_back(pm->allocate(4096, PagePriority::Low).value().page_number());
  (void)pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false);
  // Requests each page once before timing starts, so the timed loop makes only repeat requests.
  for (const PageNumber p : pages) (void)pm->get_page(p, PageHint::Clean);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pm->get_page(pages[i++ % pages.size()], PageHint::Clean));
}
BENCHMARK(BM_ReadCacheHit);

void BM_AllocateAndFreeUncommitted(benchmark::State& state) {
  auto pm = open_store();
  for (auto _ : state) {
    // The temporary page handle dies with this statement, so only its number reaches the free
    // below.
    PageNumber p = pm->allocate(4096, PagePriority::Low).value().page_number();
    benchmark::DoNotOptimize(pm->try_free_uncommitted(p));
  }
}
BENCHMARK(BM_AllocateAndFreeUncommitted);

}  // namespace
}  // namespace velk
