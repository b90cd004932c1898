#pragma once
// The persistent worker pool and the work slot through which a framework context offers parallel work to it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kestrine/context.h"
#include "kestrine/work.h"

namespace kestrine {

// Offers one shared callback to the pool while it is set: every worker that asks gets a job that calls it, so
// several workers may run it at once. Setting work when there was none wakes the listeners; replacing or clearing
// it wakes nobody.
class WorkSlot final : public WorkSource {
 public:
  using Work = std::shared_ptr<const std::function<void()>>;

  // Null clears the slot.
  void set_work(Work work);
  void set_work(std::function<void()> work) {
    set_work(work ? std::make_shared<const std::function<void()>>(std::move(work)) : Work());
  }
  void clear_work() { set_work(Work()); }
  bool has_work() const;

  WorkListeners& work_listeners() override { return listeners_; }
  JobPtr next_job() override;

 private:
  WorkListeners listeners_;
  mutable std::shared_mutex work_mutex_;
  Work work_;
};

// Worker threads that ask their work sources for a job in registration order, starting after the source of their
// last job (so every source with work gets its turns), run the first one offered, and sleep until a source wakes them
// when none has work. Sources are registered before the workers start. A sleeping worker
// gives back what the allocator keeps for it once the process asked for its free memory back
// (base::give_back_if_asked): what its jobs built stays with it, wherever it was freed.
class WorkerPool {
 public:
  // The pool's size for a machine with `processors` logical processors: one per processor less three when there are
  // at least four, else one.
  static std::size_t worker_count(std::size_t processors);
  // The same for the processors the calling thread may run on (its affinity: `taskset`, a cpuset).
  static std::size_t worker_count();

  WorkerPool();
  // Stops the workers (each finishes the job it runs) and joins them; then lets the sources go.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Registers the pool's wake handle with the source and keeps the source (a reference) while the pool exists.
  void add_source(std::shared_ptr<WorkSource> source);
  void add_context(const Context& context) { add_source(context.work_source()); }
  void start(std::size_t workers);
  std::size_t workers() const { return threads_.size(); }
  // What the sources' notifications call.
  void wake();

 private:
  friend struct internal::TestAccess;
  struct Shared;
  class InHand;
  static void worker(Shared& shared);
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrine
