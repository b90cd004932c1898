#include "kestrine/worker_pool.h"

#include <fmt/format.h>

#include "base/memory.h"
#include "kestrine/internal/futex.h"
#include "kestrine/internal/test_access.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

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
  // Asks the sources in registration order from `start` round; `from`: the index of the source that offered the job.
  JobPtr find_job(std::size_t start, std::size_t& from) {
    const std::size_t count = sources.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = (start + i) % count;
      if (JobPtr job = sources[at]->next_job()) {
        from = at;
        return job;
      }
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<WorkSource>> sources;  // fixed once the workers start
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint32_t> sleepers{0};
  std::atomic<bool> watching{false};
  std::atomic<bool> watch_answered{false};  // a wake has been left to the current watch
  std::atomic<bool> stopping{false};
  // Per source (in the sources' order, made when the workers start): whether the last of its work measured by a
  // worker that took it while more was ready proved short (see InHand). Long until shown otherwise: a fresh pool
  // rouses colleagues at once. Kept per source, since one context's short commands say nothing of another's: the
  // game's client runs bursts of short ones while the server's are long.
  std::unique_ptr<std::atomic<bool>[]> proved_short;
  // Workers running work for which they hold back a rouse, and the holds begun so far: a sleeper that sees a hold
  // outlast its backstop with no other begun meanwhile looks for work itself (see held_rouse_backstop).
  std::atomic<std::uint32_t> holding{0};
  std::atomic<std::uint64_t> holds_begun{0};
  // Work is worth a colleague's wake-up once its parts (commands) take this long on average: shorter ones cost less
  // than taking and retiring them does under their context's lock, which the colleague would only queue for.
  std::atomic<std::chrono::nanoseconds> long_part{std::chrono::microseconds(2)};
  // The longest a sleeper sleeps without looking whether a colleague holds back a rouse: how long ready work can
  // wait behind a held job that blocks on something outside the pool's sources (an external event, a lock, input).
  std::atomic<std::chrono::nanoseconds> held_rouse_backstop{std::chrono::milliseconds(10)};
  std::mutex mutex;
  std::vector<Sleeper*> sleeping;  // under the mutex; the last to fall asleep at the back
};

namespace {
constexpr int watch_rounds = 512;
// The longest a sleeper of an idle pool sleeps between two looks for a held rouse (see the sleep in worker()).
constexpr std::chrono::nanoseconds idle_look_limit = std::chrono::milliseconds(160);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

// The job of a worker that took it while more was ready: measured part by part, the rouse it held back paid as
// soon as the job proves long, and what it showed kept for the next job taken that way.
class WorkerPool::InHand final : public HeldRouse {
 public:
  // `proved_short`: the flag of the source the job came from.
  InHand(Shared& shared, std::atomic<bool>& proved_short, bool hold);
  ~InHand();

