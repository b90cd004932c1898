#pragma once
// The threads on which the server's channels frame, compress and write out what a tick sent them, so that this
// work leaves the server thread (`ServerChannel`, game/network/tcp/channel.h, hands each flush over). Jobs are run
// in the order they were posted, each by one thread; a job that must not overlap another of its kind (one
// channel's flushes) keeps to that itself. Dropping the last reference finishes the posted jobs and joins the
// threads, so it must not happen on one of them; the jobs of a stopping server's channels, finishing what was
// flushed to them, may take up to their stall time-out. An idle send thread looks at least every
// base::kIdleLookPeriod whether the process asked for its free memory back (base::give_back_if_asked): what its jobs
// built stays with it in the allocator, wherever it was freed.
//
//   auto threads = std::make_shared<SendThreads>(1);
//   auto channel = std::make_unique<ServerChannel>(std::move(stream), clock, kConnectionTimeout, kSendStallTimeout,
//                                                  threads);

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace network::tcp {

class SendThreads {
 public:
  explicit SendThreads(std::size_t count = 1);
  SendThreads(const SendThreads&) = delete;
  SendThreads& operator=(const SendThreads&) = delete;
  ~SendThreads();

  // Callable from any thread.
  void post(std::function<void()> job);
  // Waits until every job posted before, and every job those posted, has run (tests; not from a send thread).
  void wait_idle();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_; at most one per channel (its `scheduled` flag)
  std::size_t running_ = 0;                 // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace network::tcp
