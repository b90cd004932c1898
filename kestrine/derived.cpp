// Derived formats: folding parent writes into pending updates, and the jobs that run those updates.

#include <span>
#include <utility>
#include <vector>

#include "kestrine/internal/context_inner.h"

namespace kestrine::internal {

namespace {

struct DerivedUpdateJob final : GraphJob {
  DerivedUpdateJob(std::vector<ChangeRecord> c, CommandContext ctx, ProviderRef p, bool pooled_by_worker)
      : context(std::move(ctx)), provider(std::move(p)), changes(std::move(c)), pooled(pooled_by_worker) {}
  void run() override {
    absl::InlinedVector<const void*, 4> addresses;
    for (const ChangeRecord& change : changes) addresses.push_back(change.view->change());
    provider->update(hand_off(context, pooled), std::span<const void* const>(addresses.data(), addresses.size()));
    changes.clear();
    provider.reset();
  }
  void give_back(ContextInner& inner) override {
    // Taking the update closed it: it stays closed, and runs later with the changes it had.
    inner.nodes.get(context.node()).payload->changes = std::move(changes);
    changes.clear();
    inner.give_back_node(context);
  }
  // Dropped without running: changes, then the provider, then the context.
  CommandContext context;
  ProviderRef provider;
  std::vector<ChangeRecord> changes;
  bool pooled;
};

}  // namespace

void ContextInner::fold_into_derived(std::uint32_t n, const CommandListRef& list, std::uint32_t b) {
    // Derived formats: close the updates of viewed derived slots; fold writes of parents into open updates.
    const std::size_t view_count = nodes.get(n).views.size();
    for (std::size_t v = 0; v < view_count; ++v) {
      const NodeView view = nodes.get(n).views[v];
      ObjectSlot& slot = objects.get(view.slot);
      if (slot.is_derived) {
        objects.get(slot.parent).derived[slot.position].pending_update = none;
        continue;
      }
      if (!view.is_mutable()) continue;
      for (std::uint32_t i = 0; i < slot.derived.size(); ++i) {
        std::uint32_t u = slot.derived[i].pending_update;
        if (u != none) {
          if (nodes.find(u) == nullptr) base::fatal("invalid key");
          add_edge(n, u);
          ready.clear(u);
        } else {
          const std::uint32_t d = slot.derived[i].slot;
          u = insert_node();
          CommandNode& update = nodes.get(u);
          update.views.emplace_back(view.record, view.value, view.slot, false);
          update.views.emplace_back(view.record, objects.get(d).value.get(), d, true);
          update.kind = PayloadKind::update;
          update.payload = std::make_unique<NodePayload>();
          update.payload->derived_slot = d;
          update.payload->target_parent = view.slot;
          update.payload->target_position = i;
          update.buffer = b;
          add_edge(n, u);
          // The update must not overwrite the derived value while an earlier reader or writer still uses it.
          const ObjectSlot& derived = objects.get(d);
          for (const SlotUse& r : derived.readers) add_edge(r.node, u);
          for (const SlotUse& w : derived.writers) add_edge(w.node, u);
          unlist_covered(d);
          add_use(u, 0);
          add_use(u, 1);
          ++slot.users;
          ++objects.get(d).users;
          slot.derived[i].pending_update = u;
          buffers.get(b).pending += 1;
        }
        nodes.get(u).payload->changes.push_back(ChangeRecord{list, view.record});
      }
    }

}

void ContextInner::take_update(std::uint32_t key, JobTicket& ticket) {
  CommandNode& node = nodes.get(key);
  const ObjectSlot& derived = objects.get(node.payload->derived_slot);
  ticket.provider = derived.provider;
  DerivedEntry& entry = objects.get(derived.parent).derived[derived.position];
  if (entry.pending_update == key) entry.pending_update = none;
  ticket.changes = std::move(node.payload->changes);
  node.payload->changes = {};
}

JobPtr ContextInner::make_update_job(JobTicket ticket) {
  CommandContext context = make_context(ticket);
  return std::make_unique<DerivedUpdateJob>(std::move(ticket.changes), std::move(context), std::move(ticket.provider),
                                            ticket.pooled);
}

}  // namespace kestrine::internal
