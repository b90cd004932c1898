// The process allocator: its entry points as the program and every library loaded into it reach them, and where its
// give-back may release ranges inside its segments.

#include "base/allocator/huge_pages.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One way to ask for an aligned block, and the way to free what it gave.
struct AlignedEntry {
  std::string name;
  void* (*allocate)(void* c_entry, std::size_t size, std::size_t alignment);
  void (*release)(void* block, std::size_t size, std::size_t alignment);
  void* c_entry = nullptr;         // the C entry point as a library finds it
  std::size_t only_alignment = 0;  // a page, for those that take no alignment; 0: any
  bool whole_alignments = false;   // sizes a multiple of the alignment only (C11's aligned_alloc)
  bool frees_as_c = false;         // free, realloc and malloc_usable_size apply
};

using PosixMemalign = int (*)(void**, std::size_t, std::size_t);
using Memalign = void* (*)(std::size_t, std::size_t);
using Valloc = void* (*)(std::size_t);

void free_c(void* block, std::size_t, std::size_t) { std::free(block); }

std::vector<AlignedEntry> aligned_entries() {
  std::vector<AlignedEntry> entries = {
      {"operator new", [](void*, std::size_t s, std::size_t a) { return ::operator new(s, std::align_val_t{a}); },
       [](void* p, std::size_t s, std::size_t a) { ::operator delete(p, s, std::align_val_t{a}); }},
      {"operator new[]", [](void*, std::size_t s, std::size_t a) { return ::operator new[](s, std::align_val_t{a}); },
       [](void* p, std::size_t, std::size_t a) { ::operator delete[](p, std::align_val_t{a}); }},
      {"operator new nothrow",
       [](void*, std::size_t s, std::size_t a) { return ::operator new(s, std::align_val_t{a}, std::nothrow); },
       [](void* p, std::size_t, std::size_t a) { ::operator delete(p, std::align_val_t{a}, std::nothrow); }},
      {"operator new[] nothrow",
       [](void*, std::size_t s, std::size_t a) { return ::operator new[](s, std::align_val_t{a}, std::nothrow); },
       [](void* p, std::size_t, std::size_t a) { ::operator delete[](p, std::align_val_t{a}, std::nothrow); }},
  };
  const auto posix_memalign_like = [](void* f, std::size_t s, std::size_t a) -> void* {
    void* block = nullptr;
    return reinterpret_cast<PosixMemalign>(f)(&block, a, s) == 0 ? block : nullptr;
  };
  const auto memalign_like = [](void* f, std::size_t s, std::size_t a) { return reinterpret_cast<Memalign>(f)(a, s); };
  const auto valloc_like = [](void* f, std::size_t s, std::size_t) { return reinterpret_cast<Valloc>(f)(s); };
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct CEntry {
    const char* name;
    void* (*allocate)(void*, std::size_t, std::size_t);
    std::size_t only_alignment;
    bool whole_alignments;
  };
  std::vector<CEntry> c_entries = {{"posix_memalign", posix_memalign_like, 0, false},
                                   {"aligned_alloc", memalign_like, 0, true},
                                   {"memalign", memalign_like, 0, false},
                                   {"__libc_memalign", memalign_like, 0, false},
                                   {"valloc", valloc_like, page, false},
                                   {"pvalloc", valloc_like, page, false}};
#ifdef BRICKRAY_HAS_ALLOCATOR
  // Names only the process allocator answers to (the last one takes the alignment first).
  c_entries.push_back({"__posix_memalign", posix_memalign_like, 0, false});
  c_entries.push_back({"_aligned_malloc", memalign_like, 0, false});
#endif
  for (const CEntry& c : c_entries) {
    void* found = dlsym(RTLD_DEFAULT, c.name);
    EXPECT_NE(found, nullptr) << c.name << " is not in the process";
    if (found != nullptr)
      entries.push_back({c.name, c.allocate, &free_c, found, c.only_alignment, c.whole_alignments, true});
  }
  return entries;
}

