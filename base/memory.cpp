#include "base/memory.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/fatal.h"

namespace base {

namespace {
std::atomic<FreeMemoryGiver> giver{nullptr};
std::atomic<FreeMemoryGiver> caches[kMaxFreeMemoryCaches] = {};

using Clock = std::chrono::steady_clock;
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
constexpr std::int64_t kWindowNs = std::chrono::nanoseconds(kAskedGiveBackWindow).count();
constexpr std::int64_t kLookNs = std::chrono::nanoseconds(kIdleLookPeriod).count();

std::atomic<std::uint64_t> asks{0};
std::atomic<std::int64_t> last_ask_ns{0};
// The asks this thread answered, when it last gave back, and the last ask whose window it saw close.
thread_local std::uint64_t answered = 0;
thread_local std::int64_t given_ns = 0;
thread_local std::int64_t window_closed_for = 0;
}  // namespace

void give_back_free_memory() {
  // Caches first: what they hand back may pass through the allocator.
  for (const auto& cache : caches) {
    if (auto* give_back = cache.load(std::memory_order_acquire)) give_back();
  }
  if (auto* give_back = giver.load(std::memory_order_acquire)) give_back();
  given_ns = now_ns();
  last_ask_ns.store(given_ns, std::memory_order_relaxed);
  answered = asks.fetch_add(1, std::memory_order_release) + 1;
}

void give_back_if_asked() {
  const std::uint64_t asked = asks.load(std::memory_order_acquire);
  if (asked == answered) {
    // Answered already: again only within the window after the last ask, and not as often as it looks.
    const std::int64_t last_ask = last_ask_ns.load(std::memory_order_relaxed);
    if (last_ask == window_closed_for) return;
    const std::int64_t now = now_ns();
    if (now - last_ask > kWindowNs) {
      window_closed_for = last_ask;
      return;
    }
    if (now - given_ns < kLookNs) return;
  }
  answered = asked;
  given_ns = now_ns();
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
