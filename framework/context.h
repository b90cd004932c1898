#pragma once
// The event-driven system framework. All behaviour lives in systems; a Context holds the systems of one side of
// the game and is driven by the one thread that owns it.
//
// A system is a plain class:
//
//   namespace chunk::on { struct ChunkChanged { glm::ivec3 position; }; }
//
//   class ChunkStreamer {
//    public:
//     // Installed first, in this order. Shared: read through `const` methods; Mutable: also get_mut<T>().
//     using Dependencies = framework::Dependencies<framework::Shared<ChunkMap>, framework::Mutable<EntityWorld>>;
//     // Handlers in declared order; several for one event type are allowed. A `const` member function borrows
//     // the system shared while it runs, any other mutably. framework::on<E>(lambda) works too.
//     static constexpr auto handlers() {
//       return framework::handlers(&ChunkStreamer::on_tick, &ChunkStreamer::on_chunk_changed);
//     }
//     // static constexpr bool shareable = false;  // only the context's thread may borrow it
//
//     // Any of (ContextHandle, Dependencies), (ContextHandle), (Dependencies) or ().
//     ChunkStreamer(framework::ContextHandle context, Dependencies deps)
//         : context_(std::move(context)), deps_(deps) {}
//
//     void on_tick(const Tick&) {
//       auto world = deps_.get_mut<EntityWorld>();          // borrow guard, released at scope end
//       ...
//       context_.raise(chunk::on::ChunkChanged{{0, 0, 0}});  // handled after the current event
//     }
//     void on_chunk_changed(const chunk::on::ChunkChanged& changed) const;
//
//    private:
//     framework::ContextHandle context_;
//     Dependencies deps_;
//   };
//
//   framework::Context context;
//   context.flush(framework::InstallSystem::of<ChunkStreamer>());  // installs ChunkMap and EntityWorld first
//   context.flush(Tick{});                                         // Tick and everything it raises
//
// Order of handling: an event's handlers run system by system in installation order (dependencies first), within
// a system in declared order. Raised events are handled after the current one, in raise order; events may be
// raised from any thread. EventBatch and Deferred (framework/event.h) nest and reorder. InstallSystem and
// UninstallSystem are events too and take effect in queue order. A handler may ask for a system to be rebuilt with
// ContextHandle::request_reset<T>() once the current event has been handled.
//
// Other threads: ContextHandle::raise() works from any thread. deps_.handle<T>() (or Context::system_handle<T>())
// gives a SystemHandle that worker threads may borrow, unless T declares `shareable = false`. With a hook set by
// Context::set_thread_pool_hook, ContextHandle::parallel_for() spreads work over the pool's workers.
//
// Misuse stops the program: conflicting borrows ("Attempted to mutably borrow cell while other borrows already
// existed.", "Attempted to immutably borrow cell while it was mutably borrowed."), looking up a system that is not
// installed ("System not found."), installing an explicitly installed system again or removing one that was not
// installed explicitly.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/fatal.h"
#include "framework/event.h"
#include "framework/system.h"
#include "framework/type_id.h"

namespace framework {

inline constexpr const char* kAlreadyInstalled = "System was already installed.";
inline constexpr const char* kNotInstalled = "System was not installed.";
inline constexpr const char* kDependencyCycle = "System dependencies form a cycle.";
inline constexpr const char* kForeignThreadContext = "Context was used outside the thread that owns it.";

// Where a context offers parallel work to a worker pool (the pool's work slot satisfies it). The offered work may
// be run by any number of workers at once until it is withdrawn; withdrawing does not wait for running calls.
class ThreadPoolHook {
 public:
  using Work = std::shared_ptr<const std::function<void()>>;
  virtual ~ThreadPoolHook() = default;
  // A null `work` withdraws the current offer.
  virtual void set_work(Work work) = 0;
};

class ContextHandle;
struct InstallSystem;
struct UninstallSystem;

namespace detail {

template <class E>
constexpr bool is_framework_event() {
  return std::is_same_v<E, EventBatch> || std::is_same_v<E, Deferred> || std::is_same_v<E, InstallSystem> ||
         std::is_same_v<E, UninstallSystem>;
}

using Invoke = void (*)(SystemNode&, const void* event);

struct Subscription {
  std::uint64_t seq;
  SystemNode* node;
  Invoke invoke;
};

class ContextCore : public std::enable_shared_from_this<ContextCore> {
 public:
  ContextCore();
  ContextCore(const ContextCore&) = delete;
  ContextCore& operator=(const ContextCore&) = delete;

