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
#include "kestrine/work.h"

namespace kestrine {

// Command and command-buffer labels are static text.
using Label = std::optional<std::string_view>;

class Context;
class Object;
class CommandBuffer;
class CommandContext;
class DerivedFormatProvider;
template <class F>
class View;
template <class F>
class Mapping;
using ProviderRef = std::shared_ptr<const DerivedFormatProvider>;

namespace detail {

struct ContextInner;
class ReleaseChannel;

// Draws from the one process-wide id counter (contexts, command buffers and submissions share it).
std::uint64_t next_id();
// A tag unique to the calling thread (never 0): who holds a mapping.
std::uint64_t current_thread_tag();

// " 'label'" or nothing: how stop messages name objects and commands.
std::string quoted(std::optional<std::string_view> label);
// " (from command buffer 'label')" or nothing.
std::string from_buffer(std::optional<std::string_view> label);

struct DerivedFormatRef {
  TypeId type;
  std::uint32_t slot;
};

// The immutable record behind an Object handle. Its destruction hands the slots back to the context.
struct ObjectRecord {
  std::shared_ptr<ReleaseChannel> release;
  std::vector<DerivedFormatRef> derived;
  std::uint64_t context_id = 0;
  TypeId format;
  std::shared_ptr<const std::string> label;
  ErasedValue descriptor;
  std::uint32_t slot = 0;
  ~ObjectRecord();
};

[[noreturn]] void missing_derived_format(std::string_view type_name, const ObjectRecord& object);

}  // namespace detail

// A shared handle to one allocated object: its own format's slot and the slots of its derived formats. Copies share
// the record. An Object does not keep its context alive; once its last handle goes, its slots are reclaimed at the
// context's next submission.
class Object {
 public:
  Object() = default;
  explicit operator bool() const { return record_ != nullptr; }
  bool operator==(const Object& other) const { return record_ == other.record_; }

  std::optional<std::string_view> label() const {
    if (!record_->label) return std::nullopt;
    return std::string_view(*record_->label);
  }
  std::uint64_t context_id() const { return record_->context_id; }
  TypeId format_type() const { return record_->format; }
  std::uint32_t slot() const { return record_->slot; }
  const std::vector<detail::DerivedFormatRef>& derived_formats() const { return record_->derived; }
  template <class D>
  const D& descriptor() const {
    return record_->descriptor.as<D>();
  }
  // The view of format F: the object's own format, or one of its derived formats.
  template <class F>
  View<F> view() const;

  const detail::ObjectRecord* record() const { return record_.get(); }

 private:
  friend class Context;
  friend struct detail::ContextInner;
  explicit Object(std::shared_ptr<const detail::ObjectRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<const detail::ObjectRecord> record_;
};

// Names one format slot of one object. Holds its own reference to the object.
template <class F>
class View {
 public:
  View() = default;
  const Object& object() const { return object_; }
  std::uint32_t slot() const { return slot_; }
  bool derived() const { return derived_; }
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  friend class Object;
  template <class>
  friend class Mapping;
  View(Object object, std::uint32_t slot, bool derived) : object_(std::move(object)), slot_(slot), derived_(derived) {}
  Object object_;
  std::uint32_t slot_ = 0;
  bool derived_ = false;
};

template <class F>
View<F> Object::view() const {
  const TypeId wanted = TypeId::of<F>();
  if (wanted == record_->format) return View<F>(*this, record_->slot, false);
  for (const auto& entry : record_->derived) {
    if (entry.type == wanted) return View<F>(*this, entry.slot, true);
  }
  detail::missing_derived_format(FormatTraits<F>::type_name, *record_);
}

namespace detail {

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
  // Destroys every entry in writing order and frees the blocks.
  void release();

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };
  void* allocate(std::size_t size, std::size_t align);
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

struct ClosureEntry : ArenaEntry {
  // Takes the closure out (so its captures are released by the running command) and calls it.
  virtual void call(CommandContext context) = 0;
};

template <class Fn>
struct TypedClosure final : ClosureEntry {
  template <class G>
  explicit TypedClosure(G&& closure) : fn(std::forward<G>(closure)) {}
  void call(CommandContext context) override;
  std::optional<Fn> fn;
};

struct MappingState;
void release_mapping_state(MappingState* state);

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

enum class PayloadKind : std::uint8_t { run, map, update, taken };

struct CommandEntry final : ArenaEntry {
  CommandEntry* next_command = nullptr;
  ViewRecord* first_view = nullptr;
  Label label;
  PayloadKind kind = PayloadKind::run;
  ClosureEntry* closure = nullptr;
  MappingStateRef state;
};

// One view entry of a running command's context.
struct ViewEntry {
  void* value = nullptr;
  base::BorrowFlag borrow;
  std::uint32_t slot = 0;
  bool is_mutable = false;
};

[[noreturn]] void view_not_referenced(const Object& object, Label command, Label buffer);

}  // namespace detail

// Borrows of format values: shared (Ref) and exclusive (RefMut), ended by destruction.
using base::Ref;
using base::RefMut;

// What a derived-format update sees: its parent's value (shared) and its own derived value. Both accesses end, and
// the derived value is no longer written, when this goes.
template <class P, class D>
class DerivedAccess {
 public:
  DerivedAccess(DerivedAccess&&) noexcept = default;
  ~DerivedAccess() = default;
  const P& parent() const { return *parent_; }
  D& derived() const { return *derived_; }

