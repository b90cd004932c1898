#pragma once
// Kestrine: shared data objects of typed formats, labelled commands over declared read and write views, and the
// command graph that runs them in dependency order on worker threads. See kestrine/kestrine.h for an example.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/borrow.h"
#include "base/fatal.h"
#include "kestrine/format.h"
#include "kestrine/internal/records.h"
#include "kestrine/label.h"
#include "kestrine/object.h"
#include "kestrine/work.h"

namespace kestrine {

class CommandBuffer;
class CommandContext;
class DerivedFormatProvider;
namespace internal {
struct TestAccess;
struct BatchJob;
// The context a job passes to its command's body (or an update): see CommandContext::pooled_.
CommandContext hand_off(CommandContext& context, bool pooled);
}  // namespace internal
using ProviderRef = std::shared_ptr<const DerivedFormatProvider>;

// Borrows of format values: shared (Ref) and exclusive (RefMut), ended by destruction.
using base::Ref;
using base::RefMut;

// What a derived-format update sees: its parent's value (shared) and its own derived value (exclusive). Both
// borrows end, and the derived value is no longer written, when this goes.
template <class P, class D>
class DerivedAccess {
 public:
  DerivedAccess(DerivedAccess&&) noexcept = default;
  ~DerivedAccess() = default;
  const P& parent() const { return *parent_; }
  D& derived() const { return *derived_; }

 private:
  friend class CommandContext;
  DerivedAccess(Ref<P> parent, RefMut<D> derived) : derived_(std::move(derived)), parent_(std::move(parent)) {}
  // Members end in reverse order: the parent's borrow first, then the derived value's.
  RefMut<D> derived_;
  Ref<P> parent_;
};

// The context a running command (or a completed mapping) reaches its views through: one entry per declared view,
// in declaration order. Releasing it (destruction, or release()) retires the command's graph node, so later
// commands that wait for it may start.
class CommandContext {
 public:
  CommandContext(CommandContext&& other) noexcept { *this = std::move(other); }
  CommandContext& operator=(CommandContext&& other) noexcept;
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;
  // A context that ends with its command's body may retire the node a little later: see ContextInner::retire.
  ~CommandContext() { release(true); }

  // Shared borrow of a view this command declared for reading.
  template <class F>
  Ref<F> view(const View<F>& view) const {
    return borrow_shared<F>(find(view.slot(), false, view.object()));
  }
  template <class F>
  std::optional<Ref<F>> view(const std::optional<View<F>>& maybe) const {
    if (!maybe) return std::nullopt;
    return view(*maybe);
  }
  // Exclusive borrow of a view this command declared for writing.
  template <class F>
  RefMut<F> view_mut(const View<F>& view) const {
    internal::ViewEntry& entry = find(view.slot(), true, view.object());
    entry.borrow.acquire_exclusive();
    return RefMut<F>::adopt(static_cast<F*>(entry.value), entry.borrow);
  }
  // For derived-format updates: the first entry is the parent (read), the second the derived value (written, so
  // borrowed exclusively: a second access while the first lives stops).
  template <class P, class D>
  DerivedAccess<P, D> derived_access() const {
    BR_ASSERT(view_count_ == 2, "Derived update context must hold exactly two views.");
    views_[1].borrow.acquire_exclusive();
    RefMut<D> derived = RefMut<D>::adopt(static_cast<D*>(views_[1].value), views_[1].borrow);
    Ref<P> parent = borrow_shared<P>(views_[0]);
    return DerivedAccess<P, D>(std::move(parent), std::move(derived));
  }

  Label command_label() const { return command_label_; }
  Label buffer_label() const { return buffer_label_; }
  std::uint32_t node() const { return node_; }
  std::size_t view_count() const { return view_count_; }
  // Retires the node now; the context is empty afterwards.
  void release() { release(false); }

