// Mappings: marking the work a mapping needs, completing map nodes, and waiting for a mapping on the caller's thread.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kestrine/internal/context_inner.h"

namespace kestrine::internal {

void release_mapping_state(MappingState* state) {
  if (state->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

MappingStateRef::MappingStateRef(const MappingStateRef& other) : state_(other.state_) {
  if (state_ != nullptr) state_->refs.fetch_add(1, std::memory_order_relaxed);
}

void mapping_moved(MappingState* state) {
  if (state != nullptr) state->holder.store(0, std::memory_order_relaxed);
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

void ContextInner::complete_map_node(std::uint32_t key, Graveyard& graveyard) {
  ready.clear(key);
  CommandNode& node = nodes.get(key);
  MappingState* state = node.payload->state.leak();
  JobTicket ticket = ticket_of(key);
  state->command_context.emplace(make_context(ticket));
  state->command_context->retire_at_once_ = true;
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
  node.payload->held_state = state;
  node.payload->held_index = static_cast<std::uint32_t>(held_maps.size());
  held_maps.push_back(key);
}

void ContextInner::check_hold_then_wait(std::uint32_t key) {
  // Would the map node `key` wait, directly or through other nodes, for a mapping this thread still holds? Then
  // only this thread could let it go, and it is about to sleep. Most waiting threads hold no mapping: they are
  // answered from the short list of held mappings, without a walk through the graph.
  const std::uint64_t me = current_thread_tag();
  const bool holds_any = std::any_of(held_maps.begin(), held_maps.end(), [&](std::uint32_t k) {
    return nodes.get(k).payload->held_state->holder.load(std::memory_order_relaxed) == me;
  });
  if (!holds_any) return;
  std::vector<std::uint32_t> stack{key};
  BitSet seen;
  while (!stack.empty()) {
    const std::uint32_t k = stack.back();
    stack.pop_back();
    if (seen.test(k)) continue;
    seen.set(k);
    ++hold_check_visits;
    const CommandNode& node = nodes.get(k);
    if (k != key && node.kind == PayloadKind::map && node.payload->held_state != nullptr &&
        node.payload->held_state->holder.load(std::memory_order_relaxed) == me) {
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
    ContextLock lock(*this);
    for (;;) {
      if ((state.flags.load(std::memory_order_acquire) & mapping_complete) != 0) break;
      if (ready.test(own)) {
        complete_map_node(own, graveyard);
        break;
      }
      const std::uint32_t key = first_urgent();
      if (key != none) {
        JobTicket ticket;
        if (!take_ready(key, graveyard, ticket)) continue;
        lock.unlock();
        graveyard.release();
        run_job(make_job(std::move(ticket)));
        lock.lock();
        continue;
      }
      if (current_batch_pending()) {
        lock.unlock();
        graveyard.release();
        give_back_rest_of_batch();
        lock.lock();
        continue;
      }
      if (put_off_elsewhere(*this)) {
        // Taking this context's lock retires what the thread put off for it, but not for another context: what we
        // wait for may wait for those nodes (a command of that context waiting for one of its mappings).
        lock.unlock();
        graveyard.release();
        retire_put_off();
        lock.lock();
        continue;
      }
      if (HeldRouse::owed()) {
        // The pool's worker held back rousing a colleague for the work left behind this command's: paid before
        // sleeping, so that work does not wait for the mapping too.
        lock.unlock();
        graveyard.release();
        HeldRouse::pay();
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
      // Read under the lock, where it is bumped: a bump after this read ends the sleep at once.
      ++sleeping_waiters;
      lock.unlock();
      futex_wait(wake_counter, seen);
      lock.lock();
      --sleeping_waiters;
    }
    lock.unlock();
  }
  state.holder.store(current_thread_tag(), std::memory_order_relaxed);
}

}  // namespace kestrine::internal
