#pragma once
// Handing memory the process keeps free back to the system. An allocator keeps what was freed for its next
// allocations, and so do caches of freed mappings kept warm for reuse; after a burst that will not come again (a
// dropped peer's buffers, the trees built to answer it), that memory is better given back. Libraries ask through
// here; the process allocator, where the program has one, installs the way to do it, and each cache of freed memory
// adds its own.

namespace base {

// Gives back what the caches and then the allocator hold free, as far as they can; nothing where none installed a
// way to. Call it from the thread that freed the memory: allocators keep freed memory per thread.
void give_back_free_memory();

using FreeMemoryGiver = void (*)();
// Installed once by the process allocator before anything else runs; returns the one installed before.
FreeMemoryGiver set_free_memory_giver(FreeMemoryGiver give_back);

// A cache of freed memory outside the allocator adds the way to empty it, once (at start-up or static
// initialisation); at most kMaxFreeMemoryCaches are kept, a further one is a fatal stop.
inline constexpr int kMaxFreeMemoryCaches = 8;
void add_free_memory_cache(FreeMemoryGiver give_back);

}  // namespace base
