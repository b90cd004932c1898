#include "kestrine/context.h"


#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kestrine/small_vector.h"

namespace kestrine {
namespace detail {

namespace {
std::atomic<std::uint64_t> g_next_id{0};
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::uint64_t current_thread_tag() {
  static thread_local char tag;
  return reinterpret_cast<std::uintptr_t>(&tag);
}

std::uint64_t next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

std::string quoted(std::optional<std::string_view> label) {
  if (!label) return {};
  return fmt::format(" '{}'", *label);
}

std::string from_buffer(std::optional<std::string_view> label) {
  if (!label) return {};
  return fmt::format(" (from command buffer '{}')", *label);
}

namespace {
std::optional<std::string_view> label_of(const std::shared_ptr<const std::string>& label) {
  if (!label) return std::nullopt;
  return std::string_view(*label);
}
}  // namespace

void missing_derived_format(std::string_view type_name, const ObjectRecord& object) {
  base::fatal(fmt::format("Derived format {} of object{} did not exist", type_name, quoted(label_of(object.label))));
}

void view_not_referenced(const Object& object, Label command, Label buffer) {
  base::fatal(fmt::format("View{} was not referenced by command{}{}", quoted(object ? object.label() : std::nullopt),
                          quoted(command), from_buffer(buffer)));
}

// The channel through which released objects hand their primary slot back: a lock-free stack that the context
// drains (in send order) at its next submission. Sends after the context ended are dropped.
class ReleaseChannel {
 public:
  ~ReleaseChannel() {
    Node* node = head_.exchange(nullptr, std::memory_order_acquire);
    while (node != nullptr) delete std::exchange(node, node->next);
  }
  void send(std::uint32_t slot) {
    if (closed_.load(std::memory_order_acquire)) return;
    Node* node = new Node{slot, head_.load(std::memory_order_relaxed)};
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  template <class Fn>
  void drain(Fn&& fn) {
    Node* node = head_.exchange(nullptr, std::memory_order_acquire);
    Node* reversed = nullptr;
    while (node != nullptr) {
      Node* next = node->next;
      node->next = reversed;
      reversed = node;
      node = next;
    }
    while (reversed != nullptr) {
      Node* next = reversed->next;
      fn(reversed->slot);
      delete reversed;
      reversed = next;
    }
  }
  void close() { closed_.store(true, std::memory_order_release); }

 private:
  struct Node {
    std::uint32_t slot;
    Node* next;
  };
  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> closed_{false};
};

ObjectRecord::~ObjectRecord() {
  if (release) release->send(slot);
}

// ---- Command arena ------------------------------------------------------------------------------------------------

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

// ---- Tables --------------------------------------------------------------------------------------------------------

// Vector of occupied or vacant entries; vacant entries chain together, and the most recently freed key is reused
// first, so keys stay dense.
template <class T>
class SlotTable {
 public:
  std::uint32_t next_key() const { return free_head_ != none ? free_head_ : static_cast<std::uint32_t>(entries_.size()); }
  std::uint32_t insert(T value) {
    if (free_head_ != none) {
      const std::uint32_t key = free_head_;
      Entry& entry = entries_[key];
      free_head_ = entry.next_free;
      entry.value.emplace(std::move(value));
      ++len_;
      return key;
    }
    if (entries_.size() >= none - 1) base::fatal("Kestrine table capacity exceeded.");
    entries_.push_back(Entry{std::optional<T>(std::move(value)), none});
    ++len_;
    return static_cast<std::uint32_t>(entries_.size() - 1);
  }
  T* find(std::uint32_t key) {
    if (key >= entries_.size() || !entries_[key].value) return nullptr;
    return &*entries_[key].value;
  }
  T& get(std::uint32_t key) {
    T* value = find(key);
    if (value == nullptr) base::fatal("internal error: entered unreachable code");
    return *value;
  }
  // Removes and returns the entry; "invalid key" when vacant.
  T take(std::uint32_t key) {
    if (key >= entries_.size() || !entries_[key].value) base::fatal("invalid key");
    Entry& entry = entries_[key];
    T value = std::move(*entry.value);
    entry.value.reset();
    entry.next_free = free_head_;
    free_head_ = key;
    --len_;
    return value;
  }
  bool empty() const { return len_ == 0; }
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    free_head_ = none;
    len_ = 0;
  }
  // Visits occupied entries in key order (the context's end).
  template <class Fn>
  void for_each(Fn&& fn) {
    for (auto& entry : entries_) {
      if (entry.value) fn(*entry.value);
    }
  }