 private:
  friend struct internal::ContextInner;
  friend struct internal::BatchJob;
  friend CommandContext internal::hand_off(CommandContext& context, bool pooled);
  struct HandOff {};
  CommandContext() = default;
  // Hands the context to the body as it is: a lent context stays lent (the body runs while its batch lives).
  CommandContext(HandOff, CommandContext& from, bool pooled);
  // Takes everything of `other` over as it is, leaving it empty.
  void take(CommandContext& other);
  void release(bool ended);
  template <class T>
  static Ref<T> borrow_shared(internal::ViewEntry& entry) {
    entry.borrow.acquire_shared();
    return Ref<T>::adopt(static_cast<const T*>(entry.value), entry.borrow);
  }
  internal::ViewEntry& find(std::uint32_t slot, bool is_mutable, const Object& object) const {
    for (std::uint32_t i = 0; i < view_count_; ++i) {
      if (views_[i].slot == slot && views_[i].is_mutable == is_mutable) return views_[i];
    }
    internal::view_not_referenced(object, command_label_, buffer_label_);
  }

  // The context's state, null once released. `context_` holds a reference to it, except in a context lent by a batch
  // of jobs: the batch keeps the context alive while its jobs run, so their contexts count nothing each (a count on
  // a line every worker of the context touches). A lent context takes a reference of its own when it moves away
  // from the body it was handed to, since it may then outlive the batch.
  internal::ContextInner* inner_ = nullptr;
  std::shared_ptr<internal::ContextInner> context_;
  internal::ViewEntry* views_ = nullptr;  // from ViewLists
  std::uint32_t view_count_ = 0;
  Label command_label_;
  Label buffer_label_;
  std::uint32_t node_ = 0;
  // False once the node has been retired elsewhere (a dropped mapping's node is retired by whoever completes it).
  bool retire_on_release_ = true;
  // A held mapping's node is retired before the release returns: the node refers to the mapping's state, which goes
  // right after. Other nodes may be retired by whoever holds the context's lock.
  bool retire_at_once_ = false;
  // Run by a pool worker that took it for itself: when the context ends with the body, the worker may put the
  // retirement off or answer its wakes itself. Only the context a job hands to the body has it, and a move clears
  // it: a context the body moves elsewhere ends whenever the body chooses (often to let the commands behind it start
  // while it goes on), and then its node completes at once.
  bool pooled_ = false;
};

namespace internal {

inline CommandContext hand_off(CommandContext& context, bool pooled) {
  return CommandContext(CommandContext::HandOff{}, context, pooled);
}

template <class Fn>
void TypedClosure<Fn>::call(CommandContext& context, bool pooled) {
  Fn taken(std::move(*fn));
  // A closure that owns nothing is never destroyed (see CommandBuffer::record): the thread that runs it only reads
  // the buffer's memory, which the recording thread then reuses without taking its lines back.
  if constexpr (!std::is_trivially_destructible_v<Fn>) fn.reset();
  // Made in place as the body's argument: the one context that ends with the body.
  taken(hand_off(context, pooled));
}

}  // namespace internal

// Pairs a view with an access kind. Each descriptor is recorded into exactly one command, and its view's reference
// to the object goes into the command's record: a recorded descriptor no longer holds the object.
class ViewDescriptorBase {
 public:
  ViewDescriptorBase(const ViewDescriptorBase&) = delete;
  ViewDescriptorBase& operator=(const ViewDescriptorBase&) = delete;
  // Moving carries the spent flag along, so a moved descriptor still cannot be recorded twice.
  ViewDescriptorBase(ViewDescriptorBase&& other) noexcept
      : label_(std::move(other.label_)), used_(other.used_.load(std::memory_order_relaxed)) {}
  ViewDescriptorBase& operator=(ViewDescriptorBase&&) = delete;
  virtual ~ViewDescriptorBase() = default;
  bool used() const { return used_.load(std::memory_order_relaxed); }

 protected:
  explicit ViewDescriptorBase(const Object& object) : label_(object ? object.record()->label : nullptr) {}

 private:
  friend class CommandBuffer;
  internal::ViewRecord* record(internal::CommandArena& arena);
  virtual internal::ViewRecord* write_record(internal::CommandArena& arena) = 0;
  // The object's label, for the message that refuses a second recording (the object itself has gone on).
  std::shared_ptr<const std::string> label_;
  std::atomic<bool> used_{false};
};

namespace internal {
template <class F>
struct ChangeSlot {
  using type = std::monostate;
};
template <WritableFormat F>
struct ChangeSlot<F> {
  using type = ChangeOf<F>;
};
}  // namespace internal

template <class F>
class ViewDescriptor final : public ViewDescriptorBase {
 public:
  static ViewDescriptor read(View<F> view) { return ViewDescriptor(std::move(view), false, std::nullopt); }
  static ViewDescriptor write(View<F> view, typename internal::ChangeSlot<F>::type change)
    requires WritableFormat<F>
  {
    return ViewDescriptor(std::move(view), true, std::move(change));
  }
  bool is_write() const { return write_; }
  // The view until the descriptor is recorded; an empty one afterwards.
  const View<F>& view() const { return view_; }
  // The change a write descriptor still holds: gone once it has been recorded.
  const std::optional<typename internal::ChangeSlot<F>::type>& change() const { return change_; }

