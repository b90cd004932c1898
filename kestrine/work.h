#pragma once
// The contract between work sources (a Kestrine context, a framework's work slot) and the threads that run their
// work. A source hands out jobs; when new work appears it tells its registered listeners, which wake sleeping
// threads. Listeners are held weakly, so a source never keeps a pool alive.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kestrine {

// A self-contained unit of work. Each job is run or dropped exactly once, by one thread; dropping it without running
// it still releases whatever it holds (a command's job then retires its graph node all the same).
class Job {
 public:
  virtual ~Job() = default;
  // Consumes the job's work. The job object itself is destroyed by the caller afterwards.
  virtual void run() = 0;
  // Set by the source when it still had ready work after handing this job out, so that the thread taking it can
  // rouse a sleeping colleague (without a notification per job).
  bool more_ready = false;
  // Set by a source whose jobs are commands that are often short: a pool worker taking this one while more is ready
  // may hold back rousing a colleague until the work has shown itself long (see HeldRouse). Work that is meant to
  // run on several threads at once leaves it unset.
  bool rouse_lazily = false;
};
using JobPtr = std::unique_ptr<Job>;

// Runs a job and frees it.
inline void run_job(JobPtr job) {
  job->run();
  job.reset();
}

// While one lives on a thread that looks for work itself as soon as it is done (a pool worker finishing its job),
// the wakes that thread raises are its own to answer: the pool it works for wakes nobody for them, since the thread
// takes the new work itself and rouses a colleague only if more is left. Waking a sleeper costs a system call on the
// path of every retirement, and in a chain of commands the sleeper would only find the work taken.
class OwnWakes {
 public:
  OwnWakes() { ++depth_; }
  ~OwnWakes() { --depth_; }
  OwnWakes(const OwnWakes&) = delete;
  OwnWakes& operator=(const OwnWakes&) = delete;
  static bool active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

// A pool worker that took short-looking work while more was ready, and has not roused a sleeping colleague for the
// rest yet: waking one costs a system call on this worker's path and tens of microseconds before the colleague runs,
// more than a burst of short commands takes, and several workers on short commands only contend for their context.
// The worker rouses one as soon as the work in hand proves long. A job made of several parts (a batch of commands)
// reports the end of each, and a thread about to block pays what it holds back at once.
class HeldRouse {
 public:
  // Between two parts of the job this thread is running.
  static void part_done() {
    if (current_ != nullptr) current_->on_part_done();
  }
  static bool owed() { return current_ != nullptr && current_->is_owed(); }
  // Before this thread blocks: rouses the colleague held back, if any.
  static void pay() {
    if (current_ != nullptr) current_->pay_now();
  }

 protected:
  HeldRouse() = default;
  ~HeldRouse() = default;
  HeldRouse(const HeldRouse&) = delete;
  HeldRouse& operator=(const HeldRouse&) = delete;
  virtual void on_part_done() = 0;
  virtual bool is_owed() const = 0;
  virtual void pay_now() = 0;
  static inline thread_local HeldRouse* current_ = nullptr;
};

class WorkListener {
 public:
  virtual ~WorkListener() = default;
  // Called when new work is ready, possibly while the source holds its own locks: it must not call back into the
  // source, and must not block.
  virtual void wake() = 0;
};

class WorkListeners {
 public:
  // Drops entries whose listener is gone and appends this one.
  void add(std::weak_ptr<WorkListener> listener) {
    std::unique_lock lock(mutex_);
    std::erase_if(listeners_, [](const std::weak_ptr<WorkListener>& l) { return l.expired(); });
    listeners_.push_back(std::move(listener));
  }
  void notify() const {
    std::shared_lock lock(mutex_);
    for (const auto& weak : listeners_) {
      if (auto listener = weak.lock()) listener->wake();
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::weak_ptr<WorkListener>> listeners_;
};

class WorkSource {
 public:
  virtual ~WorkSource() = default;
  virtual WorkListeners& work_listeners() = 0;
  // The next job, or null when the source has nothing ready.
  virtual JobPtr next_job() = 0;
};

}  // namespace kestrine