  // Any thread.
  void raise(EventBox event);

  // The owning thread only.
  void run();
  void shutdown();
  void request_reset(TypeId system);
  void uninstall_explicit(TypeId system);
  SystemNode* find(TypeId system) const;
  SystemNode& lookup(TypeId system) const;
  void check_owner() const {
    if (std::this_thread::get_id() != owner_) [[unlikely]] base::fatal(kForeignThreadContext);
  }
  void set_thread_pool_hook(std::shared_ptr<ThreadPoolHook> hook) { hook_ = std::move(hook); }
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

  template <class T>
  void install_explicit();
  template <class T>
  SystemNode& install_implicit();

 private:
  SystemNode& begin_install(TypeId type, bool shareable);
  void finish_install(SystemNode& node);
  void add_subscription(TypeId event, SystemNode& node, Invoke invoke);
  void release(SystemNode& node);
  void destroy_object(SystemNode& node);
  void take_inbox(std::vector<EventBox>& into);
  void drain_inbox();
  void dispatch(const EventBox& event);
  void apply_resets();
  void reset(SystemNode& root);

  template <class T, std::size_t... I>
  void subscribe(SystemNode& node, std::index_sequence<I...>) {
    using Handlers = decltype(handlers_of<T>());
    static_assert((!is_framework_event<typename HandlerTraits<std::tuple_element_t<I, Handlers>>::event>() && ...),
                  "EventBatch, Deferred, InstallSystem and UninstallSystem are handled by the framework itself.");
    (add_subscription(type_id<typename HandlerTraits<std::tuple_element_t<I, Handlers>>::event>(), node,
                      &invoke_handler<T, I>),
     ...);
  }

  std::thread::id owner_;
  std::vector<EventBox> raised_here_;  // raised on the owning thread
  std::mutex inbox_mutex_;             // guards inbox_: raised on other threads
  std::vector<EventBox> inbox_;
  std::atomic<bool> inbox_pending_{false};
  std::atomic<bool> closed_{false};

  std::vector<std::deque<EventBox>> queues_;  // queues_[0] is the outermost; queues_[depth_] the innermost
  std::size_t depth_ = 0;
  bool running_ = false;

  absl::flat_hash_map<TypeId, std::shared_ptr<SystemNode>> systems_;
  std::vector<SystemNode*> order_;  // installed systems by seq
  std::uint64_t next_seq_ = 0;
  absl::flat_hash_map<TypeId, std::vector<Subscription>> subscriptions_;
  std::vector<TypeId> pending_resets_;

  std::shared_ptr<ThreadPoolHook> hook_;
  bool parallel_active_ = false;
};

}  // namespace detail

// A reference-counted handle to a context, kept by systems. raise() may be called from any thread; the rest only
// on the context's own thread.
class ContextHandle {
 public:
  ContextHandle() = default;
  explicit ContextHandle(std::shared_ptr<detail::ContextCore> core) : core_(std::move(core)) {}

  template <class E>
    requires std::is_constructible_v<EventBox, E&&>
  void raise(E&& event) const {
    core_->raise(EventBox(std::forward<E>(event)));
  }

  // Drops T and every system that depends on it (dependents first) once the current event has been handled, then
  // constructs them again in dependency order. Nothing happens when T is not installed by then.
  template <class T>
  void request_reset() const {
    core_->request_reset(type_id<T>());
  }

  // Runs body(i) for every i in [0, count), on this thread and on the workers of the thread-pool hook, and returns
  // when all have run. Without a hook everything runs here. One parallel section at a time per context.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) const {
    core_->parallel_for(count, body);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ContextCore> core_;
};

// Installs T (and first its dependencies) when reached in the queue. T must not be installed explicitly already.
struct InstallSystem {
  TypeId system;
  void (*install)(detail::ContextCore&);

