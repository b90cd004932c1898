#pragma once
// Handing memory the process allocator keeps free back to the system. An allocator keeps what was freed for its
// next allocations; after a burst that will not come again (a dropped peer's buffers), that memory is better given
// back. Libraries ask through here; the process allocator, where the program has one, installs the way to do it.

namespace base {

// Gives back what the allocator holds free, as far as it can; nothing where no allocator installed a way to.
// Call it from the thread that freed the memory: allocators keep freed memory per thread.
void give_back_free_memory();

using FreeMemoryGiver = void (*)();
// Installed once by the process allocator before anything else runs; returns the one installed before.
FreeMemoryGiver set_free_memory_giver(FreeMemoryGiver give_back);

}  // namespace base