 private:
  using Clock = std::chrono::steady_clock;
  bool is_long(Clock::duration elapsed, std::uint32_t parts) const {
    return elapsed >= shared_.long_part.load(std::memory_order_relaxed) * parts;
  }
  void on_part_done() override;
  bool is_owed() const override { return owed_; }
  void pay_now() override;
  Shared& shared_;
  std::atomic<bool>& proved_short_;
  const Clock::time_point start_ = Clock::now();
  std::uint32_t parts_ = 0;
  bool owed_;
};

WorkerPool::InHand::InHand(Shared& shared, std::atomic<bool>& proved_short, bool hold)
    : shared_(shared), proved_short_(proved_short), owed_(hold) {
  if (hold) {
    shared_.holding.fetch_add(1, std::memory_order_seq_cst);
    shared_.holds_begun.fetch_add(1, std::memory_order_relaxed);
  }
  current_ = this;
}

WorkerPool::InHand::~InHand() {
  current_ = nullptr;
  const bool proved_long = is_long(Clock::now() - start_, std::max<std::uint32_t>(parts_, 1));
  proved_short_.store(!proved_long, std::memory_order_relaxed);
  // Nothing to pay now: the worker searches next itself, and rouses a colleague then if more is left and this work
  // proved long.
  if (owed_) shared_.holding.fetch_sub(1, std::memory_order_seq_cst);
}

void WorkerPool::InHand::on_part_done() {
  ++parts_;
  // Measured at the 1st, 2nd, 4th, ... part only: reading the clock costs about as much as a short command.
  if (!owed_ || (parts_ & (parts_ - 1)) != 0) return;
  if (is_long(Clock::now() - start_, parts_)) pay_now();
}

void WorkerPool::InHand::pay_now() {
  if (!owed_) return;
  owed_ = false;
  shared_.holding.fetch_sub(1, std::memory_order_seq_cst);
  if (shared_.sleepers.load(std::memory_order_seq_cst) > 0) shared_.wake();
}

std::size_t WorkerPool::worker_count(std::size_t processors) { return processors >= 4 ? processors - 3 : 1; }

std::size_t WorkerPool::worker_count() {
  // The processors this process may run on, not the machine's: a process pinned to a few cores (taskset, a
  // container's cpuset) that started a worker per machine processor would have its workers preempt its own threads.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) return worker_count(static_cast<std::size_t>(CPU_COUNT(&cpus)));
  return worker_count(std::thread::hardware_concurrency());
}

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
  // Value-initialised: no source's work has proved short yet.
  shared_->proved_short = std::make_unique<std::atomic<bool>[]>(shared_->sources.size());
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

bool internal::TestAccess::holds_rouses(const WorkerPool& pool, const Context& context) {
  const auto& sources = pool.shared_->sources;
  const auto it = std::find(sources.begin(), sources.end(), context.work_source());
  BR_ASSERT(it != sources.end(), "The context is not one of the pool's sources.");
  return pool.shared_->proved_short[static_cast<std::size_t>(it - sources.begin())].load(std::memory_order_relaxed);
}

void internal::TestAccess::set_held_rouse_backstop(WorkerPool& pool, std::chrono::nanoseconds period) {
  pool.shared_->held_rouse_backstop.store(period, std::memory_order_relaxed);
}

void internal::TestAccess::set_long_part(WorkerPool& pool, std::chrono::nanoseconds length) {
  pool.shared_->long_part.store(length, std::memory_order_relaxed);
}

std::uint32_t internal::TestAccess::sleeping_workers(const WorkerPool& pool) {
  return pool.shared_->sleepers.load(std::memory_order_seq_cst);
}

void WorkerPool::worker(Shared& shared) {
  serving = &shared;
  Sleeper sleeper;
  // Each search starts at the source after the one that gave the last job: a source that always has work (a
  // client's commands in a burst) cannot keep the others' from ever running (the server's, behind it).
  std::size_t start = 0;
  for (;;) {
    const std::uint64_t seen = shared.epoch.load(std::memory_order_seq_cst);
    if (shared.stopping.load(std::memory_order_acquire)) return;
    std::size_t from = 0;
    if (JobPtr job = shared.find_job(start, from)) {
      start = from + 1;
      // More work waiting behind this job: hand the next search to a sleeping colleague.
      // Read after this worker's own epoch bump, against a sleeper's count before its read of the epoch.
      if (job->more_ready && shared.sleepers.load(std::memory_order_seq_cst) > 0) {
        // Work that is often short is held on to alone until it proves long, unless the last such work was long.
        std::atomic<bool>& proved_short = shared.proved_short[from];
        const bool hold = job->rouse_lazily && proved_short.load(std::memory_order_relaxed);
        if (!hold) shared.wake();
        if (job->rouse_lazily) {
          InHand in_hand(shared, proved_short, hold);
          run_job(std::move(job));
          continue;
        }
      }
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
    // Whoever takes this sleeper off the stack sets its word; nobody else touches it. A hold that outlasts a whole
    // backstop period with no other begun meanwhile is a held job that blocks or runs long while work waits: the
    // sleeper takes itself off the stack and looks for work.
    // While nothing is held the looks grow rarer, up to idle_look_limit apart, so an idle pool's sleepers hardly
    // wake; once a hold is seen they come a backstop period apart again.
    std::uint64_t holds_seen = shared.holds_begun.load(std::memory_order_relaxed);
    const std::chrono::nanoseconds backstop = shared.held_rouse_backstop.load(std::memory_order_relaxed);
    std::chrono::nanoseconds period = backstop;
    while (sleeper.woken.load(std::memory_order_acquire) == 0) {
      // What jobs here built and other threads freed stays with this worker until it collects; asked, it gives that
      // back while it is idle (every look comes within idle_look_limit).
      base::give_back_if_asked();
      internal::futex_wait_for(sleeper.woken, 0, period);
      if (sleeper.woken.load(std::memory_order_acquire) != 0) continue;
      const std::uint64_t holds_now = shared.holds_begun.load(std::memory_order_relaxed);
      if (shared.holding.load(std::memory_order_seq_cst) == 0) {
        holds_seen = holds_now;
        period = std::min(period * 2, std::max(backstop, idle_look_limit));
        continue;
      }
      period = backstop;
      if (std::exchange(holds_seen, holds_now) != holds_now) continue;
      std::lock_guard lock(shared.mutex);
      const auto it = std::find(shared.sleeping.begin(), shared.sleeping.end(), &sleeper);
      // Not on the stack: a waker took it off and is about to set the word.
      if (it != shared.sleeping.end()) {
        shared.sleeping.erase(it);
        sleeper.woken.store(1, std::memory_order_relaxed);
      }
    }
    shared.sleepers.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace kestrine
