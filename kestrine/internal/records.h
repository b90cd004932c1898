#pragma once
// Internal to Kestrine: what a command buffer records (views with their change records, closures, commands) and the
// view entries a running command borrows through.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/borrow.h"
#include "kestrine/internal/command_arena.h"
#include "kestrine/label.h"
#include "kestrine/object.h"

namespace kestrine {

class CommandContext;

namespace internal {

// One declared view of one command, as recorded into its buffer.
struct ViewRecord : ArenaEntry {
  ViewRecord(Object object, std::uint32_t slot, bool derived, bool is_mutable)
      : object(std::move(object)), slot(slot), derived(derived), is_mutable(is_mutable) {}
  std::uint64_t context_id() const { return object.context_id(); }
  // The write's change record; null for a read.
  virtual const void* change() const { return nullptr; }

  Object object;
  std::uint32_t slot;
  bool derived;
  bool is_mutable;
  ViewRecord* next_view = nullptr;
};

template <class C>
struct WriteRecord final : ViewRecord {
  WriteRecord(Object object, std::uint32_t slot, bool derived, C change)
      : ViewRecord(std::move(object), slot, derived, true), change_value(std::move(change)) {}
  const void* change() const override { return &change_value; }
  C change_value;
};

// Defined in kestrine/context.h, once CommandContext is complete.
struct ClosureEntry : ArenaEntry {
  // Takes the closure out (so its captures are released by the running command) and calls it with the context,
  // which it takes over. `pooled`: run by a pool worker for itself (see CommandContext::pooled_).
  virtual void call(CommandContext& context, bool pooled) = 0;
  // Releases the captures of a closure that will never run.
  virtual void discard() = 0;
};

template <class Fn>
struct TypedClosure final : ClosureEntry {
  template <class G>
  explicit TypedClosure(G&& closure) : fn(std::forward<G>(closure)) {}
  void call(CommandContext& context, bool pooled) override;
  void discard() override { fn.reset(); }
  std::optional<Fn> fn;
};

struct MappingState;
void release_mapping_state(MappingState* state);
// A mapping that moves may be on its way to another thread: from then on no thread is taken to hold it until one
// waits on it.
void mapping_moved(MappingState* state);

// A counted reference to a MappingState: shared by the Mapping and the map command (entry, then graph node).
class MappingStateRef {
 public:
  MappingStateRef() = default;
  explicit MappingStateRef(MappingState* state) : state_(state) {}  // adopts one reference
  MappingStateRef(const MappingStateRef& other);
  MappingStateRef(MappingStateRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  MappingStateRef& operator=(MappingStateRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MappingStateRef() {
    if (state_ != nullptr) release_mapping_state(state_);
  }
  MappingState* get() const { return state_; }
  MappingState* operator->() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }
  MappingState* leak() { return std::exchange(state_, nullptr); }

 private:
  MappingState* state_ = nullptr;
};

enum class PayloadKind : std::uint8_t { run, map, update };

struct CommandEntry final : ArenaEntry {
  CommandEntry* next_command = nullptr;
  ViewRecord* first_view = nullptr;
  Label label;
  PayloadKind kind = PayloadKind::run;
  ClosureEntry* closure = nullptr;
  MappingStateRef state;
};

// Lets go of the objects of a command's view records. A buffer's records hold their objects until it is submitted
// (the graph's nodes hold the slots from then on) or dropped.
inline void release_view_objects(const CommandEntry& command) {
  for (ViewRecord* view = command.first_view; view != nullptr; view = view->next_view) view->object = Object();
}

// The same for `first` and the commands after it.
inline void release_view_objects(CommandEntry* first) {
  for (CommandEntry* command = first; command != nullptr; command = command->next_command) {
    release_view_objects(*command);
  }
}

// Lets go of what the commands of an unsubmitted buffer hold, from `first` on, in the order they were recorded: each
// command's closure, then its views' objects. The objects go back to their context in that order, which decides the
// order their slots are reused in.
inline void release_unsubmitted(CommandEntry* first) {
  for (CommandEntry* command = first; command != nullptr; command = command->next_command) {
    if (command->closure != nullptr) command->closure->discard();
    release_view_objects(*command);
  }
}

// One view entry of a running command's context.
struct ViewEntry {
  void* value = nullptr;
  base::BorrowFlag borrow;
  std::uint32_t slot = 0;
  bool is_mutable = false;
};

// Where command contexts keep their view entries. A command takes a list and gives it back on the path of every
// command, so lists of up to `recycled_views` entries come from a small cache of the thread instead of the heap: at
// most `max_recycled` lists per thread, the rest go back to the heap. A list is handed out with fresh entries (free
// borrow counters) whatever the previous user left in it.
struct ViewLists {
  static constexpr std::uint32_t recycled_views = 4;
  static constexpr std::size_t max_recycled = 64;
  // Entries [0, count) made free, to be filled by the caller.
  static ViewEntry* take(std::uint32_t count);
  static void give(ViewEntry* list, std::uint32_t count);
  // Lists this thread keeps for reuse.
  static std::size_t kept();
};

[[noreturn]] void view_not_referenced(const Object& object, Label command, Label buffer);

}  // namespace internal
}  // namespace kestrine
