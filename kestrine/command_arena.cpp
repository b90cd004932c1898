// The command arena, and recording commands and mappings into a command buffer.

#include "kestrine/internal/command_arena.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "kestrine/context.h"
#include "kestrine/internal/mapping_state.h"

namespace kestrine {
namespace internal {

CommandArena& CommandArena::operator=(CommandArena&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::exchange(other.blocks_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    first_ = std::exchange(other.first_, nullptr);
    last_ = std::exchange(other.last_, nullptr);
    next_block_ = std::exchange(other.next_block_, 2048);
  }
  return *this;
}

void* CommandArena::allocate(std::size_t size, std::size_t align) {
  auto aligned = [&](char* p) {
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(std::uintptr_t{align} - 1));
  };
  if (cursor_ != nullptr) {
    char* at = aligned(cursor_);
    if (at + size <= end_) {
      cursor_ = at + size;
      return at;
    }
  }
  // A new block; the old ones stay where they are, so nothing recorded ever moves.
  const std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  std::size_t block_size = std::max(next_block_, header + size + align);
  next_block_ = std::min<std::size_t>(block_size * 2, 1 << 20);
  auto* block = static_cast<Block*>(::operator new(block_size));
  block->next = blocks_;
  block->size = block_size;
  blocks_ = block;
  cursor_ = reinterpret_cast<char*>(block) + header;
  end_ = reinterpret_cast<char*>(block) + block_size;
  char* at = aligned(cursor_);
  cursor_ = at + size;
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
  Block* block = std::exchange(blocks_, nullptr);
  while (block != nullptr) {
    Block* next = block->next;
    ::operator delete(block);
    block = next;
  }
  cursor_ = end_ = nullptr;
  next_block_ = 2048;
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
