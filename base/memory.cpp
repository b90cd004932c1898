#include "base/memory.h"

#include <atomic>

namespace base {

namespace {
std::atomic<FreeMemoryGiver> giver{nullptr};
}  // namespace

void give_back_free_memory() {
  if (auto* give_back = giver.load(std::memory_order_acquire)) give_back();
}

FreeMemoryGiver set_free_memory_giver(FreeMemoryGiver give_back) {
  return giver.exchange(give_back, std::memory_order_acq_rel);
}

}  // namespace base
