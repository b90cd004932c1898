// The process allocator: every C++ allocation goes through mimalloc (the shared library also takes over malloc),
// an allocation that cannot be satisfied stops the program with its size instead of throwing, memory comes in
// large OS pages where the system has them, and every aligned entry point returns blocks on the boundary asked for.

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <mimalloc.h>

#include "base/allocator/huge_pages.h"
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

// The allocator keeps each thread's blocks in segments of its own (32 MiB) and hands a segment back only once its
// last block is freed. What is free inside a segment that still holds a live block (a thread's few long-lived bytes
// amid a burst it freed) stays resident: in a segment taken with large OS pages (the huge-page advice counts) the
// allocator never decommits, and in the others only once a delay has passed and the thread allocates in that segment
// again, which a collect does not do. A delay of 0 would decommit every freed page at once, so that each burst pays
// first touch again (base_bench with MIMALLOC_LARGE_OS_PAGES=0 MIMALLOC_DECOMMIT_DELAY=0: a 256 MiB burst costs as
// much without a give-back as after one, over four times the warm cost), and would leave the large-page segments as
// they are. So after collecting, the calling
// thread releases those parts itself: every range of its segments that no page of its heap covers, past the
// segment's own header. The allocator keeps nothing there (a free span's bookkeeping lives in the header); a page it
// places there later is faulted in afresh, in a large page again where a whole one is free.
//
// This reads the segments as the allocator's 2.0 series lays them out, checked against 2.0.9 (Debian 12's): 32 MiB
// each at 32 MiB boundaries, the header in the first 64 KiB, pages after it. A block over 16 MiB, or one aligned
// more than a shared segment allows, gets a segment of its own sized to fit it, and what follows such a block in its
// 32 MiB window is not the allocator's: a window with such a page, or with any page outside the shape above, is left
// alone. Another version of the allocator gets its collect alone. So does a system whose explicit huge pages the
// allocator may take its segments in (huge_pages.h), read again at each give-back since the pool can be set while the
// program runs: a page released there goes back to the pool, and one faulted in again once the pool is empty stops
// the program.
constexpr int kSegmentLayoutVersion = 209;
constexpr std::uintptr_t kSegmentBytes = std::uintptr_t{32} << 20;
constexpr std::uintptr_t kSegmentHeaderBytes = std::uintptr_t{64} << 10;
constexpr std::size_t kLargestSharedBlock = std::size_t{16} << 20;
// A smaller gap (the end of a page that its blocks do not fill) is not worth the call.
constexpr std::uintptr_t kSmallestRelease = std::uintptr_t{64} << 10;
constexpr std::uintptr_t kOsPage = 4096;

