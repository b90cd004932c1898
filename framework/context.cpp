/*
 * Turns raised events into ordered handler calls and builds, rebuilds and destroys systems on the
 * owning thread. An event enters through raise, waits in raised_here_ or the locked inbox_, is
 * moved to the innermost queue by drain_inbox, and goes from run to dispatch, which unpacks it,
 * installs or removes a system, or calls the subscribed handlers. systems_ owns the nodes; order_
 * and the subscriptions hold plain pointers to them and are cleaned up before a node is freed.
 * Resets wait in pending_resets_ until dispatch has returned.
 */
#include "framework/context.h"

#include <algorithm>
#include <atomic>

namespace framework::detail {

// The constructing thread becomes the owner. One queue must exist from the start because
// queues_[depth_] is read with depth_ at 0.
ContextCore::ContextCore() : owner_(std::this_thread::get_id()), queues_(1) {}

void ContextCore::raise(EventBox event) {
  if (closed_.load(std::memory_order_acquire)) return;
  if (std::this_thread::get_id() == owner_) {
    // The context's own thread needs no lock. Events other threads raised before this one come first.
    if (inbox_pending_.load(std::memory_order_acquire)) take_inbox(raised_here_);
    raised_here_.push_back(std::move(event));
    return;
  }
  std::lock_guard lock(inbox_mutex_);
  inbox_.push_back(std::move(event));
  inbox_pending_.store(true, std::memory_order_release);
}

void ContextCore::take_inbox(std::vector<EventBox>& into) {
  std::lock_guard lock(inbox_mutex_);
  for (EventBox& event : inbox_) into.push_back(std::move(event));
  inbox_.clear();
  // Cleared under the same lock that raise holds when setting it, so an event added after this
  // call cannot have its flag overwritten.
  inbox_pending_.store(false, std::memory_order_relaxed);
}

// Events raised on other threads after the last raise on this one follow those raised here.
void ContextCore::drain_inbox() {
  if (inbox_pending_.load(std::memory_order_acquire)) take_inbox(raised_here_);
  if (raised_here_.empty()) return;
  // Events raised while a batch is being worked off join the batch's own queue, and so run before
  // the enclosing queue goes on.
  std::deque<EventBox>& innermost = queues_[depth_];
  for (EventBox& event : raised_here_) innermost.push_back(std::move(event));
  raised_here_.clear();
}

void ContextCore::run() {
  check_owner();
  BR_ASSERT(!running_, "Context events are already being handled.");
  running_ = true;
  for (;;) {
    drain_inbox();
    std::deque<EventBox>& queue = queues_[depth_];
    if (queue.empty()) {
      // The drain above comes first, so anything the last event raised has already joined this
      // queue before it is judged empty and left.
      if (depth_ == 0) break;
      --depth_;
      continue;
    }
    // Moved out before dispatch, because a nested batch may grow queues_ and leave the queue
    // reference dangling.
    EventBox event = std::move(queue.front());
    queue.pop_front();
    dispatch(event);
    if (!pending_resets_.empty()) apply_resets();
  }
  running_ = false;
}

void ContextCore::dispatch(const EventBox& event) {
  const TypeId type = event.type();
  if (type == type_id<EventBatch>()) {
    const auto& members = event.get_if<EventBatch>()->events();
    // Queues are kept for reuse: the first batch at depth 0 makes depth_ 1, equal to the size, and
    // adds a queue; the next one finds it there.
    if (++depth_ == queues_.size()) queues_.emplace_back();
    queues_[depth_].assign(members.begin(), members.end());
    return;
  }
  if (type == type_id<Deferred>()) {
    // The wrapped event goes behind what is queued at this depth now; events raised later still
    // land after it.
    queues_[depth_].push_back(event.get_if<Deferred>()->event());
    return;
  }
  if (type == type_id<InstallSystem>()) {
    event.get_if<InstallSystem>()->install(*this);
    return;
  }
  if (type == type_id<UninstallSystem>()) {
    uninstall_explicit(event.get_if<UninstallSystem>()->system);
    return;
  }
  auto it = subscriptions_.find(type);
  if (it == subscriptions_.end()) return;
  // Subscriptions change only between events (installs are events, resets wait for the event's end).
  for (const Subscription& subscription : it->second) subscription.invoke(*subscription.node, event.get());
}

SystemNode* ContextCore::find(TypeId system) const {
  auto it = systems_.find(system);
  return it == systems_.end() ? nullptr : it->second.get();
}

// A node without an object counts as missing too, which covers a system still under construction
// or being destroyed.
SystemNode& ContextCore::lookup(TypeId system) const {
  SystemNode* node = find(system);
  if (node == nullptr || node->object.load(std::memory_order_acquire) == nullptr) base::fatal(kSystemNotFound);
  return *node;
}

// The node is registered before its dependencies are installed, so that a dependency leading back
// to it finds installing set and stops as a cycle.
SystemNode& ContextCore::begin_install(TypeId type, bool shareable) {
  auto node = std::make_shared<SystemNode>();
  node->type = type;
  node->shareable = shareable;
  node->owner = owner_;
  node->installing = true;
  SystemNode& ref = *node;
  systems_.emplace(type, std::move(node));
  return ref;
}

// Needs dependencies, construct and destroy filled in. The dependencies have finished by now, so
// they hold lower seq values and earlier places in order_.
void ContextCore::finish_install(SystemNode& node) {
  for (SystemNode* dependency : node.dependencies) ++dependency->dependents;
  node.seq = next_seq_++;
  node.object.store(node.construct(*this, node), std::memory_order_release);
  node.installing = false;
  order_.push_back(&node);
}

void ContextCore::add_subscription(TypeId event, SystemNode& node, Invoke invoke) {
  std::vector<Subscription>& list = subscriptions_[event];
  // After every handler of an earlier-installed system and after this system's earlier handlers.
  auto position = std::upper_bound(list.begin(), list.end(), node.seq,
                                   [](std::uint64_t seq, const Subscription& s) { return seq < s.seq; });
  list.insert(position, Subscription{node.seq, &node, invoke});
  // Each event type is recorded once even for several handlers, because release may erase the
  // event's list on the first visit and does not check for a missing one.
  if (std::find(node.subscribed.begin(), node.subscribed.end(), event) == node.subscribed.end())
    node.subscribed.push_back(event);
}

void ContextCore::uninstall_explicit(TypeId system) {
  SystemNode* node = find(system);
  if (node == nullptr || !node->explicitly_installed) base::fatal(kNotInstalled);
  // Cleared first, since release returns at once for an explicitly installed system. If others
  // still depend on it, it stays as an implicit one.
  node->explicitly_installed = false;
  release(*node);
}

void ContextCore::destroy_object(SystemNode& node) {
  void* object = node.object.load(std::memory_order_relaxed);
  if (object == nullptr) return;
  // Nobody may hold a borrow of a system that goes away.
  node.borrows.acquire_exclusive();
  node.object.store(nullptr, std::memory_order_release);
  node.destroy(object);
  node.borrows.release_exclusive();
}

void ContextCore::release(SystemNode& node) {
  if (node.explicitly_installed || node.dependents > 0) return;
  // Keep the node alive until its dependencies are released too.
  std::shared_ptr<SystemNode> keep = node.shared_from_this();
  destroy_object(node);
  for (TypeId event : node.subscribed) {
    auto it = subscriptions_.find(event);
    std::erase_if(it->second, [&](const Subscription& s) { return s.node == &node; });
    if (it->second.empty()) subscriptions_.erase(it);
  }
  order_.erase(std::find(order_.begin(), order_.end(), &node));
  systems_.erase(node.type);
  // Reverse order mirrors installation. When Join goes, Right is released before Left, and their
  // shared Leaf drops from 2 dependents to 1 and then 0, where it goes too.
  for (auto it = node.dependencies.rbegin(); it != node.dependencies.rend(); ++it) {
    --(*it)->dependents;
    release(**it);
  }
}

void ContextCore::request_reset(TypeId system) {
  check_owner();
  pending_resets_.push_back(system);
}

void ContextCore::apply_resets() {
  std::vector<TypeId> resets;
  // Constructors and destructors run below may request resets; the swap sends those to a fresh
  // list, applied after the next event.
  resets.swap(pending_resets_);
  for (TypeId type : resets)
    if (SystemNode* node = find(type)) reset(*node);
}

// Nodes, seq values and subscriptions survive; just the objects are replaced, so handler order and
// dependency pointers stay as they were.
void ContextCore::reset(SystemNode& root) {
  // The root and everything that depends on it, transitively. Dependents always come later in `order_`.
  std::vector<SystemNode*> affected;
  auto root_position = std::find(order_.begin(), order_.end(), &root);
  for (auto it = root_position; it != order_.end(); ++it) {
    SystemNode* node = *it;
    bool depends = node == &root;
    for (SystemNode* dependency : node->dependencies)
      depends = depends || std::find(affected.begin(), affected.end(), dependency) != affected.end();
    if (depends) affected.push_back(node);
  }
  for (auto it = affected.rbegin(); it != affected.rend(); ++it) destroy_object(**it);
  for (SystemNode* node : affected) node->object.store(node->construct(*this, *node), std::memory_order_release);
}

// Systems may hold a ContextHandle that shares ownership of this core, so destroying them here
// also breaks that ownership cycle.
void ContextCore::shutdown() {
  check_owner();
  // Set before the destructors run, so that events they raise are dropped.
  closed_.store(true, std::memory_order_release);
  // Dependents before their dependencies: reverse installation order.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) destroy_object(**it);
  order_.clear();
  subscriptions_.clear();
  systems_.clear();
  pending_resets_.clear();
  queues_.assign(1, {});
  depth_ = 0;
  raised_here_.clear();
  std::lock_guard lock(inbox_mutex_);
  inbox_.clear();
}

void ContextCore::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  check_owner();
  if (count == 0) return;
  if (hook_ == nullptr || count == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  BR_ASSERT(!parallel_active_, "Parallel work was offered while other parallel work was running.");
  parallel_active_ = true;

  // Workers may still call the offered work after it was withdrawn; they then find no index left and never touch
  // `body`, which lives only until this function returns.
  struct Job {
    // Claims indexes, while done counts finished calls; next can pass count because each late
    // caller adds one.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t count = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    std::mutex mutex;
    std::condition_variable finished;

    void work() {
      for (;;) {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        (*body)(i);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
          // Taking the lock keeps the notification from falling between the waiter's check of done
          // and its going to sleep.
          std::lock_guard lock(mutex);
          finished.notify_all();
        }
      }
    }
  };
  auto job = std::make_shared<Job>();
  job->count = count;
  job->body = &body;
  hook_->set_work(std::make_shared<const std::function<void()>>([job] { job->work(); }));
  // This thread takes indexes too, so the work completes even if no worker picks up the offer.
  job->work();
  hook_->set_work(nullptr);
  {
    std::unique_lock lock(job->mutex);
    // Workers may still be running indexes they claimed, and body has to outlive those calls.
    job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == count; });
  }
  parallel_active_ = false;
}

}  // namespace framework::detail