 private:
  using Change = typename internal::ChangeSlot<F>::type;
  ViewDescriptor(View<F> view, bool write, std::optional<Change> change)
      : ViewDescriptorBase(view.object()), view_(std::move(view)), write_(write), change_(std::move(change)) {}
  // Moved, not copied: a count taken here and given back when the descriptor goes would cost two atomic operations
  // per view on the object's line. The record's object is let go of by its buffer (see
  // internal::release_view_objects), so a record with nothing else to destroy is never destroyed: the thread that
  // retires the buffer does not touch it.
  internal::ViewRecord* write_record(internal::CommandArena& arena) override {
    View<F> view = std::move(view_);
    if (!write_) {
      return arena.emplace_unowning<internal::ViewRecord>(std::move(view.object_), view.slot(), view.derived(), false);
    }
    Change change = std::move(*change_);
    change_.reset();
    return arena.emplace<internal::WriteRecord<Change>, internal::CommandArena::Place::recorder,
                         !std::is_trivially_destructible_v<Change>>(std::move(view.object_), view.slot(),
                                                                    view.derived(), std::move(change));
  }
  View<F> view_;
  bool write_;
  std::optional<Change> change_;
};

// How a command's view list is passed: descriptors by reference, temporaries included.
class DescriptorArg {
 public:
  DescriptorArg(ViewDescriptorBase& descriptor) : descriptor_(&descriptor) {}   // NOLINT: implicit by design
  DescriptorArg(ViewDescriptorBase&& descriptor) : descriptor_(&descriptor) {}  // NOLINT
  ViewDescriptorBase* get() const { return descriptor_; }

 private:
  ViewDescriptorBase* descriptor_;
};

// A read-back request: after its buffer is submitted, Context::wait_mapping returns a shared borrow of the value
// left by every command submitted before it that writes the slot. While the mapping is held (and waited on), later
// writers of the slot wait for it to be dropped. A thread about to sleep for work that waits for a mapping it holds
// itself stops with "Deadlock: …": a mapping is taken to be held by the thread that recorded it until it is first
// moved (it may be on its way to another thread), and then by the last thread that waited on it.
template <class F>
class Mapping {
 public:
  Mapping(Mapping&& other) noexcept : state_(std::move(other.state_)), view_(std::move(other.view_)) {
    internal::mapping_moved(state_.get());
  }
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      state_ = std::move(other.state_);
      view_ = std::move(other.view_);
      internal::mapping_moved(state_.get());
    }
    return *this;
  }
  ~Mapping() = default;

  const View<F>& view() const { return view_; }

 private:
  friend class CommandBuffer;
  friend class Context;
  friend struct internal::TestAccess;
  Mapping(internal::MappingStateRef state, View<F> view) : state_(std::move(state)), view_(std::move(view)) {}
  internal::MappingStateRef state_;
  View<F> view_;
};

// Collects labelled commands before they are handed to a context. Used by one thread at a time; consumed by
// Context::submit. Dropping an unsubmitted buffer runs nothing and releases every capture once.
class CommandBuffer {
 public:
  explicit CommandBuffer(Label label = std::nullopt) : label_(label) {}
  CommandBuffer(CommandBuffer&& other) noexcept
      : arena_(std::move(other.arena_)),
        first_(std::exchange(other.first_, nullptr)),
        last_(std::exchange(other.last_, nullptr)),
        label_(other.label_),
        commands_(std::exchange(other.commands_, 0)) {}
  CommandBuffer& operator=(CommandBuffer&& other) noexcept {
    if (this != &other) {
      internal::release_unsubmitted(first_);
      arena_ = std::move(other.arena_);
      first_ = std::exchange(other.first_, nullptr);
      last_ = std::exchange(other.last_, nullptr);
      label_ = other.label_;
      commands_ = std::exchange(other.commands_, 0);
    }
    return *this;
  }
  ~CommandBuffer() { internal::release_unsubmitted(first_); }

