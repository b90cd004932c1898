#pragma once
// Internal to Kestrine: a context's state (object slots, the command graph, submitted buffers) and the operations
// its parts share. Everything here is guarded by the context's mutex unless marked otherwise.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "base/fatal.h"
#include "kestrine/context.h"
#include "kestrine/internal/futex.h"
#include "kestrine/internal/mapping_state.h"

namespace kestrine::internal {

inline constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
// Jobs taken at most under one acquisition of the lock, and the share of the ready nodes one taker may have.
inline constexpr std::size_t max_batch = 64;
inline constexpr std::size_t batch_share = 4;

// A lock-free stack of keys, drained in push order.
class KeyStack {
 public:
  KeyStack() = default;
  KeyStack(const KeyStack&) = delete;
  KeyStack& operator=(const KeyStack&) = delete;
  ~KeyStack() {
    drain([](std::uint32_t) {});
  }
  void push(std::uint32_t key) {
    Node* node = new Node{key, head_.load(std::memory_order_relaxed)};
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
  }
  bool empty() const { return head_.load(std::memory_order_seq_cst) == nullptr; }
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
      fn(reversed->key);
      delete reversed;
      reversed = next;
    }
  }

 private:
  struct Node {
    std::uint32_t key;
    Node* next;
  };
  std::atomic<Node*> head_{nullptr};
};

// The channel through which released objects hand their primary slot back; the context drains it at its next
// submission. Sends after the context ended are dropped.
class ReleaseChannel {
 public:
  void send(std::uint32_t slot) {
    if (!closed_.load(std::memory_order_acquire)) slots_.push(slot);
  }
  template <class Fn>
  void drain(Fn&& fn) {
    slots_.drain(std::forward<Fn>(fn));
  }
  void close() { closed_.store(true, std::memory_order_release); }

 private:
  KeyStack slots_;
  std::atomic<bool> closed_{false};
};

// Vector of occupied or vacant entries; vacant entries chain together, and the most recently freed key is reused
// first, so keys stay dense.
template <class T>
class SlotTable {
 public:
  std::uint32_t insert(T value) {
    if (free_head_ != none) {
      const std::uint32_t key = free_head_;
      Entry& entry = entries_[key];
      free_head_ = entry.next_free;
      entry.value.emplace(std::move(value));
      return key;
    }
    if (entries_.size() >= none - 1) base::fatal("Kestrine table capacity exceeded.");
    entries_.push_back(Entry{std::optional<T>(std::move(value)), none});
    return static_cast<std::uint32_t>(entries_.size() - 1);
  }
  // Makes a default value in place; returns its key.
  std::uint32_t emplace() {
    if (free_head_ != none) {
      const std::uint32_t key = free_head_;
      Entry& entry = entries_[key];
      free_head_ = entry.next_free;
      entry.value.emplace();
      return key;
    }
    if (entries_.size() >= none - 1) base::fatal("Kestrine table capacity exceeded.");
    entries_.emplace_back().value.emplace();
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
    return value;
  }
  // Destroys the entry in place; "invalid key" when vacant.
  void erase(std::uint32_t key) {
    if (key >= entries_.size() || !entries_[key].value) base::fatal("invalid key");
    Entry& entry = entries_[key];
    entry.value.reset();
    entry.next_free = free_head_;
    free_head_ = key;
  }
  void clear() {
    entries_.clear();
    free_head_ = none;
  }

 private:
  struct Entry {
    std::optional<T> value;
    std::uint32_t next_free = none;
  };
  std::vector<Entry> entries_;
  std::uint32_t free_head_ = none;
};

