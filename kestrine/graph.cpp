// The command graph: object slots, submission (edges from the slots' readers and writers), readiness, handing out
// jobs and retiring nodes.

#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "kestrine/internal/context_inner.h"

namespace kestrine::internal {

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
  auto free_slots = [&](std::uint32_t primary) {
    ObjectSlot slot = objects.take(primary);
    graveyard.values.push_back(std::move(slot.value));
    for (const DerivedEntry& entry : slot.derived) {
      ObjectSlot derived = objects.take(entry.slot);
      graveyard.values.push_back(std::move(derived.value));
      graveyard.providers.push_back(std::move(derived.provider));
    }
  };
  for (std::uint32_t primary : unused_releases) free_slots(primary);
  unused_releases.clear();
  release->drain([&](std::uint32_t primary) {
    ObjectSlot& slot = objects.get(primary);
    if (in_use(slot)) {
      slot.released = true;
    } else {
      free_slots(primary);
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

  ContextLock lock(*this);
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

Submission ContextInner::submit(CommandBuffer buffer) {
  // Where a recording thread takes back the blocks its arenas left on other threads, off its recording.
  take_in_spare_blocks();
  Graveyard graveyard;
  ContextLock lock(*this);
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
  std::uint32_t commands = 0;
  CommandEntry* const first_command = buffer.first_;

  for (CommandEntry* command = buffer.first_; command != nullptr; command = command->next_command) {
    // Checked before the view, which belongs to the same context as the mapping: the more telling message wins.
    if (command->kind == PayloadKind::map && command->state->context_id != id) {
      base::fatal("Attempted to map object in incorrect context.");
    }
    const std::uint32_t n = insert_node();
    CommandNode& fresh = nodes.get(n);
    fresh.kind = command->kind;
    fresh.closure = command->closure;
    if (command->kind == PayloadKind::map) {
      fresh.payload = std::make_unique<NodePayload>();
      fresh.payload->state = std::move(command->state);
    }
    fresh.label = command->label;
    fresh.buffer = b;
    scratch.clear();
    // Whether a view reaches a derived format (its own or, written, its parent's): only then is there any update to
    // close or to fold the write into.
    bool touches_derived = false;
    // The node stays where it is while its views are added: no node is inserted before the updates below.
    CommandNode& node = fresh;
    for (const ViewRecord* view = command->first_view; view != nullptr; view = view->next_view) {
      if (view->context_id() != id) base::fatal("View did not belong to this context.");
      const std::uint32_t s = view->slot;
      const bool is_mutable = view->is_mutable;
      ObjectSlot& slot = objects.get(s);
      ++slot.users;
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
      for (const NodeView& other : node.views) {
        const ObjectSlot& other_slot = objects.get(other.slot);
        const bool clash = (slot.is_derived && other.is_mutable() && other.slot == slot.parent) ||
                           (is_mutable && other_slot.is_derived && other_slot.parent == s);
        if (clash) conflict(*view, command->label, buffer.label_);
      }
      touches_derived = touches_derived || slot.is_derived || (is_mutable && !slot.derived.empty());
      if (is_mutable && !(slot.writers.empty() && slot.readers.empty())) unlist_covered(s);
      auto& uses = is_mutable ? slot.writers : slot.readers;
      const auto index = static_cast<std::uint32_t>(node.views.size());
      node.views.emplace_back(view, slot.value.get(), s, is_mutable, static_cast<std::uint32_t>(uses.size()));
      uses.push_back(SlotUse{n, index});
    }
    for (std::uint32_t d : scratch) add_edge(d, n);

    if (touches_derived) fold_into_derived(n, list, b);

    CommandNode& added = nodes.get(n);  // the updates may have moved it
    if (added.waiting == 0) {
      ready.set(n);
      any_ready = true;
    }
    if (added.kind == PayloadKind::map) {
      added.payload->state->flags.store(std::uint64_t{n} | mapping_submitted, std::memory_order_release);
      mark_needed(n);
    }
    ++commands;
  }
  buffers.get(b).pending += commands;
  buffer.first_ = buffer.last_ = nullptr;
  buffer.commands_ = 0;
  if (any_ready || first_urgent() != none) announce_ready(graveyard);
  lock.unlock();
  // The nodes hold the slots now (see ObjectSlot::users): the records let go of their objects here, where the
  // objects' counts were last touched, instead of on whichever thread retires the buffer's last node. `list` keeps
  // the records alive meanwhile; the jobs already running read nothing of them but their change records.
  release_view_objects(first_command);
  return Submission{submission_id, id, b};
}

bool ContextInner::is_complete(const Submission& submission) {
  if (submission.context != id) base::fatal("Submission was not owned by this context.");
  ContextLock lock(*this);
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
  for (std::size_t i = 0; i < retiring->views.size(); ++i) {
    const NodeView& view = retiring->views[i];
    ObjectSlot& slot = objects.get(view.slot);
    remove_use(view, slot);
    if (--slot.users == 0) last_use_ended(view.slot, slot);
  }
  if (retiring->payload) {
    NodePayload& payload = *retiring->payload;
    if (payload.held_state != nullptr) {
      const std::uint32_t moved = held_maps.back();
      held_maps[payload.held_index] = moved;
      held_maps.pop_back();
      if (moved != key) nodes.get(moved).payload->held_index = payload.held_index;
    }
    if (payload.state) graveyard.states.push_back(std::move(payload.state));
    for (ChangeRecord& change : payload.changes) graveyard.changes.push_back(std::move(change));
  }
  const CommandNode& node = *retiring;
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
  // Removed in place: a node is large, and moving it out only to destroy it costs as much again.
  nodes.erase(key);
  if (any_ready) announce_ready(graveyard);
}

JobTicket ContextInner::ticket_of(std::uint32_t key) {
  const CommandNode& node = nodes.get(key);
  JobTicket ticket;
  ticket.node = key;
  ticket.kind = node.kind;
  ticket.command_label = node.label;
  ticket.buffer_label = buffers.get(node.buffer).label;
  for (const NodeView& view : node.views) {
    ticket.views.push_back(JobTicket::View{view.value, view.slot, view.is_mutable()});
  }
  return ticket;
}

bool ContextInner::take_ready(std::uint32_t key, Graveyard& graveyard, JobTicket& ticket) {
  ready.clear(key);
  CommandNode& node = nodes.get(key);
  switch (node.kind) {
    case PayloadKind::map:
      complete_map_node(key, graveyard);
      return false;
    case PayloadKind::update:
      ticket = ticket_of(key);
      take_update(key, ticket);
      return true;
    case PayloadKind::run:
      break;
  }
  ticket = ticket_of(key);
  ticket.closure = node.closure;
  return true;
}

CommandContext ContextInner::make_context(JobTicket& ticket) {
  CommandContext context;
  context.inner_ = this;
  context.context_ = shared_from_this();
  context.view_count_ = static_cast<std::uint32_t>(ticket.views.size());
  context.views_ = ViewLists::take(context.view_count_);
  for (std::size_t i = 0; i < ticket.views.size(); ++i) {
    ViewEntry& entry = context.views_[i];
    entry.value = ticket.views[i].value;
    entry.slot = ticket.views[i].slot;
    entry.is_mutable = ticket.views[i].is_mutable;
  }
  context.command_label_ = ticket.command_label;
  context.buffer_label_ = ticket.buffer_label;
  context.node_ = ticket.node;
  return context;
}

void ContextInner::lend_context(std::uint32_t key, CommandContext& context) {
  const CommandNode& node = nodes.get(key);
  context.inner_ = this;
  context.view_count_ = static_cast<std::uint32_t>(node.views.size());
  context.views_ = ViewLists::take(context.view_count_);
  for (std::uint32_t i = 0; i < context.view_count_; ++i) {
    const NodeView& view = node.views[i];
    ViewEntry& entry = context.views_[i];
    entry.value = view.value;
    entry.slot = view.slot;
    entry.is_mutable = view.is_mutable();
  }
  context.command_label_ = node.label;
  context.buffer_label_ = buffers.get(node.buffer).label;
  context.node_ = key;
}

namespace {

// The closure lives in its submission's arena, which the submitted buffer keeps until its last node retires: at the
// earliest when this job's context is released, after the closure has been taken out to run. So the job holds no
// reference to the list of its own (one per job, on a count every worker of the buffer would touch).
struct CommandJob final : GraphJob {
  CommandJob(CommandContext c, ClosureEntry* f, bool p) : context(std::move(c)), closure(f), pooled(p) {}
  void run() override { closure->call(context, pooled); }
  void give_back(ContextInner& inner) override { inner.give_back_node(context); }
  // Dropped without running: the context goes, which retires the node; the closure goes with the arena.
  CommandContext context;
  ClosureEntry* closure;
  bool pooled;
};

}  // namespace

JobPtr ContextInner::make_job(JobTicket ticket) {
  if (ticket.kind == PayloadKind::update) return make_update_job(std::move(ticket));
  CommandContext context = make_context(ticket);
  return std::make_unique<CommandJob>(std::move(context), ticket.closure, ticket.pooled);
}

// Several jobs taken under one acquisition of the lock, run one after another by the thread that took them (until
// one waits for a mapping: the rest then goes back to the context). Its commands' contexts are lent: the batch holds
// the one reference to the context they all count on.
struct BatchJob final : Job {
  struct Entry {
    // Provided, so that adding an entry does not zero the whole of it before the members are set.
    Entry() {}  // NOLINT(modernize-use-equals-default)
    CommandContext context;           // a command's, lent
    ClosureEntry* closure = nullptr;  // a command's; an update is a job of its own
    JobPtr update;
    bool pooled = true;
  };
  explicit BatchJob(ContextInner& i) : inner(i) {}
  void run() override;
  void run_rest();
  // The jobs not yet started go back to the context; a job that waits for a mapping calls this.
  void give_back_rest();
  // A worker takes a batch for every search that finds work: the memory of its last one is kept for the next.
  static void* operator new(std::size_t size);
  static void operator delete(void* memory);

  ContextInner& inner;  // alive while the jobs are: `keep` holds it
  std::shared_ptr<ContextInner> keep;
  absl::InlinedVector<Entry, max_batch> entries;  // after `keep`: the contexts go first
  std::size_t next = 0;
};

namespace {

// The memory of the last batch this thread let go; freed when the thread ends.
struct SpareBatch {
  SpareBatch() = default;
  SpareBatch(const SpareBatch&) = delete;
  SpareBatch& operator=(const SpareBatch&) = delete;
  ~SpareBatch() { ::operator delete(memory); }
  void* memory = nullptr;
};
thread_local SpareBatch spare_batch;

thread_local BatchJob* current_batch = nullptr;

// The nodes of commands that ended inside a batch on this thread, all of one context. They are retired together
// (one acquisition of the lock for many commands instead of one each, which is what lets workers add up on short
// commands) when the batch ends, whenever this thread takes that context's lock (so a command that waits for a
// mapping, submits or asks for completion never waits on its own put-off nodes), or at a look between two jobs once
// the oldest has waited `put_off_limit`. The batch looks after every job while its jobs are long but only every few
// jobs (up to max_look_stride) while they prove short: a command that waits for one of them starts that much later,
// or, if that is later, once the batch-mates run before the next look have ended.
struct PutOff {
  std::shared_ptr<ContextInner> context;
  absl::InlinedVector<std::uint32_t, max_batch> nodes;
  std::chrono::steady_clock::time_point since;
};
thread_local PutOff put_off;
constexpr auto put_off_limit = std::chrono::microseconds(20);

// Retires what this thread has put off. `own_wakes`: the thread looks for work next, so it answers the wakes itself.
void retire_put_off(bool own_wakes) {
  if (put_off.context == nullptr) return;
  ContextInner& inner = *put_off.context;
  std::optional<OwnWakes> own;
  if (own_wakes) own.emplace();
  ContextLock lock(inner);  // takes the nodes (and the reference) over
}

// Reading the clock costs about as much as a short command (more on virtual machines, whose clock is read through
// the hypervisor's page), so it is not read after every job: `stride` jobs pass between two looks at the put-off
// nodes' age. The stride doubles (up to max_look_stride) while the jobs between two looks prove short (under
// `short_job` each on average), and is back to one as soon as they do not, so long jobs are looked after one by one.
// Put off after short jobs, a node may wait for up to max_look_stride * short_job past its limit.
constexpr std::size_t max_look_stride = 32;
constexpr auto short_job = std::chrono::nanoseconds(put_off_limit) / 64;

// The last reading of the clock by the batch this thread runs: a node put off is stamped with it, which is never
// later than its command's end (so the node is retired no later than its limit says), and costs no reading of its
// own.
thread_local std::chrono::steady_clock::time_point batch_clock;

}  // namespace

void* BatchJob::operator new(std::size_t size) {
  BR_ASSERT(size == sizeof(BatchJob), "Only batches are made here.");
  if (void* memory = std::exchange(spare_batch.memory, nullptr)) return memory;
  return ::operator new(size);
}

void BatchJob::operator delete(void* memory) {
  if (spare_batch.memory == nullptr) {
    spare_batch.memory = memory;
  } else {
    ::operator delete(memory);
  }
}

void BatchJob::run_rest() {
  std::size_t stride = 1;
  std::size_t until_look = 1;
  auto last_look = std::chrono::steady_clock::now();
  batch_clock = last_look;
  while (next < entries.size()) {
    Entry& entry = entries[next++];
    if (entry.update) {
      run_job(std::move(entry.update));
    } else {
      entry.closure->call(entry.context, entry.pooled);
    }
    HeldRouse::part_done();
    if (next == entries.size() || put_off.context == nullptr || --until_look != 0) {
      if (put_off.context == nullptr) until_look = 1;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    batch_clock = now;
    if (now - put_off.since >= put_off_limit) retire_put_off(false);
    stride = now - last_look < short_job * stride ? std::min(stride * 2, max_look_stride) : 1;
    until_look = stride;
    last_look = now;
  }
}

void BatchJob::run() {
  BatchJob* outer = std::exchange(current_batch, this);
  run_rest();
  current_batch = outer;
  retire_put_off(outer == nullptr);
}

void ContextInner::complete_put_off(Graveyard& graveyard) {
  if (put_off.context.get() != this) return;
  for (std::uint32_t node : put_off.nodes) complete_node(node, graveyard);
  put_off.nodes.clear();
  // Released after the lock: it may be the last reference.
  graveyard.keep_alive = std::move(put_off.context);
}

bool current_batch_pending() {
  return current_batch != nullptr && current_batch->next < current_batch->entries.size();
}

bool put_off_elsewhere(const ContextInner& context) {
  return put_off.context != nullptr && put_off.context.get() != &context;
}

void retire_put_off() { retire_put_off(false); }

void BatchJob::give_back_rest() {
  if (next >= entries.size()) return;
  {
    Graveyard graveyard;
    ContextLock lock(inner);
    for (; next < entries.size(); ++next) {
      Entry& entry = entries[next];
      if (entry.update) {
        static_cast<GraphJob&>(*entry.update).give_back(inner);
      } else {
        inner.give_back_node(entry.context);
      }
    }
    inner.announce_ready(graveyard);
  }
  // The jobs given back retire nothing; they go with the batch.
}

void give_back_rest_of_batch() {
  if (current_batch != nullptr) current_batch->give_back_rest();
}

void ContextInner::give_back(std::span<JobPtr> jobs) {
  Graveyard graveyard;
  ContextLock lock(*this);
  for (JobPtr& job : jobs) static_cast<GraphJob&>(*job).give_back(*this);
  announce_ready(graveyard);
}

JobPtr ContextInner::take_jobs(bool batched) {
  // Urgent nodes first, then the ready ones in order; `none` when nothing is ready. Called with the lock held.
  auto next_ready = [this] {
    const std::uint32_t urgent = first_urgent();
    return urgent != none ? urgent : ready.first();
  };
  if (!batched) {
    Graveyard graveyard;
    JobTicket ticket;
    bool more_ready = false;
    {
      ContextLock lock(*this);
      for (bool found = false; !found;) {
        const std::uint32_t key = next_ready();
        if (key == none) return nullptr;
        found = take_ready(key, graveyard, ticket);
      }
      more_ready = ready.count() != 0;
    }
    // The job is made once the lock is given up.
    JobPtr job = make_job(std::move(ticket));
    job->more_ready = more_ready;
    job->rouse_lazily = true;
    return job;
  }
  Graveyard graveyard;
  std::unique_ptr<BatchJob> batch(new BatchJob(*this));
  // Updates are made into jobs of their own once the lock is given up.
  absl::InlinedVector<std::pair<std::size_t, JobTicket>, 1> updates;
  // Fills an entry for the ready node `key`; false for a map node, which completes here.
  auto take = [&](std::uint32_t key, bool pooled) {
    ready.clear(key);
    CommandNode& node = nodes.get(key);
    switch (node.kind) {
      case PayloadKind::map:
        complete_map_node(key, graveyard);
        return false;
      case PayloadKind::update: {
        JobTicket ticket = ticket_of(key);
        take_update(key, ticket);
        ticket.pooled = pooled;
        updates.emplace_back(batch->entries.size(), std::move(ticket));
        batch->entries.emplace_back();
        return true;
      }
      case PayloadKind::run:
        break;
    }
    BatchJob::Entry& entry = batch->entries.emplace_back();
    lend_context(key, entry.context);
    entry.closure = node.closure;
    entry.pooled = pooled;
    return true;
  };
  bool more_ready = false;
  {
    ContextLock lock(*this);
    for (bool found = false; !found;) {
      const std::uint32_t key = next_ready();
      if (key == none) return nullptr;
      // A node a mapping needs is retired as soon as its job ends, never put off: a thread waits for it.
      found = take(key, !needed.test(key));
    }
    // With plenty ready, take a share of it along: fewer trips through the lock for every thread. Needed nodes stay
    // for the threads waiting on mappings, map nodes for the plain path.
    std::size_t extra = std::min(max_batch - 1, ready.count() / batch_share);
    for (std::uint32_t key = extra > 0 ? ready.first() : none; key != none && extra > 0;) {
      const std::uint32_t following = ready.next(key);
      if (!needed.test(key) && nodes.get(key).kind != PayloadKind::map) {
        take(key, true);
        --extra;
      }
      key = following;
    }
    more_ready = ready.count() != 0;
  }
  // One reference to this context for the whole batch, taken once the lock is given up (a count on a line every
  // worker touches).
  batch->keep = shared_from_this();
  for (auto& [index, ticket] : updates) batch->entries[index].update = make_job(std::move(ticket));
  batch->more_ready = more_ready;
  batch->rouse_lazily = true;
  return batch;
}

void ContextInner::retire(ContextInner& inner, std::shared_ptr<ContextInner> self, std::uint32_t node,
                          Retirement how) {
  if (how == Retirement::at_once) {
    Graveyard graveyard;
    ContextLock lock(inner);
    inner.complete_node(node, graveyard);
    return;
  }
  std::optional<OwnWakes> own;
  if (how == Retirement::ended) {
    if (current_batch != nullptr) {
      if (put_off.context != nullptr && put_off.context.get() != &inner) retire_put_off(false);
      if (put_off.context == nullptr) {
        // A lent context's batch keeps the context alive, but the put-off nodes may outlive the batch.
        put_off.context = self ? std::move(self) : inner.shared_from_this();
        put_off.since = batch_clock;
      }
      put_off.nodes.push_back(node);
      if (put_off.nodes.size() >= max_batch) retire_put_off(false);
      return;
    }
    // A worker's own job outside a batch: the worker looks for work right after.
    own.emplace();
  }
  inner.finished.push(node);
  inner.handoff.fetch_add(1, std::memory_order_acq_rel);  // meets ContextLock::unlock
  if (!inner.mutex.try_lock()) return;  // the holder retires the node before it lets the lock go
  ContextLock lock(inner, std::adopt_lock);
}

}  // namespace kestrine::internal