 private:
  friend class CommandContext;
  DerivedAccess(Ref<P> parent, Ref<D> derived_borrow, D* derived)
      : derived_borrow_(std::move(derived_borrow)), parent_(std::move(parent)), derived_(derived) {}
  // Members end in reverse order: the parent's borrow first, then the derived entry's.
  Ref<D> derived_borrow_;
  Ref<P> parent_;
  D* derived_;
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
  ~CommandContext() { release(); }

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
    detail::ViewEntry& entry = find(view.slot(), true, view.object());
    entry.borrow.acquire_exclusive();
    return RefMut<F>::adopt(static_cast<F*>(entry.value), entry.borrow);
  }
  // For derived-format updates: the first entry is the parent (read), the second the derived value (written under a
  // shared borrow; the graph keeps every other user of the derived slot away meanwhile).
  template <class P, class D>
  DerivedAccess<P, D> derived_access() const {
    BR_ASSERT(view_count_ == 2, "Derived update context must hold exactly two views.");
    Ref<D> derived = borrow_shared<D>(views_[1]);
    Ref<P> parent = borrow_shared<P>(views_[0]);
    return DerivedAccess<P, D>(std::move(parent), std::move(derived), static_cast<D*>(views_[1].value));
  }

  Label command_label() const { return command_label_; }
  Label buffer_label() const { return buffer_label_; }
  std::uint32_t node() const { return node_; }
  std::size_t view_count() const { return view_count_; }
  // Retires the node now; the context is empty afterwards.
  void release();

 private:
  friend struct detail::ContextInner;
  CommandContext() = default;
  template <class T>
  static Ref<T> borrow_shared(detail::ViewEntry& entry) {
    entry.borrow.acquire_shared();
    return Ref<T>::adopt(static_cast<const T*>(entry.value), entry.borrow);
  }
  detail::ViewEntry& find(std::uint32_t slot, bool is_mutable, const Object& object) const {
    for (std::uint32_t i = 0; i < view_count_; ++i) {
      if (views_[i].slot == slot && views_[i].is_mutable == is_mutable) return views_[i];
    }
    detail::view_not_referenced(object, command_label_, buffer_label_);
  }

  std::shared_ptr<detail::ContextInner> context_;
  std::unique_ptr<detail::ViewEntry[]> views_;
  std::uint32_t view_count_ = 0;
  Label command_label_;
  Label buffer_label_;
  std::uint32_t node_ = 0;
  // False once the node has been retired elsewhere (a dropped mapping's node is retired by whoever completes it).
  bool retire_on_release_ = true;
};

namespace detail {

template <class Fn>
void TypedClosure<Fn>::call(CommandContext context) {
  Fn taken(std::move(*fn));
  fn.reset();
  taken(std::move(context));
}

inline constexpr std::uint64_t mapping_submitted = std::uint64_t{1} << 32;
inline constexpr std::uint64_t mapping_complete = std::uint64_t{1} << 33;

struct MappingState {
  std::atomic<std::uint32_t> refs{2};
  std::shared_ptr<const std::string> label;
  std::uint64_t context_id = 0;
  // Low 32 bits: the map node's key; mapping_submitted once the key is valid; mapping_complete once command_context
  // has been filled (published with release ordering).
  std::atomic<std::uint64_t> flags{0};
  // The thread taken to hold the mapping until it is dropped: the one that recorded it, then the last to wait on it.
  std::atomic<std::uint64_t> holder{0};
  // Last, so that it is released first: its release retires the map node while the fields above still exist.
  std::optional<CommandContext> command_context;
};

}  // namespace detail

// Pairs a view with an access kind. Each descriptor is recorded into exactly one command.
class ViewDescriptorBase {
 public:
  ViewDescriptorBase(const ViewDescriptorBase&) = delete;
  ViewDescriptorBase& operator=(const ViewDescriptorBase&) = delete;
  // Moving carries the spent flag along, so a moved descriptor still cannot be recorded twice.
  ViewDescriptorBase(ViewDescriptorBase&& other) noexcept : used_(other.used_.load(std::memory_order_relaxed)) {}
  ViewDescriptorBase& operator=(ViewDescriptorBase&&) = delete;
  virtual ~ViewDescriptorBase() = default;
  bool used() const { return used_.load(std::memory_order_relaxed); }

 protected:
  ViewDescriptorBase() = default;

 private:
  friend class CommandBuffer;
  detail::ViewRecord* record(detail::CommandArena& arena);
  virtual const Object& object() const = 0;
  virtual detail::ViewRecord* write_record(detail::CommandArena& arena) = 0;
  std::atomic<bool> used_{false};
};

namespace detail {
template <class F>
struct ChangeSlot {
  using type = std::monostate;
};
template <WritableFormat F>
struct ChangeSlot<F> {
  using type = ChangeOf<F>;
};
}  // namespace detail