class BitSet {
 public:
  void set(std::uint32_t bit) {
    const std::size_t word = bit / 64;
    if (word >= words_.size()) words_.resize(std::max(word + 1, words_.size() * 2), 0);
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    count_ += (words_[word] & mask) == 0 ? 1 : 0;
    words_[word] |= mask;
    low_ = std::min(low_, word);
  }
  void clear(std::uint32_t bit) {
    const std::size_t word = bit / 64;
    if (word >= words_.size()) return;
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    count_ -= (words_[word] & mask) != 0 ? 1 : 0;
    words_[word] &= ~mask;
  }
  std::size_t count() const { return count_; }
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
  // Lowest set bit above `bit`, or none.
  std::uint32_t next(std::uint32_t bit) const {
    const std::size_t from = static_cast<std::size_t>(bit) + 1;
    std::size_t word = from / 64;
    if (word >= words_.size()) return none;
    std::uint64_t rest = words_[word] & (~std::uint64_t{0} << (from % 64));
    while (rest == 0) {
      if (++word >= words_.size()) return none;
      rest = words_[word];
    }
    return static_cast<std::uint32_t>(word * 64 + std::countr_zero(rest));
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
  std::size_t count_ = 0;
};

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
  absl::InlinedVector<SlotUse, 2> readers;
  absl::InlinedVector<SlotUse, 2> writers;
  // Unretired nodes that view this slot. A submitted command's view records let go of their objects at once (on the
  // submitting thread, whose cache holds the objects' counts), so it is these counts that keep a released object's
  // slots, and the values its commands use, until its last such node retires.
  std::uint32_t users = 0;
  // Primary slots: the object was released while its slots still had users; freed at the submission after the last
  // one retires.
  bool released = false;
  bool is_derived = false;
  std::vector<DerivedEntry> derived;  // primary slots
  std::uint8_t position = 0;          // derived slots: position in the parent's list
  std::uint32_t parent = 0;           // derived slots: the parent's slot
  ProviderRef provider;               // derived slots
  ErasedValue value;
  std::shared_ptr<const std::string> label;
};

struct NodeView {
  static constexpr std::uint32_t unlisted = (std::uint32_t{1} << 31) - 1;
  NodeView(const ViewRecord* r, void* v, std::uint32_t s, bool m, std::uint32_t p = unlisted)
      : record(r), value(v), slot(s), use_((p << 1) | (m ? 1U : 0U)) {}
  bool is_mutable() const { return (use_ & 1U) != 0; }
  // Of this use in the slot's readers or writers, if listed.
  std::uint32_t position() const { return use_ >> 1; }
  void set_position(std::uint32_t p) { use_ = (p << 1) | (use_ & 1U); }

  const ViewRecord* record;
  // The slot's value, which stays where it is while the node lives (the node counts among the slot's users): a
  // command's context is filled from its node alone, without a look into the slot table per view.
  void* value;
  std::uint32_t slot;

 private:
  // Both in one word written whole: as bit-fields, the word was stored a byte at a time and read back at once, which
  // the processor cannot forward from its pending stores (a stall on every view submitted).
  std::uint32_t use_;
};
constexpr std::uint32_t unlisted = NodeView::unlisted;

// An incoming edge. Edges are not unlinked when their source completes (that would cost a search per edge); the
// serial tells a live source from a later node that reuses its key.
struct Dependency {
  std::uint32_t node;
  std::uint64_t serial;
};

// What only map and update nodes carry. Kept apart, so that a command's node stays small: the submitter, the taker
// and the retirer each touch every node of a burst of short commands.
struct NodePayload {
  MappingStateRef state;               // map (until the map node completes)
  MappingState* held_state = nullptr;  // map, once complete: alive while this node is
  std::uint32_t held_index = 0;        // map, once complete: position in ContextInner::held_maps
  std::vector<ChangeRecord> changes;   // update
  std::uint32_t derived_slot = 0;      // update
  std::uint32_t target_parent = 0;     // update: the parent's slot
  std::uint32_t target_position = 0;   // update: the derived format's position in the parent's list
};

struct CommandNode {
  // Provided, so that making a node in its table does not zero the whole of it before the members are set.
  CommandNode() {}  // NOLINT(modernize-use-equals-default)
  absl::InlinedVector<NodeView, 2> views;
  ClosureEntry* closure = nullptr;         // run
  std::unique_ptr<NodePayload> payload;    // map and update
  Label label;
  std::uint64_t serial = 0;
  std::uint32_t buffer = 0;
  std::uint32_t waiting = 0;  // unfinished dependencies
  PayloadKind kind = PayloadKind::run;
  absl::InlinedVector<std::uint32_t, 2> dependents;
  absl::InlinedVector<Dependency, 2> dependencies;  // may include finished ones: check the serial
};

struct SubmittedBuffer {
  CommandListRef list;
  Label label;
  std::uint64_t submission_id = 0;
  std::uint32_t pending = 0;
};

// The job of a node taken from the graph: a command's or an update's. One that has not run can be given back.
struct GraphJob : Job {
  // Makes the node ready again as it was before it was taken (under the mutex); the job is dropped afterwards
  // without retiring anything.
  virtual void give_back(ContextInner& inner) = 0;
};

