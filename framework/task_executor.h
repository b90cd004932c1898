#pragma once
// A small executor of hand-written asynchronous tasks, polled by the PollTasks event.
//
//   class PickFile : public framework::Task {
//     framework::TaskPoll poll(framework::TaskEvents& events) override {
//       if (!dialog_.done()) return framework::TaskPoll::pending;
//       events.raise(ModelFileLoaded{dialog_.take()});
//       return framework::TaskPoll::ready;
//     }
//   };
//   deps.get<framework::TaskExecutor>()->spawn(std::make_unique<PickFile>(), cancel_flag);
//
// Each PollTasks polls every live task once, in spawn order. A task that is ready, or whose owner has set its
// cancel flag, is dropped and never polled again. The events a task raises while polled are raised into the
// context in order, after all tasks of that pass were polled.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/context.h"
#include "framework/event.h"

namespace framework {

struct PollTasks {};

enum class TaskPoll { pending, ready };

// Collects the events of one task's poll.
class TaskEvents {
 public:
  template <class E>
    requires std::is_constructible_v<EventBox, E&&>
  void raise(E&& event) {
    events_.emplace_back(std::forward<E>(event));
  }

 private:
  friend class TaskExecutor;
  std::vector<EventBox> events_;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual TaskPoll poll(TaskEvents& events) = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

class TaskExecutor {
 public:
  static constexpr auto handlers() { return framework::handlers(&TaskExecutor::on_poll_tasks); }

  explicit TaskExecutor(ContextHandle context) : context_(std::move(context)) {}

  // Callable through a shared borrow, from any thread; the task is first polled at the next PollTasks.
  void spawn(std::unique_ptr<Task> task, CancelFlag cancel) const;
  // A task from a poll function: `TaskPoll (TaskEvents&)`.
  template <class F>
    requires std::is_invocable_r_v<TaskPoll, F&, TaskEvents&>
  void spawn(F poll, CancelFlag cancel) const {
    struct FunctionTask final : Task {
      explicit FunctionTask(F f) : function(std::move(f)) {}
      TaskPoll poll(TaskEvents& events) override { return function(events); }
      F function;
    };
    spawn(std::make_unique<FunctionTask>(std::move(poll)), std::move(cancel));
  }

  // Tasks not yet dropped, including those spawned since the last pass.
  std::size_t live_tasks() const;

  void on_poll_tasks(const PollTasks&);

 private:
  struct Entry {
    std::unique_ptr<Task> task;
    CancelFlag cancel;
  };

  ContextHandle context_;
  std::vector<Entry> tasks_;
  mutable std::mutex spawned_mutex_;
  mutable std::vector<Entry> spawned_;
};

}  // namespace framework
