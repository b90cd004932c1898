// The command arena, and recording commands and mappings into a command buffer.

#include "kestrine/internal/command_arena.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <sanitizer/asan_interface.h>

#include "kestrine/context.h"
#include "kestrine/internal/mapping_state.h"

namespace kestrine {
namespace internal {

namespace {

constexpr std::size_t first_block = 2048;
constexpr std::size_t last_block = std::size_t{1} << 20;

// The blocks of released arenas, kept for the buffers recorded next. A burst of short commands writes a block's
// worth of records per few dozen commands: into fresh memory, every line of it misses the caches (and every page
// faults in), and the first atomic operation after those writes (recording the next view) waits for all of them.
// Only blocks of the growth sizes are kept, at most `limit` bytes in all; any thread may release an arena.
class SpareBlocks {
 public:
  // A kept block of `size` bytes, or null.
  void* take(std::size_t size) {
    const std::size_t c = size_class(size);
    if (c == none) return nullptr;
    std::lock_guard lock(mutex_);
    Kept* block = heads_[c];
    if (block == nullptr) return nullptr;
    heads_[c] = block->next;
    kept_ -= size;
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
  }
  // Keeps the block if there is room; false when the caller is to free it.
  bool give(void* memory, std::size_t size) {
    const std::size_t c = size_class(size);
    if (c == none) return false;
    std::lock_guard lock(mutex_);
    if (kept_ + size > limit) return false;
    auto* block = static_cast<Kept*>(memory);
    block->next = heads_[c];
    heads_[c] = block;
    kept_ += size;
    // Under the address sanitizer, a use of a released arena's entries still shows as the fault it is.
    ASAN_POISON_MEMORY_REGION(block + 1, size - sizeof(Kept));
    return true;
  }

 private:
  struct Kept {
    Kept* next;
  };
  static constexpr std::size_t none = ~std::size_t{0};
  static constexpr std::size_t classes = std::countr_zero(last_block) - std::countr_zero(first_block) + 1;
  static constexpr std::size_t limit = std::size_t{8} << 20;
  static std::size_t size_class(std::size_t size) {
    if (size < first_block || size > last_block || !std::has_single_bit(size)) return none;
    return static_cast<std::size_t>(std::countr_zero(size) - std::countr_zero(first_block));
  }
  std::mutex mutex_;
  std::array<Kept*, classes> heads_{};
  std::size_t kept_ = 0;
};

// Never destroyed: arenas may be released by the destructors of other static objects.
SpareBlocks& spare_blocks() {
  static auto* spare = new SpareBlocks();
  return *spare;
}

}  // namespace

CommandArena& CommandArena::operator=(CommandArena&& other) noexcept {
  if (this != &other) {
    release();
    for (std::size_t i = 0; i < std::size(regions_); ++i) regions_[i] = std::exchange(other.regions_[i], Region{});
    first_ = std::exchange(other.first_, nullptr);
    last_ = std::exchange(other.last_, nullptr);
  }
  return *this;
}

void* CommandArena::allocate_block(Region& region, std::size_t size, std::size_t align) {
  auto aligned = [&](char* p) {
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(std::uintptr_t{align} - 1));
  };
  // A new block; the old ones stay where they are, so nothing recorded ever moves.
  const std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  std::size_t block_size = std::max(region.next_block, header + size + align);
  region.next_block = std::min(block_size * 2, last_block);
  void* memory = spare_blocks().take(block_size);
  auto* block = static_cast<Block*>(memory != nullptr ? memory : ::operator new(block_size));
  block->next = region.blocks;
  block->size = block_size;
  region.blocks = block;
  region.cursor = reinterpret_cast<char*>(block) + header;
  region.end = reinterpret_cast<char*>(block) + block_size;
  char* at = aligned(region.cursor);
  region.cursor = at + size;
  return at;
}

void CommandArena::release(Region& region) {
  Block* block = std::exchange(region.blocks, nullptr);
  while (block != nullptr) {
    Block* next = block->next;
    if (!spare_blocks().give(block, block->size)) ::operator delete(block);
    block = next;
  }
  region = Region{};
}

void CommandArena::release() {
  ArenaEntry* entry = std::exchange(first_, nullptr);
  last_ = nullptr;
  while (entry != nullptr) {
    ArenaEntry* next = entry->next_entry;
    entry->~ArenaEntry();
    entry = next;
  }
  for (Region& region : regions_) release(region);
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
