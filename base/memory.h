#pragma once
// Handing memory the process keeps free back to the system. An allocator keeps what was freed for its next
// allocations, and so do caches of freed mappings kept warm for reuse; after a burst that will not come again (a
// dropped peer's buffers, the trees built to answer it), that memory is better given back. Libraries ask through
// here; the process allocator, where the program has one, installs the way to do it, and each cache of freed memory
// adds its own.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace base {

// Gives back what the caches and then the allocator hold free, as far as they can; nothing where none installed a
// way to. The allocator keeps freed memory per thread (memory allocated on one thread and freed on another stays
// with the thread that allocated it until that one collects): this call gives back the calling thread's, and asks
// every thread that calls give_back_if_asked to give back its own.
void give_back_free_memory();

// Asks every thread that calls give_back_if_asked to give back its own (the idle ones empty the caches as well),
// without giving back anything on the calling thread: for a thread that must not stall (the server thread), which
// then answers itself, within a budget, when it has time to spare.
void ask_for_free_memory();

// How many times the process asked for its free memory back so far (either call above).
std::uint64_t free_memory_asks();

// Called by a long-lived thread that sleeps between bursts of work (a pool's worker, a send thread) each time it
// goes idle, and at least every kIdleLookPeriod while it sleeps, so nobody has to ask it by name: once the process
// asked for its free memory back, the thread gives back what the allocator keeps for it at its next call. What was
// built for a burst may still be freed for a while after the ask (answers in flight for dropped peers, their last
// flushes), so it gives back again at most every kIdleLookPeriod until kAskedGiveBackWindow has passed since the
// last ask. The first thread to answer an ask also empties the caches, once for it. Otherwise it costs an atomic load,
// and a clock read only within that window.
inline constexpr auto kIdleLookPeriod = std::chrono::milliseconds(250);
inline constexpr auto kAskedGiveBackWindow = std::chrono::seconds(3);
void give_back_if_asked();

// The same for a thread with work of its own to keep to (the server thread, in the time left before its next tick):
// it gives back only what the allocator keeps for it, leaving the caches to the idle threads, and stops releasing
// once `budget` has passed; what is left goes at its next give-back. The allocator's own collect, which comes
// first, is not bounded.
void give_back_if_asked(std::chrono::nanoseconds budget);

// Gives back the calling thread's free memory; may stop once `deadline` has passed and leave the rest for its next
// call. Installed once by the process allocator before anything else runs; returns the one installed before.
using FreeMemoryGiver = void (*)(std::chrono::steady_clock::time_point deadline);
FreeMemoryGiver set_free_memory_giver(FreeMemoryGiver give_back);

// The process's resident bytes now, as its page tables hold them (the per-thread counts in /proc/self/statm trail
// them for a moment after memory is released); 0 where the system does not say.
std::size_t resident_bytes();

// A cache of freed memory outside the allocator adds the way to empty it, once (at start-up or static
// initialisation); at most kMaxFreeMemoryCaches are kept, a further one is a fatal stop.
inline constexpr int kMaxFreeMemoryCaches = 8;
using FreeMemoryCache = void (*)();
void add_free_memory_cache(FreeMemoryCache empty);

}  // namespace base