// A ready node taken under the lock: what its job needs, gathered there so that the job itself (and its
// allocations) can be made after the lock is given up.
struct JobTicket {
  struct View {
    void* value;
    std::uint32_t slot;
    bool is_mutable;
  };
  std::uint32_t node = 0;
  PayloadKind kind = PayloadKind::run;
  ClosureEntry* closure = nullptr;    // run
  ProviderRef provider;               // update
  std::vector<ChangeRecord> changes;  // update
  Label command_label;
  Label buffer_label;
  bool pooled = false;  // taken by a pool's worker for itself, and needed by no mapping
  absl::InlinedVector<View, 2> views;
};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The context's mutex. Its sections are short (well under a microsecond), while putting a thread to sleep and waking
// it costs several microseconds of system calls: a contended std::mutex paid that on both sides of most waits once
// a few workers shared a context. This one spins on reading its word (no cache-line traffic while it waits) for
// longer than a section lasts, sleeps only after that, and its unlock makes a system call only when a thread sleeps.
class ParkingMutex {
 public:
  bool try_lock() {
    std::uint32_t expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() {
    for (int i = 0; i < spins; ++i) {
      if (state_.load(std::memory_order_relaxed) == unlocked && try_lock()) return;
      spin_pause();
    }
    // Marked as slept on from here, so the holder's unlock wakes us.
    while (state_.exchange(sleeping, std::memory_order_acquire) != unlocked) {
      futex_wait(state_, sleeping);
    }
  }
  void unlock() {
    if (state_.exchange(unlocked, std::memory_order_release) == sleeping) futex_wake_one(state_);
  }

 private:
  static constexpr std::uint32_t unlocked = 0, locked = 1, sleeping = 2;
  static constexpr int spins = 256;
  std::atomic<std::uint32_t> state_{unlocked};
};

struct ContextInner;

// How a finished command's node is retired.
enum class Retirement {
  at_once,  // before the release returns (a held mapping: its node refers to state that goes right after)
  prompt,   // now, by this thread or by whoever holds the lock (an explicit release)
  ended,    // the command's body is over: a pool worker may put it off or answer its wakes itself
};

// Whatever a locked section lets go of is released after the lock is given up: captures, values and mappings can
// run code that locks the context again, or end it.
struct Graveyard {
  Graveyard() = default;
  Graveyard(const Graveyard&) = delete;
  Graveyard& operator=(const Graveyard&) = delete;
  ~Graveyard() {
    release();
    keep_alive.reset();
  }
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
  // A reference to the context the lock holding this belongs to: kept until the holder is gone, since it may be the
  // last one and the lock still uses the context while it is given up.
  std::shared_ptr<ContextInner> keep_alive;
};

struct ContextInner final : WorkSource, std::enable_shared_from_this<ContextInner> {
  ContextInner() : release(std::make_shared<ReleaseChannel>()), id(next_id()) {}
  ~ContextInner() override;

  WorkListeners& work_listeners() override { return listeners; }
  // A pool's workers take several jobs at once when plenty are ready.
  JobPtr next_job() override { return take_jobs(true); }
  // The next job; with `batch`, a batch of several when plenty are ready.
  JobPtr take_jobs(bool batch);

  Submission submit(CommandBuffer buffer);
  bool is_complete(const Submission& submission);
  Object allocate(TypeId format, ErasedValue value, ErasedValue descriptor, std::optional<std::string> label,
                  std::span<const ProviderRef> providers);
  // Retires the node of a finished command; takes over the command's reference to the context (null for a lent
  // context: its batch keeps the context alive).
  static void retire(ContextInner& inner, std::shared_ptr<ContextInner> self, std::uint32_t node, Retirement how);
  // Retires the nodes this thread has put off for this context (under the mutex).
  void complete_put_off(Graveyard& graveyard);
  void wait_mapping(MappingState& state, const Object& object);

