#include "base/memory.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/fatal.h"

namespace base {

namespace {
std::atomic<FreeMemoryGiver> giver{nullptr};
std::atomic<FreeMemoryCache> caches[kMaxFreeMemoryCaches] = {};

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

void empty_caches() {
  for (const auto& cache : caches) {
    if (auto* empty = cache.load(std::memory_order_acquire)) empty();
  }
}

// The last ask whose caches were emptied. They are process-wide: the first thread to answer an ask empties them, and
// no other does again for it (a thread started later, answering at its first look, would only throw away what was
// kept since, and each of many idle threads would do it once per look).
std::atomic<std::uint64_t> caches_emptied_for{0};
// Whether the caller is the first to empty the caches for `ask` (and so does it).
bool first_to_empty_for(std::uint64_t ask) {
  std::uint64_t done = caches_emptied_for.load(std::memory_order_acquire);
  while (done < ask) {
    if (caches_emptied_for.compare_exchange_weak(done, ask, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
  return false;
}

void give_back_own(Clock::time_point deadline) {
  if (auto* give_back = giver.load(std::memory_order_acquire)) give_back(deadline);
}

// Whether this thread gives back now (see give_back_if_asked in the header); marks it answered if so.
bool answering() {
  const std::uint64_t asked = asks.load(std::memory_order_acquire);
  if (asked == answered) {
    // Answered already: again only within the window after the last ask, and not as often as it looks.
    const std::int64_t last_ask = last_ask_ns.load(std::memory_order_relaxed);
    if (last_ask == window_closed_for) return false;
    const std::int64_t now = now_ns();
    if (now - last_ask > kWindowNs) {
      window_closed_for = last_ask;
      return false;
    }
    if (now - given_ns < kLookNs) return false;
  }
  answered = asked;
  given_ns = now_ns();
  return true;
}
}  // namespace

void give_back_free_memory() {
  // Caches first: what they hand back may pass through the allocator.
  empty_caches();
  give_back_own(Clock::time_point::max());
  given_ns = now_ns();
  last_ask_ns.store(given_ns, std::memory_order_relaxed);
  answered = asks.fetch_add(1, std::memory_order_release) + 1;
  // Emptied above for this ask: the threads that answer it leave them.
  (void)first_to_empty_for(answered);
}

void ask_for_free_memory() {
  last_ask_ns.store(now_ns(), std::memory_order_relaxed);
  asks.fetch_add(1, std::memory_order_release);
}

std::uint64_t free_memory_asks() { return asks.load(std::memory_order_acquire); }

void give_back_if_asked() {
  if (!answering()) return;
  if (first_to_empty_for(answered)) empty_caches();
  give_back_own(Clock::time_point::max());
}

void give_back_if_asked(std::chrono::nanoseconds budget) {
  if (answering()) give_back_own(Clock::now() + budget);
}

std::size_t resident_bytes() {
  std::FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
  if (rollup == nullptr) return 0;
  char line[128];
  unsigned long kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, rollup) != nullptr) found = std::sscanf(line, "Rss: %lu kB", &kib) == 1;
  std::fclose(rollup);
  return found ? std::size_t{kib} << 10 : 0;
}

FreeMemoryGiver set_free_memory_giver(FreeMemoryGiver give_back) {
  return giver.exchange(give_back, std::memory_order_acq_rel);
}

void add_free_memory_cache(FreeMemoryCache empty) {
  for (auto& cache : caches) {
    FreeMemoryCache none = nullptr;
    if (cache.compare_exchange_strong(none, empty, std::memory_order_acq_rel)) return;
  }
  base::fatal("More caches of freed memory were added than base::kMaxFreeMemoryCaches.");
}

}  // namespace base