 private:
  struct Entry {
    std::optional<T> value;
    std::uint32_t next_free;
  };
  std::vector<Entry> entries_;
  std::uint32_t free_head_ = none;
  std::size_t len_ = 0;
};

class BitSet {
 public:
  void set(std::uint32_t bit) {
    const std::size_t word = bit / 64;
    if (word >= words_.size()) words_.resize(std::max(word + 1, words_.size() * 2), 0);
    words_[word] |= std::uint64_t{1} << (bit % 64);
    low_ = std::min(low_, word);
  }
  void clear(std::uint32_t bit) {
    const std::size_t word = bit / 64;
    if (word < words_.size()) words_[word] &= ~(std::uint64_t{1} << (bit % 64));
  }
  bool test(std::uint32_t bit) const {
    const std::size_t word = bit / 64;
    return word < words_.size() && (words_[word] >> (bit % 64) & 1) != 0;
  }
  // Lowest set bit, or none.
  std::uint32_t first() {
    while (low_ < words_.size() && words_[low_] == 0) ++low_;
    if (low_ >= words_.size()) return none;
    return static_cast<std::uint32_t>(low_ * 64 + std::countr_zero(words_[low_]));
  }
  // Lowest bit set in both.
  std::uint32_t first_common(const BitSet& other) const {
    const std::size_t n = std::min(words_.size(), other.words_.size());
    for (std::size_t i = std::min(low_, other.low_); i < n; ++i) {
      const std::uint64_t both = words_[i] & other.words_[i];
      if (both != 0) return static_cast<std::uint32_t>(i * 64 + std::countr_zero(both));
    }
    return none;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t low_ = 0;  // no word below this one has a set bit
};

// ---- Context state -------------------------------------------------------------------------------------------------

struct CommandList {
  explicit CommandList(CommandArena a) : arena(std::move(a)) {}
  CommandArena arena;
};
using CommandListRef = std::shared_ptr<CommandList>;

struct ChangeRecord {
  CommandListRef list;
  const ViewRecord* view;
};

struct DerivedEntry {
  TypeId type;
  std::uint32_t slot;
  std::uint32_t pending_update = none;
};

// One view of one unfinished node, listed in the slot it views; `view` indexes the node's view list, which in turn
// remembers the use's position here, so removal is O(1) however many nodes share the slot.
struct SlotUse {
  std::uint32_t node;
  std::uint32_t view;
};

struct ObjectSlot {
  SmallVector<SlotUse, 2> readers;
  SmallVector<SlotUse, 2> writers;
  bool is_derived = false;
  std::vector<DerivedEntry> derived;  // primary slots
  std::uint8_t position = 0;          // derived slots: position in the parent's list
  std::uint32_t parent = 0;           // derived slots: the parent's slot
  ProviderRef provider;               // derived slots
  ErasedValue value;
  std::shared_ptr<const std::string> label;
};

constexpr std::uint32_t unlisted = none;

struct NodeView {
  const ViewRecord* record;
  std::uint32_t slot;
  bool is_mutable;
  std::uint32_t position = unlisted;  // of this use in the slot's readers or writers, if listed
};

// An incoming edge. Edges are not unlinked when their source completes (that would cost a search per edge); the
// serial tells a live source from a later node that reuses its key.
struct Dependency {
  std::uint32_t node;
  std::uint64_t serial;
};

struct CommandNode {
  SmallVector<NodeView, 2> views;
  PayloadKind kind = PayloadKind::run;
  ClosureEntry* closure = nullptr;   // run
  MappingStateRef state;             // map (until the map node completes)
  MappingState* held_state = nullptr;  // map, once complete: alive while this node is
  std::vector<ChangeRecord> changes; // update
  std::uint32_t derived_slot = 0;    // update
  Label label;
  bool has_target = false;  // update: (target_parent, target_position)
  std::uint32_t target_parent = 0;
  std::uint32_t target_position = 0;
  std::uint32_t buffer = 0;
  std::uint64_t serial = 0;
  std::uint32_t waiting = 0;  // unfinished dependencies
  SmallVector<std::uint32_t, 2> dependents;
  SmallVector<Dependency, 2> dependencies;  // may include finished ones: check the serial
};

struct SubmittedBuffer {
  CommandListRef list;
  Label label;
  std::uint64_t submission_id = 0;
  std::uint32_t pending = 0;
};

// Whatever a locked section lets go of is released after the lock is given up: captures, values and mappings can
// run code that locks the context again, or end it.
struct Graveyard {
  Graveyard() = default;
  Graveyard(const Graveyard&) = delete;
  Graveyard& operator=(const Graveyard&) = delete;
  ~Graveyard() { release(); }
  void release() {
    if (notify != nullptr) std::exchange(notify, nullptr)->notify();
    lists.clear();
    values.clear();
    providers.clear();
    changes.clear();
    states.clear();
    contexts.clear();
    dead_states.clear();
    arena.release();
  }
  WorkListeners* notify = nullptr;  // told first, before anything is released
  std::vector<CommandListRef> lists;
  std::vector<ErasedValue> values;
  std::vector<ProviderRef> providers;
  std::vector<ChangeRecord> changes;
  std::vector<MappingStateRef> states;
  std::vector<CommandContext> contexts;
  std::vector<std::unique_ptr<MappingState>> dead_states;
  CommandArena arena;
};

}  // namespace detail

using namespace detail;

namespace detail {

struct ContextInner final : WorkSource, std::enable_shared_from_this<ContextInner> {
  ContextInner() : release(std::make_shared<ReleaseChannel>()), id(next_id()) {}
  ~ContextInner() override;