  // Under the mutex.
  void drain_releases(Graveyard& graveyard);
  // Whether any slot of the object whose primary slot this is still has users.
  bool in_use(const ObjectSlot& primary) {
    if (primary.users != 0) return true;
    return std::any_of(primary.derived.begin(), primary.derived.end(),
                       [&](const DerivedEntry& entry) { return objects.get(entry.slot).users != 0; });
  }
  // Slot `s` has lost its last user: a released object whose slots are all unused now is freed at the next
  // submission.
  void last_use_ended(std::uint32_t s, const ObjectSlot& slot) {
    const std::uint32_t p = slot.is_derived ? slot.parent : s;
    ObjectSlot& primary = objects.get(p);
    if (!primary.released || in_use(primary)) return;
    primary.released = false;
    unused_releases.push_back(p);
  }
  void complete_node(std::uint32_t key, Graveyard& graveyard);
  void complete_map_node(std::uint32_t key, Graveyard& graveyard);
  // Takes the ready node `key`: a map node completes here (false), any other fills `ticket` for its job.
  bool take_ready(std::uint32_t key, Graveyard& graveyard, JobTicket& ticket);
  // Fills `context` for the command node `key` as a context lent by a batch of jobs (see CommandContext::inner_).
  void lend_context(std::uint32_t key, CommandContext& context);
  JobTicket ticket_of(std::uint32_t key);
  void take_update(std::uint32_t key, JobTicket& ticket);

  // Without the lock.
  CommandContext make_context(JobTicket& ticket);
  JobPtr make_job(JobTicket ticket);
  JobPtr make_update_job(JobTicket ticket);
  // Under the mutex: the node of a job that has not run is ready again, and its context retires nothing.
  void give_back_node(CommandContext& context) {
    BR_ASSERT(context.inner_ == this, "A job goes back to the context it came from.");
    ready.set(context.node_);
    context.retire_on_release_ = false;
  }
  // Gives jobs taken from this context back, unrun (takes the lock).
  void give_back(std::span<JobPtr> jobs);
  // Derived formats of node `n`'s views: viewing a derived slot closes its open update; writing a parent folds the
  // write into the open update of each derived format (making one when none is open).
  void fold_into_derived(std::uint32_t n, const CommandListRef& list, std::uint32_t b);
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
  // A fresh node, made in place (its inline lists are never moved while empty).
  std::uint32_t insert_node() {
    const std::uint32_t key = nodes.emplace();
    nodes.get(key).serial = ++node_serial;
    return key;
  }
  void add_use(std::uint32_t key, std::uint32_t view_index) {
    NodeView& view = nodes.get(key).views[view_index];
    auto& list = view.is_mutable() ? objects.get(view.slot).writers : objects.get(view.slot).readers;
    view.set_position(static_cast<std::uint32_t>(list.size()));
    list.push_back(SlotUse{key, view_index});
  }
  void remove_use(const NodeView& view, ObjectSlot& slot) {
    if (view.position() == unlisted) return;
    auto& list = view.is_mutable() ? slot.writers : slot.readers;
    const SlotUse moved = list.back();
    list[view.position()] = moved;
    list.pop_back();
    if (view.position() < list.size()) nodes.get(moved.node).views[moved.view].set_position(view.position());
  }
  bool is_open_update(const ObjectSlot& slot, std::uint32_t parent, std::uint32_t node) {
    const CommandNode& reader = nodes.get(node);
    return reader.kind == PayloadKind::update && reader.payload->target_parent == parent &&
           slot.derived[reader.payload->target_position].pending_update == node;
  }
  // A new writer of the slot waits for every use listed there, so later users that wait for it wait for those
  // transitively: they leave the lists (they still block the writer through its edges). Only an open derived update
  // stays, since the writer joins it instead of waiting for it. Keeps the lists, and the edges made from them, short.
  void unlist_covered(std::uint32_t s) {
    ObjectSlot& slot = objects.get(s);
    for (const SlotUse& use : slot.writers) nodes.get(use.node).views[use.view].set_position(unlisted);
    slot.writers.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slot.readers.size(); ++i) {
      const SlotUse use = slot.readers[i];
      NodeView& view = nodes.get(use.node).views[use.view];
      if (!slot.is_derived && is_open_update(slot, s, use.node)) {
        view.set_position(static_cast<std::uint32_t>(kept));
        slot.readers[kept++] = use;
      } else {
        view.set_position(unlisted);
      }
    }
    while (slot.readers.size() > kept) slot.readers.pop_back();
  }
  void mark_needed(std::uint32_t key);
  std::uint32_t first_urgent() { return needed_count == 0 ? none : needed.first_common(ready); }
  // The listeners are told once the lock is given up (waking a sleeping thread is a system call, too long to hold
  // the context's lock for); threads waiting for mappings sleep on wake_counter and are woken under the lock.
  void announce_ready(Graveyard& graveyard) {
    graveyard.notify = &listeners;
    if (first_urgent() != none) {
      wake_counter.fetch_add(1, std::memory_order_release);
      // A waiter is counted under the lock before it reads the counter and sleeps: one not counted yet reads this
      // bump. Without one, no system call on this path (it runs for every urgent node that becomes ready).
      if (sleeping_waiters != 0) futex_wake_all(wake_counter);
    }
  }
  [[noreturn]] void conflict(const ViewRecord& view, Label command, Label buffer) const;
  void check_hold_then_wait(std::uint32_t key);