template <class F>
class ViewDescriptor final : public ViewDescriptorBase {
 public:
  static ViewDescriptor read(View<F> view) { return ViewDescriptor(std::move(view), false, std::nullopt); }
  static ViewDescriptor write(View<F> view, typename detail::ChangeSlot<F>::type change)
    requires WritableFormat<F>
  {
    return ViewDescriptor(std::move(view), true, std::move(change));
  }
  bool is_write() const { return write_; }
  const View<F>& view() const { return view_; }
  // The change a write descriptor still holds: gone once it has been recorded.
  const std::optional<typename detail::ChangeSlot<F>::type>& change() const { return change_; }

 private:
  using Change = typename detail::ChangeSlot<F>::type;
  ViewDescriptor(View<F> view, bool write, std::optional<Change> change)
      : view_(std::move(view)), write_(write), change_(std::move(change)) {}
  const Object& object() const override { return view_.object(); }
  detail::ViewRecord* write_record(detail::CommandArena& arena) override {
    if (!write_) return arena.emplace<detail::ViewRecord>(view_.object(), view_.slot(), view_.derived(), false);
    Change change = std::move(*change_);
    change_.reset();
    return arena.emplace<detail::WriteRecord<Change>>(view_.object(), view_.slot(), view_.derived(),
                                                      std::move(change));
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
// writers of the slot wait for it to be dropped.
template <class F>
class Mapping {
 public:
  const View<F>& view() const { return view_; }
  detail::MappingState* state() const { return state_.get(); }

 private:
  friend class CommandBuffer;
  Mapping(detail::MappingStateRef state, View<F> view) : state_(std::move(state)), view_(std::move(view)) {}
  detail::MappingStateRef state_;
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
      arena_ = std::move(other.arena_);
      first_ = std::exchange(other.first_, nullptr);
      last_ = std::exchange(other.last_, nullptr);
      label_ = other.label_;
      commands_ = std::exchange(other.commands_, 0);
    }
    return *this;
  }
  ~CommandBuffer() = default;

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
    static_assert(std::is_invocable_v<Closure&, CommandContext>,
                  "A command closure is called with its CommandContext by value.");
    auto* entry = arena_.emplace<detail::TypedClosure<Closure>>(std::forward<Fn>(closure));
    detail::ViewRecord* first_view = add_views(views);
    auto* command = arena_.emplace<detail::CommandEntry>();
    command->first_view = first_view;
    command->label = label;
    command->kind = detail::PayloadKind::run;
    command->closure = entry;
    append(command);
  }

  // Records a "Map format" command for a read descriptor (spent by the call) and returns its mapping.
  template <class F>
  Mapping<F> map_format(ViewDescriptor<F>& descriptor) {
    BR_ASSERT(!descriptor.is_write(), "A mapping takes a read view.");
    View<F> view = descriptor.view();
    auto* state = new detail::MappingState();
    state->label = view.object().record()->label;
    state->context_id = view.object().context_id();
    state->holder.store(detail::current_thread_tag(), std::memory_order_relaxed);
    detail::MappingStateRef mapping_ref(state);
    detail::MappingStateRef command_ref(state);  // the second of the two initial references
    DescriptorArg arg(descriptor);
    detail::ViewRecord* first_view = add_views(std::span<const DescriptorArg>(&arg, 1));
    auto* command = arena_.emplace<detail::CommandEntry>();
    command->first_view = first_view;
    command->label = "Map format";
    command->kind = detail::PayloadKind::map;
    command->state = std::move(command_ref);
    append(command);
    return Mapping<F>(std::move(mapping_ref), std::move(view));
  }
  template <class F>
  Mapping<F> map_format(ViewDescriptor<F>&& descriptor) {
    return map_format(descriptor);
  }

  Label label() const { return label_; }
  std::size_t size() const { return commands_; }
  bool empty() const { return commands_ == 0; }

 private:
  friend struct detail::ContextInner;
  detail::ViewRecord* add_views(std::span<const DescriptorArg> views);
  void append(detail::CommandEntry* command) {
    if (last_ != nullptr) {
      last_->next_command = command;
    } else {
      first_ = command;
    }
    last_ = command;
    ++commands_;
  }

  detail::CommandArena arena_;
  detail::CommandEntry* first_ = nullptr;
  detail::CommandEntry* last_ = nullptr;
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
    wait_mapping_erased(*mapping.state(), mapping.view().object());
    return mapping.state()->command_context->view(mapping.view());
  }

  // The work-source side: the next ready job (null when none), and the listeners told when work becomes ready.
  JobPtr next_job() const;
  WorkListeners& work_listeners() const;
  // Calls every live listener (the context does so itself whenever nodes become ready).
  void notify_work_listeners() const { work_listeners().notify(); }
  std::shared_ptr<WorkSource> work_source() const;

  const std::shared_ptr<detail::ContextInner>& inner() const { return inner_; }

 private:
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
  void wait_mapping_erased(detail::MappingState& state, const Object& object) const;

  explicit Context(std::shared_ptr<detail::ContextInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::ContextInner> inner_;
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