  template <class T>
  static InstallSystem of() {
    return {type_id<T>(), [](detail::ContextCore& core) { core.install_explicit<T>(); }};
  }
};

// Removes T, which must have been installed explicitly, and every dependency that no explicitly installed system
// still needs. A system that others still depend on stays until they go.
struct UninstallSystem {
  TypeId system;

  template <class T>
  static UninstallSystem of() {
    return {type_id<T>()};
  }
};

// The owner of one side's systems. Dropping it drops every system, dependents before their dependencies; events
// raised meanwhile are discarded.
class Context {
 public:
  Context() : core_(std::make_shared<detail::ContextCore>()) {}
  ~Context() { core_->shutdown(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ContextHandle handle() const { return ContextHandle(core_); }

  // Raises the events in order, then handles them and everything they raise until every queue is empty.
  template <class... E>
  void flush(E&&... events) {
    core_->check_owner();
    (core_->raise(EventBox(std::forward<E>(events))), ...);
    core_->run();
  }
  // Handles whatever was raised since (from this or other threads) until every queue is empty.
  void run() { core_->run(); }

  template <class T>
  bool contains() const {
    core_->check_owner();
    return core_->find(type_id<T>()) != nullptr;
  }
  // Borrows an installed system by type ("System not found." when it is not installed).
  template <class T>
  Ref<T> get() const {
    core_->check_owner();
    return detail::borrow_shared<T>(core_->lookup(type_id<T>()));
  }
  template <class T>
  RefMut<T> get_mut() const {
    core_->check_owner();
    return detail::borrow_mut<T>(core_->lookup(type_id<T>()));
  }
  template <class T>
  SystemHandle<T> system_handle() const {
    core_->check_owner();
    return SystemHandle<T>(core_->lookup(type_id<T>()).shared_from_this());
  }

  void set_thread_pool_hook(std::shared_ptr<ThreadPoolHook> hook) {
    core_->check_owner();
    core_->set_thread_pool_hook(std::move(hook));
  }

 private:
  std::shared_ptr<detail::ContextCore> core_;
};

// ---- implementation of the templates ----

namespace detail {

template <class T>
void* construct_system(ContextCore& core, SystemNode& node) {
  using Deps = typename DependenciesOf<T>::type;
  ContextHandle handle(core.shared_from_this());
  if constexpr (std::is_constructible_v<T, ContextHandle, Deps>) {
    return new T(std::move(handle), Deps(node.dependencies));
  } else if constexpr (std::is_constructible_v<T, ContextHandle>) {
    return new T(std::move(handle));
  } else if constexpr (std::is_constructible_v<T, Deps>) {
    return new T(Deps(node.dependencies));
  } else {
    static_assert(std::is_default_constructible_v<T>,
                  "A system needs a public constructor taking (ContextHandle, Dependencies), (ContextHandle), "
                  "(Dependencies) or nothing.");
    return new T();
  }
}

template <class T>
void destroy_system(void* object) {
  delete static_cast<T*>(object);
}

template <class Deps>
struct InstallDependencies;
template <class... D>
struct InstallDependencies<Dependencies<D...>> {
  static std::vector<SystemNode*> run(ContextCore& core) {
    std::vector<SystemNode*> nodes;
    nodes.reserve(sizeof...(D));
    (nodes.push_back(&core.install_implicit<typename D::system>()), ...);
    return nodes;
  }
};

template <class T>
SystemNode& ContextCore::install_implicit() {
  if (SystemNode* existing = find(type_id<T>())) {
    if (existing->installing) base::fatal(kDependencyCycle);
    return *existing;
  }
  SystemNode& node = begin_install(type_id<T>(), shareable_of<T>());
  node.dependencies = InstallDependencies<typename DependenciesOf<T>::type>::run(*this);
  node.construct = &construct_system<T>;
  node.destroy = &destroy_system<T>;
  finish_install(node);
  subscribe<T>(node, std::make_index_sequence<std::tuple_size_v<decltype(handlers_of<T>())>>{});
  return node;
}

template <class T>
void ContextCore::install_explicit() {
  if (SystemNode* existing = find(type_id<T>())) {
    if (existing->explicitly_installed) base::fatal(kAlreadyInstalled);
    existing->explicitly_installed = true;
    return;
  }
  install_implicit<T>().explicitly_installed = true;
}

}  // namespace detail
}  // namespace framework
