#pragma once
// Long work on one thread that another thread watches and may call off: the worker counts its steps, the watcher
// reads how far it is and may ask it to stop. The worker looks at the request between steps, so a stop takes at
// most one step.
//
//   auto progress = std::make_shared<base::Progress>();
//   std::thread([progress] { read_everything(progress.get()); }).detach();
//   // watcher: progress->done.load() of progress->total.load(); progress->request_stop() once nobody waits
//
// Every field is an atomic of its own: a watcher may see `done` of a later step beside `total` of an earlier one,
// which is fine for a progress line and nothing more.

#include <atomic>
#include <cstdint>

namespace base {

struct Progress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};  // 0 until the worker knows how many steps there are
  std::atomic<bool> stop{false};

  void request_stop() { stop.store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return stop.load(std::memory_order_relaxed); }
};

}  // namespace base
