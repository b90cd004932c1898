#include "game/network/tcp/send_threads.h"

#include <utility>

#include "base/memory.h"

namespace network::tcp {

SendThreads::SendThreads(std::size_t count) {
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

SendThreads::~SendThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void SendThreads::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SendThreads::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void SendThreads::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && jobs_.empty()) {
      // The buffers and frames a burst built here stay with this thread until it collects, wherever they were
      // freed: asked, it gives them back while it waits (a look at least every kIdleLookPeriod).
      lock.unlock();
      base::give_back_if_asked();
      lock.lock();
      wake_.wait_for(lock, base::kIdleLookPeriod, [&] { return stopping_ || !jobs_.empty(); });
    }
    if (jobs_.empty()) return;  // stopping, and every posted job was run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes here, off the lock
    lock.lock();
    if (--running_ == 0 && jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace network::tcp