  WorkListeners& work_listeners() override { return listeners; }
  JobPtr next_job() override;

  Submission submit(CommandBuffer buffer);
  bool is_complete(const Submission& submission);
  Object allocate(TypeId format, ErasedValue value, ErasedValue descriptor, std::optional<std::string> label,
                  std::span<const ProviderRef> providers);
  void retire(std::uint32_t node);
  void wait_mapping(MappingState& state, const Object& object);

  // Under the mutex.
  void drain_releases(Graveyard& graveyard);
  void complete_node(std::uint32_t key, Graveyard& graveyard);
  void complete_map_node(std::uint32_t key, Graveyard& graveyard);
  CommandContext make_context(std::uint32_t key);
  JobPtr make_command_job(std::uint32_t key);
  JobPtr make_update_job(std::uint32_t key);
  void add_edge(std::uint32_t from, std::uint32_t to) {
    CommandNode& source = nodes.get(from);
    source.dependents.push_back(to);
    CommandNode& target = nodes.get(to);
    target.dependencies.push_back(Dependency{from, source.serial});
    ++target.waiting;
  }
  // The node behind a dependency, if it has not finished yet.
  CommandNode* live(const Dependency& dependency) {
    CommandNode* node = nodes.find(dependency.node);
    return node != nullptr && node->serial == dependency.serial ? node : nullptr;
  }
  std::uint32_t insert_node(CommandNode node) {
    node.serial = ++node_serial;
    return nodes.insert(std::move(node));
  }
  void add_use(std::uint32_t key, std::uint32_t view_index) {
    NodeView& view = nodes.get(key).views[view_index];
    auto& list = view.is_mutable ? objects.get(view.slot).writers : objects.get(view.slot).readers;
    view.position = static_cast<std::uint32_t>(list.size());
    list.push_back(SlotUse{key, view_index});
  }
  void remove_use(const NodeView& view) {
    if (view.position == unlisted) return;
    auto& list = view.is_mutable ? objects.get(view.slot).writers : objects.get(view.slot).readers;
    const SlotUse moved = list.back();
    list[view.position] = moved;
    list.pop_back();
    if (view.position < list.size()) nodes.get(moved.node).views[moved.view].position = view.position;
  }
  bool is_open_update(const ObjectSlot& slot, std::uint32_t parent, std::uint32_t node) {
    const CommandNode& reader = nodes.get(node);
    return reader.has_target && reader.target_parent == parent &&
           slot.derived[reader.target_position].pending_update == node;
  }
  // A new writer of the slot waits for every use listed there, so later users that wait for it wait for those
  // transitively: they leave the lists (they still block the writer through its edges). Only an open derived update
  // stays, since the writer joins it instead of waiting for it. Keeps the lists, and the edges made from them, short.
  void unlist_covered(std::uint32_t s) {
    ObjectSlot& slot = objects.get(s);
    for (const SlotUse& use : slot.writers) nodes.get(use.node).views[use.view].position = unlisted;
    slot.writers.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slot.readers.size(); ++i) {
      const SlotUse use = slot.readers[i];
      NodeView& view = nodes.get(use.node).views[use.view];
      if (!slot.is_derived && is_open_update(slot, s, use.node)) {
        view.position = static_cast<std::uint32_t>(kept);
        slot.readers[kept++] = use;
      } else {
        view.position = unlisted;
      }
    }
    while (slot.readers.size() > kept) slot.readers.pop_back();
  }
  void mark_needed(std::uint32_t key);
  std::uint32_t first_urgent() { return needed_count == 0 ? none : needed.first_common(ready); }
  // The listeners are told once the lock is given up (waking a sleeping thread is a system call, too long to hold
  // the context's lock for); threads waiting for mappings sleep on the lock itself and are woken under it.
  void announce_ready(Graveyard& graveyard) {
    graveyard.notify = &listeners;
    if (first_urgent() != none) {
      wake_counter.fetch_add(1, std::memory_order_relaxed);
      wake.notify_all();
    }
  }
  [[noreturn]] void conflict(const ViewRecord& view, Label command, Label buffer) const;
  void check_hold_then_wait(std::uint32_t key);

