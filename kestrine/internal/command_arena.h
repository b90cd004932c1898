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
  CommandArena() = default;
  CommandArena(CommandArena&& other) noexcept { *this = std::move(other); }
  CommandArena& operator=(CommandArena&& other) noexcept;
  CommandArena(const CommandArena&) = delete;
  CommandArena& operator=(const CommandArena&) = delete;
  ~CommandArena() { release(); }

  template <class T, class... Args>
  T* emplace(Args&&... args) {
    static_assert(std::is_base_of_v<ArenaEntry, T>);
    void* memory = allocate(sizeof(T), alignof(T));
    T* entry = ::new (memory) T(std::forward<Args>(args)...);
    link(entry);
    return entry;
  }
  // For an entry that owns nothing, whatever happens to it (an ordinary command's entry: its closure and views are
  // entries of their own): it is never destroyed, which spares the arena's release a call per command.
  template <class T, class... Args>
  T* emplace_unowning(Args&&... args) {
    static_assert(std::is_base_of_v<ArenaEntry, T>);
    void* memory = allocate(sizeof(T), alignof(T));
    return ::new (memory) T(std::forward<Args>(args)...);
  }
  // Destroys every entry in writing order and frees the blocks.
  void release();

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  // Every command records a few entries: the common case (room left in the block) stays inline.
  void* allocate(std::size_t size, std::size_t align) {
    char* at = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(cursor_) + align - 1) & ~(align - 1));
    if (cursor_ != nullptr && at + size <= end_) {
      cursor_ = at + size;
      return at;
    }
    return allocate_block(size, align);
  }
  void* allocate_block(std::size_t size, std::size_t align);
  void link(ArenaEntry* entry) {
    if (last_ != nullptr) {
      last_->next_entry = entry;
    } else {
      first_ = entry;
    }
    last_ = entry;
  }
  Block* blocks_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  ArenaEntry* first_ = nullptr;
  ArenaEntry* last_ = nullptr;
  std::size_t next_block_ = 2048;
};

}  // namespace kestrine::internal