// The text of a small file of the system's; none if it cannot be read.
std::optional<std::string> read_system_file(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char chunk[1024];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

// About 50 us: a give-back happens a few times a second at most, and only after the process asked.
bool may_release_inside_segments() {
  const std::optional<std::string> meminfo = read_system_file("/proc/meminfo");
  const std::optional<std::string> overcommit = read_system_file("/proc/sys/vm/nr_overcommit_hugepages");
  return base::allocator::may_release_inside_segments(meminfo, overcommit);
}

struct PageSpan {
  std::uintptr_t begin;
  std::uintptr_t end;  // past the last byte its blocks may take
  std::size_t block;   // the page's block size, bookkeeping included
};

struct PageList {
  PageSpan* at;
  std::size_t size;
  std::size_t capacity;
};

bool count_page(const mi_heap_t*, const mi_heap_area_t*, void*, std::size_t, void* count) {
  ++*static_cast<std::size_t*>(count);
  return true;
}

bool note_page(const mi_heap_t*, const mi_heap_area_t* area, void*, std::size_t, void* list) {
  PageList& pages = *static_cast<PageList*>(list);
  if (pages.size == pages.capacity) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(area->blocks);
  pages.at[pages.size++] = {begin, begin + area->reserved, area->full_block_size};
  return true;
}

void release(std::uintptr_t begin, std::uintptr_t end) {
  begin = (begin + kOsPage - 1) & ~(kOsPage - 1);
  end &= ~(kOsPage - 1);
  if (end < begin + kSmallestRelease) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::uintptr_t window_of(std::uintptr_t address) { return address & ~(kSegmentBytes - 1); }

// Where the calling thread's last release stopped for its deadline, 0 if it went through.
thread_local std::uintptr_t resume_at = 0;

// Releases what lies free in the calling thread's segments that hold a live block (see above), segment by segment
// until `deadline` has passed; the next call begins where this one stopped.
void release_free_spans(std::chrono::steady_clock::time_point deadline) {
  static const bool layout_known = mi_version() == kSegmentLayoutVersion;
  if (!layout_known || !may_release_inside_segments()) return;
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  mi_heap_t* heap = mi_heap_get_default();
  std::size_t count = 0;
  mi_heap_visit_blocks(heap, false, &count_page, &count);
  // The list is allocated on this heap too: room for the page that may take it.
  std::vector<PageSpan> spans(count + 8);
  PageList pages{spans.data(), 0, spans.size()};
  if (!mi_heap_visit_blocks(heap, false, &note_page, &pages)) return;
  spans.resize(pages.size);
  std::sort(spans.begin(), spans.end(), [](const PageSpan& a, const PageSpan& b) { return a.begin < b.begin; });
  // Segments in address order from where the last call stopped, then those before it.
  std::rotate(spans.begin(),
              std::find_if(spans.begin(), spans.end(), [](const PageSpan& p) { return p.begin >= resume_at; }),
              spans.end());
  resume_at = 0;
  for (auto page = spans.begin(); page != spans.end();) {
    const std::uintptr_t window = window_of(page->begin);
    const auto next = std::find_if(page, spans.end(), [&](const PageSpan& p) { return window_of(p.begin) != window; });
    const bool shared = std::all_of(page, next, [&](const PageSpan& p) {
      return p.block <= kLargestSharedBlock && p.begin >= window + kSegmentHeaderBytes &&
             p.end <= window + kSegmentBytes;
    });
    if (shared) {
      std::uintptr_t free_from = window + kSegmentHeaderBytes;
      for (; page != next; ++page) {
        release(free_from, page->begin);
        free_from = std::max(free_from, page->end);
      }
      release(free_from, window + kSegmentBytes);
    }
    page = next;
    if (bounded && page != spans.end() && std::chrono::steady_clock::now() >= deadline) {
      resume_at = window_of(page->begin);
      return;
    }
  }
}

// Frees the calling thread's empty pages and segments and returns unused memory to the system.
void collect_free_memory(std::chrono::steady_clock::time_point deadline) {
  mi_collect(true);
  release_free_spans(deadline);
}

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

// The allocator's aligned calls (2.0.9) hand a request whose size is a power of two from 256 to 1024 bytes, aligned
// from 256 up to that size, a plain small block, as if such blocks lay on their size's boundary: they lie 0x80 or
// 0x180 past it, every time (a page's first block starts 0x80 past a boundary, so small blocks of a power-of-two
// size keep their size's alignment only up to 128). Its call that takes an offset checks the address it would hand
// out instead, and pads the request where it is not aligned: every request aligned past 128 goes through that call,
// which is what the aligned calls do with all of them but those the fault takes. Alignments up to 128 keep the
// aligned calls' fast path, which the checked call would leave for its padded one whenever a page's free list needs
// refilling (a third slower over a batch of 256-byte blocks aligned to 64). Either way the blocks are the
// allocator's own aligned ones: free, realloc and malloc_usable_size read them as they always did.
constexpr std::size_t kSmallBlockAlignment = 128;

void* aligned_block(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= kSmallBlockAlignment) return mi_malloc_aligned(size, alignment);
  return mi_malloc_aligned_at(size, alignment, 0);
}

// Not std::has_single_bit: without a popcount instruction in the target it is a library call.
constexpr bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  void* p = aligned_block(size, static_cast<std::size_t>(alignment));
  if (p == nullptr) [[unlikely]] out_of_memory(size);
  return p;
}

}  // namespace

// The shared library takes over malloc and its kin by interposition: it is loaded before the C library, and a symbol
// is looked up in the executable first, then in the libraries in load order, for every library the process loads.
// Its aligned entry points are replaced here, in the executable, so the libraries (the Vulkan driver, SDL, the
// validation layer) get aligned blocks too. A request whose alignment is not a power of two keeps the library's own
// answer (none, or an unaligned block where it reads 0 as no alignment); valloc and pvalloc align to a page, past
// where the fault reaches, and stay the library's.
extern "C" {
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
int __posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept;
void* _aligned_malloc(std::size_t alignment, std::size_t size) noexcept;

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = aligned_block(size, alignment);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return is_power_of_two(alignment) ? aligned_block(size, alignment) : mi_aligned_alloc(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return is_power_of_two(alignment) ? aligned_block(size, alignment) : mi_memalign(alignment, size);
}
// The C library's name for memalign, and two more names the allocator answers to (the last one, a Windows name,
// with the alignment first, as the allocator takes it).
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }
int __posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  return posix_memalign(block, alignment, size);
}
void* _aligned_malloc(std::size_t alignment, std::size_t size) noexcept { return aligned_alloc(alignment, size); }
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return aligned_block(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return aligned_block(size, static_cast<std::size_t>(alignment));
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