  // Records an ordinary command: a one-shot closure called with the command's CommandContext once every earlier
  // conflicting command has finished.
  template <class Fn>
  void record(Label label, std::initializer_list<DescriptorArg> views, Fn&& closure) {
    record(label, std::span<const DescriptorArg>(views.begin(), views.size()), std::forward<Fn>(closure));
  }
  // The same with a view list built at run time.
  template <class Fn>
  void record(Label label, std::span<const DescriptorArg> views, Fn&& closure) {
    using Closure = std::decay_t<Fn>;
    constexpr auto runner = internal::CommandArena::Place::runner;
    static_assert(std::is_invocable_v<Closure&, CommandContext>,
                  "A command closure is called with its CommandContext by value.");
    auto* entry = arena_.emplace<internal::TypedClosure<Closure>, runner, !std::is_trivially_destructible_v<Closure>>(
        std::forward<Fn>(closure));
    internal::ViewRecord* first_view = add_views(views);
    // Its mapping state, the one thing a command's entry can own, stays empty for an ordinary command.
    auto* command = arena_.emplace_unowning<internal::CommandEntry>();
    command->first_view = first_view;
    command->label = label;
    command->kind = internal::PayloadKind::run;
    command->closure = entry;
    append(command);
  }

  // Records a "Map format" command for a read descriptor (spent by the call) and returns its mapping.
  template <class F>
  Mapping<F> map_format(ViewDescriptor<F>& descriptor) {
    BR_ASSERT(!descriptor.is_write(), "A mapping takes a read view.");
    View<F> view = descriptor.view();
    internal::MappingStateRef state = add_map_command(descriptor);
    return Mapping<F>(std::move(state), std::move(view));
  }
  template <class F>
  Mapping<F> map_format(ViewDescriptor<F>&& descriptor) {
    return map_format(descriptor);
  }

  Label label() const { return label_; }
  std::size_t size() const { return commands_; }
  bool empty() const { return commands_ == 0; }

 private:
  friend struct internal::ContextInner;
  internal::ViewRecord* add_views(std::span<const DescriptorArg> views);
  // Records the map command of a read descriptor; returns the mapping's reference to their shared state.
  internal::MappingStateRef add_map_command(ViewDescriptorBase& descriptor);
  void append(internal::CommandEntry* command) {
    if (last_ != nullptr) {
      last_->next_command = command;
    } else {
      first_ = command;
    }
    last_ = command;
    ++commands_;
  }

  internal::CommandArena arena_;
  internal::CommandEntry* first_ = nullptr;
  internal::CommandEntry* last_ = nullptr;
  Label label_;
  std::size_t commands_ = 0;
};

// What Context::submit returns; poll it with Context::is_complete.
struct Submission {
  std::uint64_t id = 0;
  std::uint64_t context = 0;
  std::uint32_t buffer = 0;
};

// A shared handle to one context: its object table, its command graph and its submitted buffers. The context ends
// when its last handle goes (handles are also held by running commands, held mappings and work pools).
class Context {
 public:
  static Context create();

  std::uint64_t id() const;
  bool operator==(const Context& other) const { return inner_ == other.inner_; }

  // Allocates an object of format F with the given derived formats (in provider order).
  template <AllocatableFormat F>
  Object allocate(const DescriptorOf<F>& descriptor, std::optional<std::string> label = std::nullopt,
                  std::span<const ProviderRef> providers = {}) const {
    using D = DescriptorOf<F>;
    ErasedValue stored_descriptor = ErasedValue::make<D>(descriptor);
    return allocate_erased(
        TypeId::of<F>(), [&] { return ErasedValue::make<F>(FormatTraits<F>::create(descriptor)); },
        std::move(stored_descriptor), std::move(label), providers);
  }
  template <AllocatableFormat F>
  Object allocate(const DescriptorOf<F>& descriptor, std::optional<std::string> label,
                  std::initializer_list<ProviderRef> providers) const {
    return allocate<F>(descriptor, std::move(label), std::span<const ProviderRef>(providers.begin(), providers.size()));
  }

