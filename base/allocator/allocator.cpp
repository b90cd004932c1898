// The process allocator: every C++ allocation goes through mimalloc (the shared library also takes over malloc),
// an allocation that cannot be satisfied stops the program with its size instead of throwing, and memory comes in
// large OS pages where the system has them.

#include <cstddef>
#include <new>

#include <mimalloc.h>

#include "base/fatal.h"
#include "base/memory.h"

namespace {

// First touch of a fresh 4 KiB page is what large copies and tree builds pay most for: large OS pages (transparent
// huge pages, or explicit ones where the system has them) cut the faults 512-fold; where the kernel offers none the
// allocator falls back to ordinary pages by itself. No arena of address space is reserved committed up front,
// although its first touch is cheaper still: the allocator never gives back what was freed inside such an arena, so
// a burst (peers that never read, answers piled up for them) would stay resident for the process's life.
// The setting must be in place before the allocator initialises itself, which it does when its shared library is
// loaded: only the program's pre-initialisers run earlier. Setting an option allocates nothing and needs no
// initialised allocator. A value the user set in the environment wins: the program only changes the option's default,
// and the allocator reads the environment itself when it starts, matching names as it alone does (in any case).

// Frees the calling thread's empty pages and segments and returns unused memory to the system.
void collect_free_memory() { mi_collect(true); }

void configure_process_allocator(int, char**, char**) {
  mi_option_set_default(mi_option_large_os_pages, 1);
  base::set_free_memory_giver(&collect_free_memory);
}

// Runs before the constructors of every shared library (executables only; this object is linked into no library).
__attribute__((section(".preinit_array"), used)) void (*const configure_before_load)(int, char**, char**) =
    &configure_process_allocator;

[[noreturn]] void out_of_memory(std::size_t size) { base::fatal_allocation_failure(size); }

void* allocate(std::size_t size) {
  void* p = mi_malloc(size);
  if (p == nullptr) [[unlikely]] out_of_memory(size);
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  void* p = mi_malloc_aligned(size, static_cast<std::size_t>(alignment));
  if (p == nullptr) [[unlikely]] out_of_memory(size);
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(p); }
