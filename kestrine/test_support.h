#pragma once
// Small formats and helpers shared by Kestrine's tests, stress tests and benchmarks (and, through
// internal::TestAccess, the internals tests may look at).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "kestrine/internal/test_access.h"
#include "kestrine/kestrine.h"

namespace kestrine::testing {

// A writable format: a vector of cells; a write declares the cell index it may change.
struct Grid {
  static constexpr std::string_view type_name = "kestrine::testing::Grid";
  using Descriptor = std::uint32_t;
  using Change = std::uint32_t;
  static Grid create(const Descriptor& n) { return Grid{std::vector<int>(n)}; }
  std::vector<int> cells;
};

// A derived format of Grid: a copy of its cells, with every change it was given and how many updates ran.
struct Mirror {
  static constexpr std::string_view type_name = "kestrine::testing::Mirror";
  std::vector<int> cells;
  std::vector<std::uint32_t> changes;
  int updates = 0;
};

class MirrorProvider final : public TypedDerivedFormatProvider<Grid, Mirror> {
 protected:
  Mirror make(const std::uint32_t& n) const override { return Mirror{std::vector<int>(n), {}, 0}; }
  void refresh(const Grid& parent, Mirror& derived, ChangeList<std::uint32_t> changes) const override {
    derived.cells = parent.cells;
    for (std::uint32_t change : changes) derived.changes.push_back(change);
    ++derived.updates;
  }
};

// A second derived format, so that objects can carry two.
struct Sum {
  static constexpr std::string_view type_name = "kestrine::testing::Sum";
  long long total = 0;
};

class SumProvider final : public TypedDerivedFormatProvider<Grid, Sum> {
 protected:
  Sum make(const std::uint32_t&) const override { return Sum{}; }
  void refresh(const Grid& parent, Sum& derived, ChangeList<std::uint32_t>) const override {
    derived.total = 0;
    for (int c : parent.cells) derived.total += c;
  }
};

// Runs ready jobs on this thread until none is left; returns how many ran.
inline int run_ready(const Context& context) {
  int ran = 0;
  while (JobPtr job = context.next_job()) {
    run_job(std::move(job));
    ++ran;
  }
  return ran;
}

// Fails a test that would otherwise hang: unless it is destroyed within `limit` (a plain build's; an instrumented
// build gets kTimeScale times as long), it stops the process with a message naming what did not finish (the blocked
// thread cannot be unwound). A test of many rounds, whose whole run takes as long as the machine is busy, restarts it
// for each round instead, so that each is bounded on its own.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
      : limit_(limit * base::kTimeScale), deadline_(std::chrono::steady_clock::now() + limit_), thread_([this, what] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            if (done_cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !done_ &&
                std::chrono::steady_clock::now() >= deadline_) {
              std::fprintf(stderr, "%s did not finish within %lld s\n", what, static_cast<long long>(limit_.count()));
              std::abort();
            }
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

  // The limit starts again from now.
  void restart() {
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  const std::chrono::seconds limit_;
  std::chrono::steady_clock::time_point deadline_;  // guarded by mutex_
  bool done_ = false;
  std::thread thread_;  // last: started once the fields it uses exist
};

// A write command that holds its object until released, or until `give_up` has passed since it started: whatever
// reads the object waits behind it meanwhile. Its flags are shared with the command, which may outlive the holder
// when a failed check ends a test's body early; the holder releases it when it goes.
class HeldWrite {
 public:
  HeldWrite(const Context& context, ViewDescriptorBase&& write, std::chrono::steady_clock::duration give_up) {
    CommandBuffer buffer("Test held write command buffer");
    buffer.record("Held write", {std::move(write)}, [flags = flags_, give_up](CommandContext) {
      flags->started = true;
      const auto until = std::chrono::steady_clock::now() + give_up;
      while (!flags->go.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      flags->gave_up = !flags->go.load();
    });
    context.submit(std::move(buffer));
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;
  ~HeldWrite() { release(); }

  void release() { flags_->go = true; }
  // Whether the command stopped at `give_up` instead of being released.
  bool gave_up() const { return flags_->gave_up.load(); }
  // Whether the command runs. Until it does, a worker may take it in one batch with work made ready meanwhile, which
  // then waits behind it, on the same worker, however many others are idle.
  bool started() const { return flags_->started.load(); }

 private:
  struct Flags {
    std::atomic<bool> go{false}, gave_up{false}, started{false};
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

// Polls until `condition` holds; false if it still does not after `limit` (a plain build's; an instrumented build
// waits kTimeScale times as long).
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit * base::kTimeScale;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kestrine::testing
