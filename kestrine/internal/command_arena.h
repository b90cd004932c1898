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
struct ArenaEntry {
  ArenaEntry* next_entry = nullptr;
  virtual ~ArenaEntry() = default;
};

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
  struct Block {
    Block* next;
    std::size_t size;
  };
  // The blocks of one place, the newest first.
  struct Region {
    Block* blocks = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    std::size_t next_block = 2048;
  };
  // Every command records a few entries: the common case (room left in the block) stays inline.
  static void* allocate(Region& region, std::size_t size, std::size_t align) {
    char* at =
        reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(region.cursor) + align - 1) & ~(align - 1));
    if (region.cursor != nullptr && at + size <= region.end) {
      region.cursor = at + size;
      return at;
    }
    return allocate_block(region, size, align);
  }
  static void* allocate_block(Region& region, std::size_t size, std::size_t align);
  static void release(Region& region);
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
};

}  // namespace kestrine::internal
