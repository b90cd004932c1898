#pragma once
// Internal to Kestrine: the arena a command buffer records into.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrine::internal {

// Everything a command buffer records lives in entries of its arena. Blocks never move once allocated, so closures
// and change records are never relocated; entries are destroyed in the order they were written.
//
// An arena grows into the blocks of arenas released before it, and recording takes no lock and no atomic operation for
// that, growth included: each recording thread keeps its spare blocks in a home of its own, in a part of it only that
// thread touches. A released arena's blocks go back to the home its blocks were taken on: straight in when that home's
// thread releases it (a buffer dropped unsubmitted, one whose last command it ran itself), else (the worker that
// retires a buffer's last command, a buffer moved to another thread) onto the home's list of returned blocks, which its
// thread takes in when it next submits or releases an arena (take_in_spare_blocks). A thread claims a home when it
// first submits, or releases an arena grown where no home was held (such an arena's blocks are freed); it lets the home
// go when it ends, freeing what it kept, and a later thread takes the home over. Each home keeps a bounded number of
// bytes, and the process's give-back of its free memory empties the homes (see command_arena.cpp).
struct ArenaEntry {
  ArenaEntry* next_entry = nullptr;
  virtual ~ArenaEntry() = default;
};

// The header of an arena's block; kept blocks are chained through it too.
struct ArenaBlock {
  ArenaBlock* next;
  std::size_t size;
};

// A recording thread's spare blocks (defined in command_arena.cpp).
struct BlockHome;
// What one home keeps at most: the blocks its thread holds, and those returned to it that it has not taken in yet.
// A short command records about 150 bytes, so a home holds the blocks of a buffer of about ten thousand of them.
inline constexpr std::size_t spare_kept_limit = std::size_t{4} << 20;
inline constexpr std::size_t spare_returned_limit = std::size_t{4} << 20;

// Called by a thread that submits: claims its home if it holds none, takes in the blocks other threads returned to it
// and, once the process asked for its free memory back, frees what it keeps.
void take_in_spare_blocks();

class CommandArena {
 public:
  // Where an entry goes. What the recording and submitting thread reads (view records, command entries; other threads
  // read only the changes of write records, once per derived update) is kept apart from what the threads running the
  // commands read (closures): a released arena's blocks are reused by the next buffer recorded, and a line another
  // thread has read since has to be taken back from it before it is written again, on the path of every command
  // recorded.
  enum class Place : std::uint8_t { recorder, runner };

  CommandArena() = default;
  CommandArena(CommandArena&& other) noexcept { *this = std::move(other); }
  CommandArena& operator=(CommandArena&& other) noexcept;
  CommandArena(const CommandArena&) = delete;
  CommandArena& operator=(const CommandArena&) = delete;
  ~CommandArena() { release(); }

  // `destroyed`: whether the arena's release destroys the entry. One that owns nothing by then (an ordinary command's
  // entry: its closure and views are entries of their own; a view record, whose object its buffer lets go of; a
  // closure or change with nothing to destroy) is never destroyed, which spares the release a call per command.
  template <class T, Place place = Place::recorder, bool destroyed = true, class... Args>
  T* emplace(Args&&... args) {
    static_assert(std::is_base_of_v<ArenaEntry, T>);
    void* memory = allocate(regions_[static_cast<std::size_t>(place)], sizeof(T), alignof(T));
    T* entry = ::new (memory) T(std::forward<Args>(args)...);
    if constexpr (destroyed) link(entry);
    return entry;
  }
  template <class T, Place place = Place::recorder, class... Args>
  T* emplace_unowning(Args&&... args) {
    return emplace<T, place, false>(std::forward<Args>(args)...);
  }
  // Destroys every entry in writing order and frees the blocks.
  void release();

 private:
  // The blocks of one place, the newest first.
  struct Region {
    ArenaBlock* blocks = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    std::size_t next_block = 2048;
  };
  // Every command records a few entries: the common case (room left in the block) stays inline.
  void* allocate(Region& region, std::size_t size, std::size_t align) {
    char* at =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(region.cursor) + align - 1) & ~(align - 1));
    if (region.cursor != nullptr && at + size <= region.end) {
      region.cursor = at + size;
      return at;
    }
    return allocate_block(region, size, align);
  }
  void* allocate_block(Region& region, std::size_t size, std::size_t align);
  void link(ArenaEntry* entry) {
    if (last_ != nullptr) {
      last_->next_entry = entry;
    } else {
      first_ = entry;
    }
    last_ = entry;
  }
  Region regions_[2];
  ArenaEntry* first_ = nullptr;
  ArenaEntry* last_ = nullptr;
  // Where the blocks go back to: the home its first block was taken on; none where no home was held.
  BlockHome* home_ = nullptr;
};

}  // namespace kestrine::internal
