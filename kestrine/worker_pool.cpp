#include "kestrine/worker_pool.h"

#include <fmt/format.h>

#include "kestrine/internal/futex.h"

#include <mutex>
#include <system_error>

namespace kestrine {

void WorkSlot::set_work(Work work) {
  bool was_empty;
  {
    std::unique_lock lock(work_mutex_);
    was_empty = work_ == nullptr;
    work_ = std::move(work);
    was_empty = was_empty && work_ != nullptr;
  }
  if (was_empty) listeners_.notify();
}

bool WorkSlot::has_work() const {
  std::shared_lock lock(work_mutex_);
  return work_ != nullptr;
}

JobPtr WorkSlot::next_job() {
  struct CallWork final : Job {
    explicit CallWork(Work w) : work(std::move(w)) {}
    void run() override { (*work)(); }
    Work work;
  };
  Work work;
  {
    std::shared_lock lock(work_mutex_);
    work = work_;
  }
  if (!work) return nullptr;
  auto job = std::make_unique<CallWork>(std::move(work));
  job->more_ready = true;  // every asker gets one
  return job;
}

namespace {
// The pool whose worker this thread is.
thread_local const void* serving = nullptr;
}  // namespace

// What a sleeping worker waits on; set by the colleague that wakes it.
struct Sleeper {
  std::atomic<std::uint32_t> woken{0};
};

struct WorkerPool::Shared final : WorkListener {
  void wake() override {
    epoch.fetch_add(1, std::memory_order_seq_cst);
    // Our own worker, about to search anyway: it answers this wake itself (see OwnWakes) and rouses a sleeper if it
    // leaves work behind. The epoch still moves: a colleague keeping watch, or on its way to sleep after a search
    // that came too early, searches again, since the worker's rousing reaches only the counted sleepers.
    if (serving == this && OwnWakes::active()) return;
    // A watching worker sees the new epoch and searches: it answers one wake. Further wakes during the same watch
    // (another source, or more work) go to sleepers, or the watcher would take one job and leave the rest waiting.
    if (watching.load(std::memory_order_seq_cst) && !watch_answered.exchange(true, std::memory_order_seq_cst)) return;
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    // The worker that fell asleep last is woken first: its processor is the likeliest to be awake still and its
    // caches warm, and a little work keeps reaching the same few workers instead of rousing every one in turn
    // (a wake-up from deep idle costs tens of microseconds on virtual machines).
    Sleeper* sleeper = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!sleeping.empty()) {
        sleeper = sleeping.back();
        sleeping.pop_back();
      }
    }
    if (sleeper != nullptr) {
      sleeper->woken.store(1, std::memory_order_release);
      internal::futex_wake_one(sleeper->woken);
    }
  }
  JobPtr find_job() {
    for (const auto& source : sources) {
      if (JobPtr job = source->next_job()) return job;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<WorkSource>> sources;  // fixed once the workers start
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint32_t> sleepers{0};
  std::atomic<bool> watching{false};
  std::atomic<bool> watch_answered{false};  // a wake has been left to the current watch
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<Sleeper*> sleeping;  // under the mutex; the last to fall asleep at the back
};

namespace {
constexpr int watch_rounds = 512;
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

std::size_t WorkerPool::worker_count(std::size_t processors) { return processors >= 4 ? processors - 3 : 1; }

std::size_t WorkerPool::worker_count() { return worker_count(std::thread::hardware_concurrency()); }

WorkerPool::WorkerPool() : shared_(std::make_shared<Shared>()) {}

WorkerPool::~WorkerPool() {
  shared_->stopping.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(shared_->mutex);
    for (Sleeper* sleeper : shared_->sleeping) {
      sleeper->woken.store(1, std::memory_order_release);
      internal::futex_wake_one(sleeper->woken);
    }
    shared_->sleeping.clear();
  }
  for (std::thread& thread : threads_) thread.join();
  shared_->sources.clear();
}

void WorkerPool::add_source(std::shared_ptr<WorkSource> source) {
  BR_ASSERT(threads_.empty(), "Work sources must be added before the pool's workers start.");
  source->work_listeners().add(std::weak_ptr<WorkListener>(shared_));
  shared_->sources.push_back(std::move(source));
}

void WorkerPool::start(std::size_t workers) {
  BR_ASSERT(threads_.empty(), "The worker pool was already started.");
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // A thread the system refuses (out of threads or memory) is a stop with the reason, not an uncaught exception.
    try {
      threads_.emplace_back([shared = shared_.get()] { worker(*shared); });
    } catch (const std::system_error& error) {
      base::fatal(fmt::format("Could not start a worker thread: {}", error.what()));
    }
  }
}

void WorkerPool::wake() { shared_->wake(); }

void WorkerPool::worker(Shared& shared) {
  serving = &shared;
  Sleeper sleeper;
  for (;;) {
    const std::uint64_t seen = shared.epoch.load(std::memory_order_seq_cst);
    if (shared.stopping.load(std::memory_order_acquire)) return;
    if (JobPtr job = shared.find_job()) {
      // More work waiting behind this job: hand the next search to a sleeping colleague.
      // Read after this worker's own epoch bump, against a sleeper's count before its read of the epoch.
      if (job->more_ready && shared.sleepers.load(std::memory_order_seq_cst) > 0) shared.wake();
      run_job(std::move(job));
      continue;
    }
    // One worker at a time keeps watch for a few microseconds before sleeping: work that appears meanwhile (the
    // next command of a chain) is taken without a sleep and a wake-up on both sides.
    bool expected = false;
    if (shared.watching.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
      shared.watch_answered.store(false, std::memory_order_seq_cst);
      bool woken = false;
      for (int round = 0; round < watch_rounds && !woken; ++round) {
        woken = shared.epoch.load(std::memory_order_seq_cst) != seen;
        pause();
      }
      shared.watching.store(false, std::memory_order_seq_cst);
      if (woken) continue;
    }
    {
      std::lock_guard lock(shared.mutex);
      // Counted before the epoch is read again, as wake() bumps the epoch before it reads the count: either the
      // waker sees this sleeper, or this read sees its bump.
      shared.sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (shared.epoch.load(std::memory_order_seq_cst) != seen || shared.stopping.load(std::memory_order_seq_cst)) {
        shared.sleepers.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      sleeper.woken.store(0, std::memory_order_relaxed);
      shared.sleeping.push_back(&sleeper);
    }
    // Whoever takes this sleeper off the stack sets its word; nobody else touches it.
    while (sleeper.woken.load(std::memory_order_acquire) == 0) internal::futex_wait(sleeper.woken, 0);
    shared.sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace kestrine
