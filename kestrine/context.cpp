// The public surface of a context, and what every part of Kestrine shares: ids, labels and stop messages.

#include "kestrine/context.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "kestrine/internal/context_inner.h"
#include "kestrine/internal/test_access.h"

namespace kestrine {
namespace internal {

namespace {
// Starts at 0 and is only ever incremented. Relaxed order is enough because callers get distinct
// numbers from the atomic increment itself, and nothing else is published through it.
std::atomic<std::uint64_t> g_next_id{0};
}  // namespace

// Each running thread has its own instance of the variable, so its address tells live threads
// apart without a counter or a lock. Once a thread has ended, a later one may get the same address
// and so the same tag.
std::uint64_t current_thread_tag() {
  static thread_local char tag;
  return reinterpret_cast<std::uintptr_t>(&tag);
}

std::uint64_t next_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

// The leading space belongs to the result, so callers write "object{}" with no gap: label "a"
// gives "object 'a'", and no label gives plain "object".
std::string quoted(std::optional<std::string_view> label) {
  if (!label) return {};
  return fmt::format(" '{}'", *label);
}

std::string from_buffer(std::optional<std::string_view> label) {
  if (!label) return {};
  return fmt::format(" (from command buffer '{}')", *label);
}

void missing_derived_format(std::string_view type_name, const ObjectRecord& object) {
  base::fatal(fmt::format("Derived format {} of object{} did not exist", type_name, quoted(label_of(object.label))));
}

// An empty object has no label to ask for, so it is tested first and the message then names no
// view.
void view_not_referenced(const Object& object, Label command, Label buffer) {
  base::fatal(fmt::format("View{} was not referenced by command{}{}", quoted(object ? object.label() : std::nullopt),
                          quoted(command), from_buffer(buffer)));
}

namespace {

// The view lists this thread keeps for reuse; freed when the thread ends.
struct RecycledViewLists {
  // Not copyable, since two holders of the same pointers would free each list twice.
  RecycledViewLists() = default;
  RecycledViewLists(const RecycledViewLists&) = delete;
  RecycledViewLists& operator=(const RecycledViewLists&) = delete;
  ~RecycledViewLists() {
    while (count > 0) ::operator delete(lists[--count]);
  }
  std::array<void*, ViewLists::max_recycled> lists{};
  std::size_t count = 0;
};
thread_local RecycledViewLists recycled_view_lists;

static_assert(std::is_trivially_destructible_v<ViewEntry>, "Recycled view lists are not destroyed entry by entry.");

}  // namespace

// Even a list for one view is allocated with room for recycled_views entries, so a recycled list
// fits any count up to that limit without its size being stored. Larger requests bypass the
// recycled lists.
ViewEntry* ViewLists::take(std::uint32_t count) {
  if (count == 0) return nullptr;
  RecycledViewLists& recycled = recycled_view_lists;
  void* memory = count <= recycled_views && recycled.count > 0
                     ? recycled.lists[--recycled.count]
                     : ::operator new(sizeof(ViewEntry) * std::max(count, recycled_views));
  auto* list = static_cast<ViewEntry*>(memory);
  // Entries are constructed afresh, in recycled memory too, so nothing of the previous command's
  // views or borrows carries over.
  for (std::uint32_t i = 0; i < count; ++i) ::new (&list[i]) ViewEntry();
  return list;
}

// The list goes to the thread that calls this, which need not be the one that took it; neither
// side needs a lock. Lists that are too long, or that find the array full, are freed.
void ViewLists::give(ViewEntry* list, std::uint32_t count) {
  if (list == nullptr) return;
  RecycledViewLists& recycled = recycled_view_lists;
  if (count <= recycled_views && recycled.count < max_recycled) {
    recycled.lists[recycled.count++] = list;
    return;
  }
  ::operator delete(list);
}

std::size_t ViewLists::kept() { return recycled_view_lists.count; }

// A record without a release channel reports its slot to no one.
ObjectRecord::~ObjectRecord() {
  if (release) release->send(slot);
}

std::uint32_t TestAccess::sleeping_waiters(const Context& context) {
  ContextLock lock(*context.inner_);
  return context.inner_->sleeping_waiters;
}

std::uint64_t TestAccess::hold_check_visits(const Context& context) {
  ContextLock lock(*context.inner_);
  return context.inner_->hold_check_visits;
}

}  // namespace internal

using namespace internal;

// A null inner_ marks `other` as empty, so its own release does nothing although its labels and
// node number stay behind. context_ may arrive null, which means the context is lent.
void CommandContext::take(CommandContext& other) {
  inner_ = std::exchange(other.inner_, nullptr);
  context_ = std::move(other.context_);
  views_ = std::exchange(other.views_, nullptr);
  view_count_ = std::exchange(other.view_count_, 0);
  command_label_ = other.command_label_;
  buffer_label_ = other.buffer_label_;
  node_ = other.node_;
  retire_on_release_ = other.retire_on_release_;
  retire_at_once_ = other.retire_at_once_;
  pooled_ = false;
}

// pooled_ is set after take(), which clears it.
CommandContext::CommandContext(HandOff, CommandContext& from, bool pooled) {
  take(from);
  pooled_ = pooled;
}

CommandContext& CommandContext::operator=(CommandContext&& other) noexcept {
  if (this != &other) {
    // The node held so far is retired before its fields are overwritten; otherwise commands
    // waiting for it would never start. The move constructor also comes through here, with inner_
    // still null, so there this returns at once.
    release(false);
    take(other);
    // Leaving the body it was lent to: from here on it may outlive the batch that keeps the context alive.
    if (inner_ != nullptr && !context_) context_ = inner_->shared_from_this();
  }
  return *this;
}

// Clearing inner_ first makes a second release harmless, such as the destructor after an explicit
// release().
void CommandContext::release(bool ended) {
  if (inner_ == nullptr) return;
  ContextInner& inner = *std::exchange(inner_, nullptr);
  std::shared_ptr<ContextInner> context = std::move(context_);
  if (retire_on_release_) {
    // For a pooled context, reaching the end of the body gives `ended`, while an explicit
    // release() passes false and gives `prompt`. One the body moved elsewhere has lost pooled_, so
    // its destruction also gives `prompt`. retire_at_once_ overrides both.
    const Retirement how = retire_at_once_ ? Retirement::at_once : ended && pooled_ ? Retirement::ended : Retirement::prompt;
    ContextInner::retire(inner, std::move(context), node_, how);
  }
  // Drops the reference if no retirement took it over. `inner` must not be used from here on, as
  // this may have been the last one.
  context.reset();
  ViewLists::give(std::exchange(views_, nullptr), std::exchange(view_count_, 0));
}

// The state must be owned by a shared_ptr, because move assignment calls shared_from_this() on it.
Context Context::create() { return Context(std::make_shared<ContextInner>()); }

std::uint64_t Context::id() const { return inner_->id; }

Object Context::allocate_erased_impl(TypeId format, ValueMaker& make, ErasedValue descriptor,
                                     std::optional<std::string> label, std::span<const ProviderRef> providers) const {
  // make() is evaluated as an argument, so the object's value is fully built before the inner
  // allocate begins.
  return inner_->allocate(format, make(), std::move(descriptor), std::move(label), providers);
}

Submission Context::submit(CommandBuffer buffer) const { return inner_->submit(std::move(buffer)); }

bool Context::is_complete(const Submission& submission) const { return inner_->is_complete(submission); }

// The returned reference points into the mapping's state, so it is good only while that state
// keeps its command context.
const CommandContext& Context::wait_mapping_erased(MappingState& state, const Object& object) const {
  inner_->wait_mapping(state, object);
  return *state.command_context;
}

JobPtr Context::next_job() const { return inner_->take_jobs(false); }

WorkListeners& Context::work_listeners() const { return inner_->listeners; }

// Shares ownership, so whoever holds the source keeps the context's state alive, unlike the plain
// reference work_listeners() returns.
std::shared_ptr<WorkSource> Context::work_source() const { return inner_; }

}  // namespace kestrine