  // Retires the nodes that finished while others held the lock.
  void drain_finished(Graveyard& graveyard) {
    finished.drain([&](std::uint32_t key) { complete_node(key, graveyard); });
  }

  // Fields outside the mutex.
  WorkListeners listeners;
  ParkingMutex mutex;  // taken through ContextLock only
  // Bumped (under the lock) when needed work becomes ready; threads waiting for mappings sleep on it.
  std::atomic<std::uint32_t> wake_counter{0};
  KeyStack finished;
  // Both a retiring thread (after its push) and a thread giving the lock up (before it looks for pushes) change it:
  // whichever comes second sees what the other did before.
  std::atomic<std::uint32_t> handoff{0};

  // Guarded by the mutex.
  std::shared_ptr<ReleaseChannel> release;
  SlotTable<SubmittedBuffer> buffers;
  SlotTable<CommandNode> nodes;
  BitSet needed;
  std::size_t needed_count = 0;
  SlotTable<ObjectSlot> objects;
  std::vector<std::uint32_t> scratch;
  BitSet ready;
  std::vector<std::uint32_t> held_maps;  // completed map nodes whose mappings are still held
  std::vector<std::uint32_t> unused_releases;  // primary slots of released objects whose last user has retired
  std::uint32_t sleeping_waiters = 0;    // threads asleep in wait_mapping
  std::uint64_t hold_check_visits = 0;   // nodes the hold-then-wait check has walked through
  std::uint64_t node_serial = 0;
  std::uint64_t id;
};

// The context's lock. Taking it first retires the nodes that finished while others held it; giving it up looks once
// more for such nodes, so that none is left behind by a thread whose attempt to take the lock failed. What those
// retirements let go of is released, and what they made ready announced, every time the lock is given up, so a
// thread never sleeps on an untold announcement.
class ContextLock {
 public:
  explicit ContextLock(ContextInner& inner) : inner_(inner) { lock(); }
  // For a lock just taken with try_lock.
  ContextLock(ContextInner& inner, std::adopt_lock_t) : inner_(inner) { took(); }
  ContextLock(const ContextLock&) = delete;
  ContextLock& operator=(const ContextLock&) = delete;
  ~ContextLock() {
    if (owns_) unlock();
  }

  void lock() {
    inner_.mutex.lock();
    took();
  }
  void unlock() {
    owns_ = false;
    inner_.mutex.unlock();
    for (;;) {
      retired_.release();
      // Meets ContextInner::retire on `handoff`: either that thread's attempt sees the lock free, or this look
      // sees its node.
      inner_.handoff.fetch_add(1, std::memory_order_acq_rel);
      if (inner_.finished.empty() || !inner_.mutex.try_lock()) return;
      inner_.drain_finished(retired_);
      inner_.mutex.unlock();
    }
  }

 private:
  void took() {
    owns_ = true;
    inner_.drain_finished(retired_);
    inner_.complete_put_off(retired_);
  }
  ContextInner& inner_;
  Graveyard retired_;
  bool owns_ = false;
};

// The jobs still waiting in the batch this thread is working through: a thread about to sleep for a mapping must not
// keep ready work to itself. It gives them back to their context (which takes that context's lock, so it is done
// without any lock held) instead of running them inside its wait: one of them may itself wait, for work that waits
// for the command this thread has yet to go on with.
bool current_batch_pending();
void give_back_rest_of_batch();
// Whether this thread has put off the retirement of nodes of a context other than `context`; retiring them takes
// that context's lock, so it is done without any lock held.
bool put_off_elsewhere(const ContextInner& context);
void retire_put_off();

}  // namespace kestrine::internal