  // Fields outside the mutex.
  WorkListeners listeners;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<std::uint32_t> wake_counter{0};

  // Guarded by the mutex.
  std::shared_ptr<ReleaseChannel> release;
  SlotTable<SubmittedBuffer> buffers;
  SlotTable<CommandNode> nodes;
  BitSet needed;
  std::size_t needed_count = 0;
  SlotTable<ObjectSlot> objects;
  std::vector<std::uint32_t> scratch;
  BitSet ready;
  std::uint64_t node_serial = 0;
  std::uint64_t id;
};

ContextInner::~ContextInner() {
  // Released in this order: listeners, submitted buffers, graph, objects, channel, scratch. Nothing here can reach
  // back into the context: every holder of a context reference is gone.
  buffers.clear();
  nodes.clear();
  objects.clear();
  release->close();
  release.reset();
}

void ContextInner::conflict(const ViewRecord& view, Label command, Label buffer) const {
  base::fatal(fmt::format("Attempted to use two conflicting views of object{} with command{} in buffer{}",
                          quoted(view.object.label()), quoted(command), quoted(buffer)));
}

void ContextInner::drain_releases(Graveyard& graveyard) {
  release->drain([&](std::uint32_t primary) {
    ObjectSlot slot = objects.take(primary);
    graveyard.values.push_back(std::move(slot.value));
    for (const DerivedEntry& entry : slot.derived) {
      ObjectSlot derived = objects.take(entry.slot);
      graveyard.values.push_back(std::move(derived.value));
      graveyard.providers.push_back(std::move(derived.provider));
    }
  });
}

Object ContextInner::allocate(TypeId format, ErasedValue value, ErasedValue descriptor,
                              std::optional<std::string> label, std::span<const ProviderRef> providers) {
  if (providers.size() > 256) base::fatal("An object cannot have more than 256 derived formats.");
  auto record = std::make_shared<ObjectRecord>();
  if (label) record->label = std::make_shared<const std::string>(std::move(*label));
  record->format = format;
  record->context_id = id;
  record->derived.reserve(providers.size());
  const AnyDescriptor parent_descriptor(descriptor.type(), descriptor.get());

  std::lock_guard lock(mutex);
  ObjectSlot primary;
  primary.value = std::move(value);
  primary.label = record->label;
  const std::uint32_t p = objects.insert(std::move(primary));
  std::vector<DerivedEntry> entries;
  entries.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const ProviderRef& provider = providers[i];
    ObjectSlot derived;
    derived.value = provider->create(parent_descriptor);
    derived.is_derived = true;
    derived.position = static_cast<std::uint8_t>(i);
    derived.parent = p;
    derived.provider = provider;
    derived.label = record->label;
    const std::uint32_t d = objects.insert(std::move(derived));
    if (provider->type_id() == format) base::fatal("Derived format cannot be the same type as parent.");
    for (const DerivedEntry& earlier : entries) {
      if (provider->type_id() == earlier.type) base::fatal("Duplicate derived formats.");
    }
    entries.push_back(DerivedEntry{provider->type_id(), d, none});
    record->derived.push_back(DerivedFormatRef{provider->type_id(), d});
  }
  objects.get(p).derived = std::move(entries);
  record->release = release;
  record->descriptor = std::move(descriptor);
  record->slot = p;
  return Object(std::move(record));
}

void ContextInner::mark_needed(std::uint32_t key) {
  if (!needed.test(key)) {
    needed.set(key);
    ++needed_count;
  }
  // scratch holds the map node's dependencies; use it as the stack.
  while (!scratch.empty()) {
    const std::uint32_t k = scratch.back();
    scratch.pop_back();
    if (needed.test(k)) continue;
    CommandNode* node = nodes.find(k);
    if (node == nullptr) base::fatal("invalid key");
    for (const Dependency& dependency : node->dependencies) {
      if (live(dependency) != nullptr) scratch.push_back(dependency.node);
    }
    needed.set(k);
    ++needed_count;
  }
}

Submission ContextInner::submit(CommandBuffer buffer) {
  Graveyard graveyard;
  std::unique_lock lock(mutex);
  drain_releases(graveyard);
  const std::uint64_t submission_id = next_id();
  if (buffer.empty()) {
    graveyard.arena = std::move(buffer.arena_);
    lock.unlock();
    return Submission{submission_id, id, 0};
  }
  auto list = std::make_shared<CommandList>(std::move(buffer.arena_));
  const std::uint32_t b = buffers.insert(SubmittedBuffer{list, buffer.label_, submission_id, 0});
  bool any_ready = false;

  for (CommandEntry* command = buffer.first_; command != nullptr; command = command->next_command) {
    // Checked before the view, which belongs to the same context as the mapping: the more telling message wins.
    if (command->kind == PayloadKind::map && command->state->context_id != id) {
      base::fatal("Attempted to map object in incorrect context.");
    }
    CommandNode fresh;
    fresh.kind = command->kind;
    fresh.closure = command->closure;
    fresh.state = std::move(command->state);
    fresh.label = command->label;
    fresh.buffer = b;
    command->kind = PayloadKind::taken;
    const std::uint32_t n = insert_node(std::move(fresh));
    scratch.clear();
    for (const ViewRecord* view = command->first_view; view != nullptr; view = view->next_view) {
      if (view->context_id() != id) base::fatal("View did not belong to this context.");
      const std::uint32_t s = view->slot;
      const bool is_mutable = view->is_mutable;
      ObjectSlot& slot = objects.get(s);
      for (const SlotUse& w : slot.writers) {
        if (w.node == n) conflict(*view, command->label, buffer.label_);
        scratch.push_back(w.node);
      }
      if (is_mutable) {
        for (const SlotUse& r : slot.readers) {
          if (r.node == n) conflict(*view, command->label, buffer.label_);
          // The open update of one of this slot's derived formats waits for us, not we for it.
          if (!slot.is_derived && is_open_update(slot, s, r.node)) continue;
          scratch.push_back(r.node);
        }
      }
      // A write of an object and a view of its own derived format in one command would wait for itself.
      for (const NodeView& other : nodes.get(n).views) {
        const ObjectSlot& other_slot = objects.get(other.slot);
        const bool clash = (slot.is_derived && other.is_mutable && other.slot == slot.parent) ||
                           (is_mutable && other_slot.is_derived && other_slot.parent == s);
        if (clash) conflict(*view, command->label, buffer.label_);
      }
      if (is_mutable) unlist_covered(s);
      CommandNode& node = nodes.get(n);
      node.views.push_back(NodeView{view, s, is_mutable});
      add_use(n, static_cast<std::uint32_t>(node.views.size() - 1));
    }
    for (std::uint32_t d : scratch) add_edge(d, n);

    // Derived formats: close the updates of viewed derived slots; fold writes of parents into open updates.
    const std::size_t view_count = nodes.get(n).views.size();
    for (std::size_t v = 0; v < view_count; ++v) {
      const NodeView view = nodes.get(n).views[v];
      ObjectSlot& slot = objects.get(view.slot);
      if (slot.is_derived) {
        objects.get(slot.parent).derived[slot.position].pending_update = none;
        continue;
      }
      if (!view.is_mutable) continue;
      for (std::uint32_t i = 0; i < slot.derived.size(); ++i) {
        std::uint32_t u = slot.derived[i].pending_update;
        if (u != none) {
          if (nodes.find(u) == nullptr) base::fatal("invalid key");
          add_edge(n, u);
          ready.clear(u);
        } else {
          const std::uint32_t d = slot.derived[i].slot;
          CommandNode update;
          update.views.push_back(NodeView{view.record, view.slot, false});
          update.views.push_back(NodeView{view.record, d, true});
          update.kind = PayloadKind::update;
          update.derived_slot = d;
          update.has_target = true;
          update.target_parent = view.slot;
          update.target_position = i;
          update.buffer = b;
          u = insert_node(std::move(update));
          add_edge(n, u);
          // The update must not overwrite the derived value while an earlier reader or writer still uses it.
          const ObjectSlot& derived = objects.get(d);
          for (const SlotUse& r : derived.readers) add_edge(r.node, u);
          for (const SlotUse& w : derived.writers) add_edge(w.node, u);
          unlist_covered(d);
          add_use(u, 0);
          add_use(u, 1);
          slot.derived[i].pending_update = u;
          buffers.get(b).pending += 1;
        }
        nodes.get(u).changes.push_back(ChangeRecord{list, view.record});
      }
    }

    CommandNode& node = nodes.get(n);
    if (node.waiting == 0) {
      ready.set(n);
      any_ready = true;
    }
    if (node.kind == PayloadKind::map) {
      node.state->flags.store(std::uint64_t{n} | mapping_submitted, std::memory_order_release);
      mark_needed(n);
    }
    buffers.get(b).pending += 1;
  }
  buffer.first_ = buffer.last_ = nullptr;
  buffer.commands_ = 0;
  if (any_ready || first_urgent() != none) announce_ready(graveyard);
  lock.unlock();
  return Submission{submission_id, id, b};
}

bool ContextInner::is_complete(const Submission& submission) {
  if (submission.context != id) base::fatal("Submission was not owned by this context.");
  std::lock_guard lock(mutex);
  const SubmittedBuffer* entry = buffers.find(submission.buffer);
  const bool unfinished = entry != nullptr && entry->submission_id == submission.id && entry->pending != 0;
  return !unfinished;
}

void ContextInner::complete_node(std::uint32_t key, Graveyard& graveyard) {
  if (needed.test(key)) {
    needed.clear(key);
    --needed_count;
  }
  ready.clear(key);
  CommandNode* retiring = nodes.find(key);
  if (retiring == nullptr) base::fatal("invalid key");
  // While the node is still in the table: removing one use can move another use of the same node.
  for (std::size_t i = 0; i < retiring->views.size(); ++i) remove_use(retiring->views[i]);
  CommandNode node = nodes.take(key);
  bool any_ready = false;
  for (std::uint32_t d : node.dependents) {
    CommandNode* dependent = nodes.find(d);
    if (dependent == nullptr || dependent->waiting == 0) base::fatal("invalid key");
    if (--dependent->waiting == 0) {
      ready.set(d);
      any_ready = true;
    }
  }
  SubmittedBuffer* buffer = buffers.find(node.buffer);
  if (buffer == nullptr) base::fatal("invalid key");
  if (--buffer->pending == 0) graveyard.lists.push_back(buffers.take(node.buffer).list);
  if (any_ready) announce_ready(graveyard);
  if (node.state) graveyard.states.push_back(std::move(node.state));
  for (ChangeRecord& change : node.changes) graveyard.changes.push_back(std::move(change));
}

CommandContext ContextInner::make_context(std::uint32_t key) {
  const CommandNode& node = nodes.get(key);
  const SubmittedBuffer& buffer = buffers.get(node.buffer);
  CommandContext context;
  context.context_ = shared_from_this();
  context.view_count_ = static_cast<std::uint32_t>(node.views.size());
  context.views_.reset(new ViewEntry[node.views.size()]);
  for (std::size_t i = 0; i < node.views.size(); ++i) {
    const NodeView& view = node.views[i];
    ViewEntry& entry = context.views_[i];
    entry.value = objects.get(view.slot).value.get();
    entry.slot = view.slot;
    entry.is_mutable = view.is_mutable;
  }
  context.command_label_ = node.label;
  context.buffer_label_ = buffer.label;
  context.node_ = key;
  return context;
}

namespace {

struct CommandJob final : Job {
  CommandJob(CommandContext c, CommandListRef l, ClosureEntry* f)
      : context(std::move(c)), list(std::move(l)), closure(f) {}
  void run() override {
    closure->call(std::move(context));
    list.reset();
  }
  // Dropped without running: the list goes first, then the context (which retires the node).
  CommandContext context;
  CommandListRef list;
  ClosureEntry* closure;
};

struct DerivedUpdateJob final : Job {
  DerivedUpdateJob(std::vector<ChangeRecord> c, CommandContext ctx, ProviderRef p)
      : context(std::move(ctx)), provider(std::move(p)), changes(std::move(c)) {}
  void run() override {
    SmallVector<const void*, 4> addresses;
    for (const ChangeRecord& change : changes) addresses.push_back(change.view->change());
    provider->update(std::move(context), std::span<const void* const>(addresses.data(), addresses.size()));
    changes.clear();
    provider.reset();
  }
  // Dropped without running: changes, then the provider, then the context.
  CommandContext context;
  ProviderRef provider;
  std::vector<ChangeRecord> changes;
};

}  // namespace

JobPtr ContextInner::make_command_job(std::uint32_t key) {
  CommandNode& node = nodes.get(key);
  ClosureEntry* closure = node.closure;
  CommandListRef list = buffers.get(node.buffer).list;
  return std::make_unique<CommandJob>(make_context(key), std::move(list), closure);
}

JobPtr ContextInner::make_update_job(std::uint32_t key) {
  CommandNode& node = nodes.get(key);
  const ObjectSlot& derived = objects.get(node.derived_slot);
  ProviderRef provider = derived.provider;
  DerivedEntry& entry = objects.get(derived.parent).derived[derived.position];
  if (entry.pending_update == key) entry.pending_update = none;
  std::vector<ChangeRecord> changes = std::move(node.changes);
  node.changes = {};
  return std::make_unique<DerivedUpdateJob>(std::move(changes), make_context(key), std::move(provider));
}

void ContextInner::complete_map_node(std::uint32_t key, Graveyard& graveyard) {
  ready.clear(key);
  CommandNode& node = nodes.get(key);
  MappingState* state = node.state.leak();
  state->command_context.emplace(make_context(key));
  state->flags.fetch_or(mapping_complete, std::memory_order_acq_rel);
  if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The mapping was dropped before its node became ready: nobody will read it, so retire the node now.
    CommandContext context = std::move(*state->command_context);
    state->command_context.reset();
    context.retire_on_release_ = false;
    complete_node(key, graveyard);
    graveyard.contexts.push_back(std::move(context));
    graveyard.dead_states.emplace_back(state);
    return;
  }
  node.held_state = state;
}

JobPtr ContextInner::next_job() {
  Graveyard graveyard;
  std::lock_guard lock(mutex);
  for (;;) {
    std::uint32_t key = first_urgent();
    if (key == none) key = ready.first();
    if (key == none) return nullptr;
    ready.clear(key);
    CommandNode& node = nodes.get(key);
    if (node.kind == PayloadKind::map) {
      complete_map_node(key, graveyard);
      continue;
    }
    JobPtr job = node.kind == PayloadKind::update ? make_update_job(key) : make_command_job(key);
    job->more_ready = ready.first() != none;
    return job;
  }
}

void ContextInner::retire(std::uint32_t node) {
  Graveyard graveyard;
  std::lock_guard lock(mutex);
  complete_node(node, graveyard);
}

void ContextInner::check_hold_then_wait(std::uint32_t key) {
  // Would the map node `key` wait, directly or through other nodes, for a mapping this thread still holds? Then
  // only this thread could let it go, and it is about to sleep.
  const std::uint64_t me = current_thread_tag();
  std::vector<std::uint32_t> stack{key};
  std::vector<std::uint32_t> seen;
  while (!stack.empty()) {
    const std::uint32_t k = stack.back();
    stack.pop_back();
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    const CommandNode& node = nodes.get(k);
    if (k != key && node.kind == PayloadKind::map && node.held_state != nullptr &&
        node.held_state->holder.load(std::memory_order_relaxed) == me) {
      base::fatal(
          "Deadlock: waiting for a mapping that waits for a mapping this thread still holds. Drop the held "
          "mapping first.");
    }
    for (const Dependency& dependency : node.dependencies) {
      if (live(dependency) != nullptr) stack.push_back(dependency.node);
    }
  }
}

void ContextInner::wait_mapping(MappingState& state, const Object& object) {
  if (state.context_id != id) base::fatal("Mapping was not from this context.");
  const std::uint64_t flags = state.flags.load(std::memory_order_acquire);
  if ((flags & mapping_submitted) == 0) {
    base::fatal(fmt::format("Attempted to map object{} before submitting the associated command buffer.",
                            quoted(object ? object.label() : label_of(state.label))));
  }
  if ((flags & mapping_complete) == 0) {
    const auto own = static_cast<std::uint32_t>(flags);
    Graveyard graveyard;
    std::unique_lock lock(mutex);
    for (;;) {
      if ((state.flags.load(std::memory_order_acquire) & mapping_complete) != 0) break;
      if (ready.test(own)) {
        complete_map_node(own, graveyard);
        break;
      }
      const std::uint32_t key = first_urgent();
      if (key != none) {
        ready.clear(key);
        CommandNode& node = nodes.get(key);
        if (node.kind == PayloadKind::map) {
          complete_map_node(key, graveyard);
          continue;
        }
        JobPtr job = node.kind == PayloadKind::update ? make_update_job(key) : make_command_job(key);
        lock.unlock();
        graveyard.release();
        run_job(std::move(job));
        lock.lock();
        continue;
      }
      if (graveyard.notify != nullptr) {
        // Never sleep on an untold announcement: the work it announces may be what we wait for.
        lock.unlock();
        graveyard.release();
        lock.lock();
        continue;
      }
      check_hold_then_wait(own);
      const std::uint32_t seen = wake_counter.load(std::memory_order_relaxed);
      wake.wait(lock, [&] { return wake_counter.load(std::memory_order_relaxed) != seen; });
    }
    lock.unlock();
  }
  state.holder.store(current_thread_tag(), std::memory_order_relaxed);
}

}  // namespace detail