  Submission submit(CommandBuffer buffer) const;
  bool is_complete(const Submission& submission) const;

  // Blocks until the mapping's command has run, running meanwhile on this thread the ready work that pending
  // mappings need. Returns a shared borrow that must end before the mapping is dropped.
  template <class F>
  Ref<F> wait_mapping(const Mapping<F>& mapping) const {
    return wait_mapping_erased(*mapping.state_.get(), mapping.view().object()).view(mapping.view());
  }

  // The work-source side: the next ready job (null when none), and the listeners told when work becomes ready.
  JobPtr next_job() const;
  WorkListeners& work_listeners() const;
  std::shared_ptr<WorkSource> work_source() const;

 private:
  friend struct internal::TestAccess;
  template <class Make>
  Object allocate_erased(TypeId format, Make&& make, ErasedValue descriptor, std::optional<std::string> label,
                         std::span<const ProviderRef> providers) const {
    struct Maker final : ValueMaker {
      explicit Maker(Make& m) : make(m) {}
      ErasedValue operator()() override { return make(); }
      Make& make;
    } maker(make);
    return allocate_erased_impl(format, maker, std::move(descriptor), std::move(label), providers);
  }
  struct ValueMaker {
    virtual ErasedValue operator()() = 0;
  };
  Object allocate_erased_impl(TypeId format, ValueMaker& make, ErasedValue descriptor,
                              std::optional<std::string> label, std::span<const ProviderRef> providers) const;
  // The completed map command's context, through which the mapped value is borrowed.
  const CommandContext& wait_mapping_erased(internal::MappingState& state, const Object& object) const;

  explicit Context(std::shared_ptr<internal::ContextInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<internal::ContextInner> inner_;
};

// Change records, typed: what a derived-format update receives, one per write folded into it, in submission order.
template <class C>
class ChangeList {
 public:
  explicit ChangeList(std::span<const void* const> raw) : raw_(raw) {}
  std::size_t size() const { return raw_.size(); }
  bool empty() const { return raw_.empty(); }
  const C& operator[](std::size_t i) const { return *static_cast<const C*>(raw_[i]); }
  class iterator {
   public:
    using value_type = C;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const void* const* p) : p_(p) {}
    const C& operator*() const { return *static_cast<const C*>(*p_); }
    const C* operator->() const { return static_cast<const C*>(*p_); }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const void* const* p_ = nullptr;
  };
  iterator begin() const { return iterator(raw_.data()); }
  iterator end() const { return iterator(raw_.data() + raw_.size()); }

 private:
  std::span<const void* const> raw_;
};

// Makes and keeps up to date one derived format of objects. Shared by reference counting; its operations are const
// and may run on several threads at once.
class DerivedFormatProvider {
 public:
  virtual ~DerivedFormatProvider() = default;
  // The derived value of a new object, from its parent's descriptor. Runs under the context's lock: must not use the
  // context.
  virtual ErasedValue create(AnyDescriptor parent) const = 0;
  // The derived format's type; the same on every call.
  virtual TypeId type_id() const = 0;
  // Brings the derived value up to date. `context` holds the parent (first view, read) and the derived value
  // (second view); `changes` has one entry per folded write, in submission order, never empty. Releasing the context
  // (at the latest when this returns) completes the update.
  virtual void update(CommandContext context, std::span<const void* const> changes) const = 0;
};

// A provider written against typed values. Subclasses implement make() and refresh().
template <class Parent, class Derived>
class TypedDerivedFormatProvider : public DerivedFormatProvider {
 public:
  ErasedValue create(AnyDescriptor parent) const final {
    return ErasedValue::make<Derived>(make(parent.as<DescriptorOf<Parent>>()));
  }
  TypeId type_id() const final { return TypeId::of<Derived>(); }
  void update(CommandContext context, std::span<const void* const> changes) const final {
    {
      auto access = context.derived_access<Parent, Derived>();
      refresh(access.parent(), access.derived(), ChangeList<ChangeOf<Parent>>(changes));
    }
    context.release();
  }

 protected:
  virtual Derived make(const DescriptorOf<Parent>& descriptor) const = 0;
  virtual void refresh(const Parent& parent, Derived& derived, ChangeList<ChangeOf<Parent>> changes) const = 0;
};

}  // namespace kestrine
