// The command arena, and recording commands and mappings into a command buffer.

#include "kestrine/internal/command_arena.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sanitizer/asan_interface.h>

#include "base/memory.h"
#include "kestrine/context.h"
#include "kestrine/internal/mapping_state.h"
#include "kestrine/internal/test_access.h"

namespace kestrine {
namespace internal {

namespace {

constexpr std::size_t first_block = 2048;
constexpr std::size_t last_block = std::size_t{1} << 20;

// Only blocks of the growth sizes are kept, by size.
constexpr std::size_t no_class = ~std::size_t{0};
constexpr std::size_t classes = std::countr_zero(last_block) - std::countr_zero(first_block) + 1;
std::size_t size_class(std::size_t size) {
  if (size < first_block || size > last_block || !std::has_single_bit(size)) return no_class;
  return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(first_block));
}

// The returned list of a home no thread holds: what is returned to it is freed.
ArenaBlock closed_marker{};
ArenaBlock* const closed = &closed_marker;

// Under the address sanitizer, a use of a released arena's entries still shows as the fault it is.
void poison(ArenaBlock* block) { ASAN_POISON_MEMORY_REGION(block + 1, block->size - sizeof(ArenaBlock)); }
void free_block(ArenaBlock* block) {
  ASAN_UNPOISON_MEMORY_REGION(block, block->size);
  ::operator delete(block);
}
std::size_t free_chain(ArenaBlock* block) {
  std::size_t bytes = 0;
  while (block != nullptr) {
    ArenaBlock* next = block->next;
    bytes += block->size;
    free_block(block);
    block = next;
  }
  return bytes;
}

}  // namespace

// The blocks of released arenas, kept for the arenas its thread records next. A burst of short commands writes a
// block's worth of records per few dozen commands: into fresh memory, every line of it misses the caches (and every
// page faults in), and the first atomic operation after those writes (recording the next view) waits for all of them.
//
// The part its thread alone touches is plain data, which can hold no atomic and no lock: growing an arena takes only
// from it. The part other threads touch lies on a page of its own, so the two never share a line, and a test can
// forbid writes to it while an arena grows (TestAccess::shared_home_ranges).
struct SpareShelf {
  std::array<ArenaBlock*, classes> spare{};
  std::size_t kept = 0;
};
static_assert(std::is_trivially_copyable_v<SpareShelf>, "what growth touches holds no atomic and no lock");

constexpr std::size_t home_page = 4096;

struct alignas(home_page) BlockHome {
  // Touched only by the thread that holds the home.
  SpareShelf own;
  // Blocks of the home's arenas released on other threads, newest first; `closed` while no thread holds the home.
  alignas(home_page) std::atomic<ArenaBlock*> returned{closed};
  std::atomic<std::size_t> returned_bytes{0};
  // Set when the process asks for its free memory back: the home's thread frees what it keeps when it next looks.
  std::atomic<bool> give_back{false};
  std::atomic<bool> held{false};
  // The next home in the list of every home, set before the home is published. Homes are never freed: an arena
  // released after its thread ended still returns its blocks to its home (which frees them, or which a later thread
  // holds by then), and there are never more homes than threads that held one at once.
  BlockHome* next_home = nullptr;
};
static_assert(offsetof(BlockHome, returned) == home_page && sizeof(BlockHome) == 2 * home_page);

namespace {

std::atomic<BlockHome*> homes{nullptr};

constinit thread_local BlockHome* current_home = nullptr;
// Set once this thread let its home go (it is ending): it claims none again.
constinit thread_local bool home_let_go = false;

struct SpareCounts {
  std::uint64_t shared_operations = 0;
  std::uint64_t reused = 0;
};
// For tests: what this thread did to state other threads share (atomic operations on homes) and how many blocks its
// arenas grew into from its home.
constinit thread_local SpareCounts counts;

// Lets this thread's home go when the thread ends.
struct HomeLease {
  HomeLease() = default;
  HomeLease(const HomeLease&) = delete;
  HomeLease& operator=(const HomeLease&) = delete;
  ~HomeLease();
};
thread_local HomeLease lease;

// Keeps a released block in this thread's home if there is room, else frees it.
void keep(SpareShelf& own, ArenaBlock* block) {
  if (own.kept + block->size > spare_kept_limit) {
    free_block(block);
    return;
  }
  ArenaBlock*& head = own.spare[size_class(block->size)];
  block->next = head;
  head = block;
  own.kept += block->size;
  poison(block);
}

void free_kept(SpareShelf& own) {
  for (ArenaBlock*& head : own.spare) free_chain(std::exchange(head, nullptr));
  own.kept = 0;
}

// Empties the returned list of a home unless it is closed; returns what was on it.
ArenaBlock* take_returned(BlockHome& home) {
  ArenaBlock* head = home.returned.load(std::memory_order_relaxed);
  while (head != nullptr && head != closed &&
         !home.returned.compare_exchange_weak(head, nullptr, std::memory_order_acquire, std::memory_order_relaxed)) {
  }
  return head == closed ? nullptr : head;
}

// Run by the home's thread.
void take_in(BlockHome& home) {
  ++counts.shared_operations;
  if (home.give_back.load(std::memory_order_relaxed) && home.give_back.exchange(false, std::memory_order_relaxed)) {
    free_kept(home.own);
  }
  if (home.returned.load(std::memory_order_relaxed) == nullptr) return;
  ArenaBlock* block = home.returned.exchange(nullptr, std::memory_order_acquire);
  std::size_t bytes = 0;
  while (block != nullptr) {
    ArenaBlock* next = block->next;
    bytes += block->size;
    keep(home.own, block);
    block = next;
  }
  home.returned_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// Run by another thread than the home's: the blocks `first` to `last` (whose `next` is null) go onto its returned
// list if there is room.
void return_to(BlockHome& home, ArenaBlock* first, ArenaBlock* last, std::size_t bytes) {
  ++counts.shared_operations;
  if (home.returned_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > spare_returned_limit) {
    home.returned_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    free_chain(first);
    return;
  }
  ArenaBlock* head = home.returned.load(std::memory_order_relaxed);
  do {
    if (head == closed) {
      last->next = nullptr;
      home.returned_bytes.fetch_sub(bytes, std::memory_order_relaxed);
      free_chain(first);
      return;
    }
    last->next = head;
  } while (!home.returned.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

// What the caches of freed memory give back when the process asks: the returned blocks at once, and what each home's
// thread keeps when it next looks (a thread that records no more keeps its blocks until it ends).
void give_back_spare_blocks() {
  for (BlockHome* home = homes.load(std::memory_order_acquire); home != nullptr; home = home->next_home) {
    home->returned_bytes.fetch_sub(free_chain(take_returned(*home)), std::memory_order_relaxed);
    home->give_back.store(true, std::memory_order_relaxed);
  }
}

BlockHome* claim_home() {
  ++counts.shared_operations;
  [[maybe_unused]] HomeLease& ends_with_thread = lease;
  [[maybe_unused]] static const bool added = (base::add_free_memory_cache(&give_back_spare_blocks), true);
  BlockHome* home = homes.load(std::memory_order_acquire);
  for (; home != nullptr; home = home->next_home) {
    bool held = false;
    if (!home->held.load(std::memory_order_relaxed) &&
        home->held.compare_exchange_strong(held, true, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
  }
  if (home == nullptr) {
    home = new BlockHome();
    home->held.store(true, std::memory_order_relaxed);
    home->next_home = homes.load(std::memory_order_relaxed);
    while (!homes.compare_exchange_weak(home->next_home, home, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
  }
  home->give_back.store(false, std::memory_order_relaxed);
  home->returned.store(nullptr, std::memory_order_release);
  current_home = home;
  return home;
}

HomeLease::~HomeLease() {
  home_let_go = true;
  BlockHome* home = std::exchange(current_home, nullptr);
  if (home == nullptr) return;
  free_kept(home->own);
  home->returned_bytes.fetch_sub(free_chain(home->returned.exchange(closed, std::memory_order_acquire)),
                                 std::memory_order_relaxed);
  home->held.store(false, std::memory_order_release);
}

// Takes a kept block of `size` bytes out of this thread's home, if it has one.
ArenaBlock* take_spare(SpareShelf& own, std::size_t size) {
  const std::size_t c = size_class(size);
  if (c == no_class) return nullptr;
  ArenaBlock* block = own.spare[c];
  if (block == nullptr) return nullptr;
  own.spare[c] = block->next;
  own.kept -= size;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  ++counts.reused;
  return block;
}

}  // namespace

void take_in_spare_blocks() {
  BlockHome* home = current_home;
  if (home == nullptr) {
    if (home_let_go) return;
    home = claim_home();
  }
  take_in(*home);
}

CommandArena& CommandArena::operator=(CommandArena&& other) noexcept {
  if (this != &other) {
    release();
    for (std::size_t i = 0; i < std::size(regions_); ++i) regions_[i] = std::exchange(other.regions_[i], Region{});
    first_ = std::exchange(other.first_, nullptr);
    last_ = std::exchange(other.last_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

// Touches no state another thread may touch: see the top of command_arena.h.
void* CommandArena::allocate_block(Region& region, std::size_t size, std::size_t align) {
  auto aligned = [&](char* p) {
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(std::uintptr_t{align} - 1));
  };
  // A new block; the old ones stay where they are, so nothing recorded ever moves.
  const std::size_t header =
      (sizeof(ArenaBlock) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  std::size_t block_size = std::max(region.next_block, header + size + align);
  region.next_block = std::min(block_size * 2, last_block);
  BlockHome* home = current_home;
  if (home_ == nullptr) home_ = home;
  ArenaBlock* block = home != nullptr ? take_spare(home->own, block_size) : nullptr;
  if (block == nullptr) block = static_cast<ArenaBlock*>(::operator new(block_size));
  block->next = region.blocks;
  block->size = block_size;
  region.blocks = block;
  region.cursor = reinterpret_cast<char*>(block) + header;
  region.end = reinterpret_cast<char*>(block) + block_size;
  char* at = aligned(region.cursor);
  region.cursor = at + size;
  return at;
}

void CommandArena::release() {
  ArenaEntry* entry = std::exchange(first_, nullptr);
  last_ = nullptr;
  while (entry != nullptr) {
    ArenaEntry* next = entry->next_entry;
    entry->~ArenaEntry();
    entry = next;
  }
  // The blocks of both places that may be kept, in one chain.
  ArenaBlock* first = nullptr;
  ArenaBlock* last = nullptr;
  std::size_t bytes = 0;
  for (Region& region : regions_) {
    ArenaBlock* block = std::exchange(region, Region{}).blocks;
    while (block != nullptr) {
      ArenaBlock* next = block->next;
      if (size_class(block->size) == no_class) {
        ::operator delete(block);
      } else {
        block->next = first;
        first = block;
        if (last == nullptr) last = block;
        bytes += block->size;
        poison(block);
      }
      block = next;
    }
  }
  BlockHome* home = std::exchange(home_, nullptr);
  if (first == nullptr) return;
  BlockHome* mine = current_home;
  if (home == nullptr) {
    // Grown where no home was held: most likely on this thread, which then holds one for the arenas it grows next.
    if (mine == nullptr && !home_let_go) claim_home();
    free_chain(first);
  } else if (home != mine) {
    return_to(*home, first, last, bytes);
  } else {
    while (first != nullptr) keep(mine->own, std::exchange(first, first->next));
    take_in(*mine);
  }
}

TestAccess::SpareBlocks TestAccess::spare_blocks() {
  const BlockHome* home = current_home;
  return SpareBlocks{counts.shared_operations, counts.reused, home != nullptr ? home->own.kept : 0,
                     home != nullptr ? home->returned_bytes.load(std::memory_order_relaxed) : 0};
}

std::vector<TestAccess::Range> TestAccess::own_spare_ranges() {
  std::vector<Range> ranges;
  BlockHome* home = current_home;
  if (home == nullptr) return ranges;
  ranges.push_back({&home->own, sizeof(home->own)});
  for (const ArenaBlock* head : home->own.spare)
    for (const ArenaBlock* block = head; block != nullptr; block = block->next) ranges.push_back({block, block->size});
  return ranges;
}

std::vector<TestAccess::Range> TestAccess::shared_home_ranges() {
  std::vector<Range> ranges;
  for (const BlockHome* home = homes.load(std::memory_order_acquire); home != nullptr; home = home->next_home) {
    ranges.push_back({&home->returned, sizeof(BlockHome) - offsetof(BlockHome, returned)});
  }
  return ranges;
}

std::size_t TestAccess::block_homes() {
  std::size_t count = 0;
  for (const BlockHome* home = homes.load(std::memory_order_acquire); home != nullptr; home = home->next_home) ++count;
  return count;
}

std::size_t TestAccess::unheld_home_bytes() {
  std::size_t bytes = 0;
  for (const BlockHome* home = homes.load(std::memory_order_acquire); home != nullptr; home = home->next_home) {
    if (!home->held.load(std::memory_order_acquire)) {
      bytes += home->own.kept + home->returned_bytes.load(std::memory_order_relaxed);
    }
  }
  return bytes;
}

}  // namespace internal

using namespace internal;

ViewRecord* ViewDescriptorBase::record(CommandArena& arena) {
  if (used_.exchange(true, std::memory_order_acq_rel)) {
    base::fatal(fmt::format("Attempted to reuse view descriptor{}", quoted(label_of(label_))));
  }
  return write_record(arena);
}

ViewRecord* CommandBuffer::add_views(std::span<const DescriptorArg> views) {
  ViewRecord* first = nullptr;
  ViewRecord* previous = nullptr;
  for (const DescriptorArg& arg : views) {
    ViewRecord* record = arg.get()->record(arena_);
    if (previous != nullptr) {
      previous->next_view = record;
    } else {
      first = record;
    }
    previous = record;
  }
  return first;
}

MappingStateRef CommandBuffer::add_map_command(ViewDescriptorBase& descriptor) {
  // Recorded first (a spent descriptor stops here): the record then holds the object.
  DescriptorArg arg(descriptor);
  ViewRecord* first_view = add_views(std::span<const DescriptorArg>(&arg, 1));
  const Object& object = first_view->object;
  auto* state = new MappingState();
  state->label = object.record()->label;
  state->context_id = object.context_id();
  state->holder.store(current_thread_tag(), std::memory_order_relaxed);
  MappingStateRef mapping_ref(state);
  MappingStateRef command_ref(state);  // the second of the two initial references
  auto* command = arena_.emplace<CommandEntry>();
  command->first_view = first_view;
  command->label = "Map format";
  command->kind = PayloadKind::map;
  command->state = std::move(command_ref);
  append(command);
  return mapping_ref;
}

}  // namespace kestrine
