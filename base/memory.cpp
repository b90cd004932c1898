#include "base/memory.h"

#include <atomic>

#include "base/fatal.h"

namespace base {

namespace {
std::atomic<FreeMemoryGiver> giver{nullptr};
std::atomic<FreeMemoryGiver> caches[kMaxFreeMemoryCaches] = {};
}  // namespace

void give_back_free_memory() {
  // Caches first: what they hand back may pass through the allocator.
  for (const auto& cache : caches) {
    if (auto* give_back = cache.load(std::memory_order_acquire)) give_back();
  }
  if (auto* give_back = giver.load(std::memory_order_acquire)) give_back();
}

FreeMemoryGiver set_free_memory_giver(FreeMemoryGiver give_back) {
  return giver.exchange(give_back, std::memory_order_acq_rel);
}

void add_free_memory_cache(FreeMemoryGiver give_back) {
  for (auto& cache : caches) {
    FreeMemoryGiver empty = nullptr;
    if (cache.compare_exchange_strong(empty, give_back, std::memory_order_acq_rel)) return;
  }
  base::fatal("More caches of freed memory were added than base::kMaxFreeMemoryCaches.");
}

}  // namespace base