// ---- Public surface ------------------------------------------------------------------------------------------------

void detail::release_mapping_state(MappingState* state) {
  if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

detail::MappingStateRef::MappingStateRef(const MappingStateRef& other) : state_(other.state_) {
  if (state_ != nullptr) state_->refs.fetch_add(1, std::memory_order_relaxed);
}

ViewRecord* ViewDescriptorBase::record(CommandArena& arena) {
  if (used_.exchange(true, std::memory_order_acq_rel)) {
    base::fatal(fmt::format("Attempted to reuse view descriptor{}", quoted(object().label())));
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

CommandContext& CommandContext::operator=(CommandContext&& other) noexcept {
  if (this != &other) {
    release();
    context_ = std::move(other.context_);
    views_ = std::move(other.views_);
    view_count_ = std::exchange(other.view_count_, 0);
    command_label_ = other.command_label_;
    buffer_label_ = other.buffer_label_;
    node_ = other.node_;
    retire_on_release_ = other.retire_on_release_;
  }
  return *this;
}

void CommandContext::release() {
  if (!context_) return;
  std::shared_ptr<ContextInner> context = std::move(context_);
  if (retire_on_release_) context->retire(node_);
  context.reset();
  views_.reset();
  view_count_ = 0;
}

Context Context::create() { return Context(std::make_shared<ContextInner>()); }

std::uint64_t Context::id() const { return inner_->id; }

Object Context::allocate_erased_impl(TypeId format, ValueMaker& make, ErasedValue descriptor,
                                     std::optional<std::string> label, std::span<const ProviderRef> providers) const {
  return inner_->allocate(format, make(), std::move(descriptor), std::move(label), providers);
}

Submission Context::submit(CommandBuffer buffer) const { return inner_->submit(std::move(buffer)); }

bool Context::is_complete(const Submission& submission) const { return inner_->is_complete(submission); }

void Context::wait_mapping_erased(MappingState& state, const Object& object) const {
  inner_->wait_mapping(state, object);
}

JobPtr Context::next_job() const { return inner_->next_job(); }

WorkListeners& Context::work_listeners() const { return inner_->listeners; }

std::shared_ptr<WorkSource> Context::work_source() const { return inner_; }

}  // namespace kestrine
