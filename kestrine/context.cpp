// The public surface of a context, and what every part of Kestrine shares: ids, labels and stop messages.

#include "kestrine/context.h"

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "kestrine/internal/context_inner.h"
#include "kestrine/internal/test_access.h"

namespace kestrine {
namespace internal {

namespace {
std::atomic<std::uint64_t> g_next_id{0};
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

void missing_derived_format(std::string_view type_name, const ObjectRecord& object) {
  base::fatal(fmt::format("Derived format {} of object{} did not exist", type_name, quoted(label_of(object.label))));
}

void view_not_referenced(const Object& object, Label command, Label buffer) {
  base::fatal(fmt::format("View{} was not referenced by command{}{}", quoted(object ? object.label() : std::nullopt),
                          quoted(command), from_buffer(buffer)));
}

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

CommandContext& CommandContext::operator=(CommandContext&& other) noexcept {
  if (this != &other) {
    release(false);
    context_ = std::move(other.context_);
    views_ = std::move(other.views_);
    view_count_ = std::exchange(other.view_count_, 0);
    command_label_ = other.command_label_;
    buffer_label_ = other.buffer_label_;
    node_ = other.node_;
    retire_on_release_ = other.retire_on_release_;
    retire_at_once_ = other.retire_at_once_;
    pooled_ = false;
  }
  return *this;
}

void CommandContext::release(bool ended) {
  if (!context_) return;
  std::shared_ptr<ContextInner> context = std::move(context_);
  if (retire_on_release_) {
    const Retirement how = retire_at_once_ ? Retirement::at_once : ended && pooled_ ? Retirement::ended : Retirement::prompt;
    ContextInner::retire(std::move(context), node_, how);
  }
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

const CommandContext& Context::wait_mapping_erased(MappingState& state, const Object& object) const {
  inner_->wait_mapping(state, object);
  return *state.command_context;
}

JobPtr Context::next_job() const { return inner_->take_jobs(false); }

WorkListeners& Context::work_listeners() const { return inner_->listeners; }

std::shared_ptr<WorkSource> Context::work_source() const { return inner_; }

}  // namespace kestrine