// Every aligned entry point the process answers, looked up as a library loaded into it finds it, returns blocks on
// the boundary asked for, that do not overlap, usable over their whole size, and that malloc_usable_size, realloc and
// free read as any other. The allocator's own aligned calls placed a power-of-two size from 256 to 1024 bytes aligned
// from 256 up to that size 0x80 or 0x180 past the boundary, every time.
TEST(ProcessAllocator, AlignedEntryPointsReturnAlignedUsableBlocks) {
  constexpr std::size_t kSizes[] = {8, 24, 100, 128, 256, 384, 512, 1000, 1024, 2048, 4096, 5000, 16384, 65536};
  constexpr int kBlocks = 8;
  for (const AlignedEntry& entry : aligned_entries()) {
    for (std::size_t alignment = 16; alignment <= 4096; alignment *= 2) {
      if (entry.only_alignment != 0 && alignment != entry.only_alignment) continue;
      for (const std::size_t size : kSizes) {
        if (entry.whole_alignments && size % alignment != 0) continue;
        SCOPED_TRACE(entry.name + "(size " + std::to_string(size) + ", alignment " + std::to_string(alignment) + ")");
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < kBlocks; ++i) {
          auto* block = static_cast<unsigned char*>(entry.allocate(entry.c_entry, size, alignment));
          ASSERT_NE(block, nullptr);
          EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << "at " << static_cast<void*>(block);
          std::memset(block, i + 1, size);
          blocks.push_back(block);
        }
        for (int i = 0; i < kBlocks; ++i) {
          const std::vector<unsigned char> expected(size, static_cast<unsigned char>(i + 1));
          EXPECT_EQ(std::memcmp(blocks[i], expected.data(), size), 0) << "block " << i << " was overwritten";
        }
        if (entry.frees_as_c) {
          EXPECT_GE(malloc_usable_size(blocks[0]), size);
          std::memset(blocks[0], 0x5a, malloc_usable_size(blocks[0]));
          for (const std::size_t new_size : {size / 2 + 1, 3 * size}) {
            const std::size_t kept = std::min(size / 2 + 1, new_size);
            auto* moved = static_cast<unsigned char*>(std::realloc(blocks[0], new_size));
            ASSERT_NE(moved, nullptr);
            blocks[0] = moved;
            const std::vector<unsigned char> expected(kept, 0x5a);
            EXPECT_EQ(std::memcmp(moved, expected.data(), kept), 0) << "realloc to " << new_size << " lost contents";
            EXPECT_GE(malloc_usable_size(moved), new_size);
            std::memset(moved, 0x5a, new_size);
          }
        }
        for (unsigned char* block : blocks) entry.release(block, size, alignment);
      }
    }
  }
}

// The give-back releases ranges inside the allocator's segments only where none can be in explicit huge pages: a
// range released there and touched again once the pool is empty stops the program. The kernel hands them out from
// its persistent pool and, while the overcommit setting allows, as surplus pages that count in the total only while
// they are out; readings of another default size say nothing of the 2 MiB pages the allocator asks for.
TEST(ProcessAllocator, ReleasesInsideSegmentsOnlyWhereNoExplicitHugePageCanBackThem) {
  const auto meminfo = [](std::string_view total, std::string_view surplus, std::string_view page_kib) {
    return "MemTotal:       24567432 kB\nAnonHugePages:         0 kB\nHugePages_Total:   " + std::string(total) +
           "\nHugePages_Free:        0\nHugePages_Rsvd:        0\nHugePages_Surp:    " + std::string(surplus) +
           "\nHugepagesize:       " + std::string(page_kib) + " kB\nHugetlb:               0 kB\n";
  };
  const std::string none = meminfo("0", "0", "2048");
  struct Case {
    const char* what;
    std::optional<std::string> meminfo;
    std::optional<std::string> overcommit;
    bool release;
  };
  const Case cases[] = {
      {"no pool, none on demand", none, "0\n", true},
      {"a persistent pool", meminfo("16", "0", "2048"), "0\n", false},
      {"surplus pages on demand, none out yet", none, "64\n", false},
      {"surplus pages still out after the setting went back to 0", meminfo("4", "4", "2048"), "0\n", false},
      {"a surplus reading alone", meminfo("0", "4", "2048"), "0\n", false},
      {"readings of 1 GiB pages", meminfo("0", "0", "1048576"), "0\n", false},
      {"meminfo unreadable", std::nullopt, "0\n", false},
      {"overcommit setting unreadable", none, std::nullopt, false},
      {"no huge-page lines (a kernel without them)", "MemTotal:       24567432 kB\n", "0\n", false},
      {"a total that is not a number", meminfo("x", "0", "2048"), "0\n", false},
      {"an empty overcommit setting", none, "", false},
      {"a key that only starts the same", "HugePages_Totally: 0\n" + none, "0\n", true},
      {"the last line without its newline", "HugePages_Total: 0\nHugePages_Surp: 0\nHugepagesize: 2048", "0", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> meminfo_text =
        c.meminfo ? std::optional<std::string_view>(*c.meminfo) : std::nullopt;
    const std::optional<std::string_view> overcommit_text =
        c.overcommit ? std::optional<std::string_view>(*c.overcommit) : std::nullopt;
    EXPECT_EQ(base::allocator::may_release_inside_segments(meminfo_text, overcommit_text), c.release) << c.what;
  }
}

}  // namespace
