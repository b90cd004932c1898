/*
 * Spawned tasks wait in spawned_ under the mutex until on_poll_tasks appends them to tasks_, which
 * it then polls, holding back their events until the pass ends.
 */
#include "framework/task_executor.h"

namespace framework {

void TaskExecutor::spawn(std::unique_ptr<Task> task, CancelFlag cancel) const {
  BR_ASSERT(task != nullptr && cancel != nullptr, "A task was spawned without its cancel flag.");
  std::lock_guard lock(spawned_mutex_);
  spawned_.push_back(Entry{std::move(task), std::move(cancel)});
}

std::size_t TaskExecutor::live_tasks() const {
  std::lock_guard lock(spawned_mutex_);
  return tasks_.size() + spawned_.size();
}

void TaskExecutor::on_poll_tasks(const PollTasks&) {
  {
    std::lock_guard lock(spawned_mutex_);
    for (Entry& entry : spawned_) tasks_.push_back(std::move(entry));
    spawned_.clear();
  }
  TaskEvents events;
  std::erase_if(tasks_, [&](Entry& entry) {
    // Tested before poll, so a task cancelled since the last pass is dropped without running
    // again.
    if (entry.cancel->load(std::memory_order_acquire)) return true;
    return entry.task->poll(events) == TaskPoll::ready;
  });
  for (EventBox& event : events.events_) context_.raise(std::move(event));
}

}  // namespace framework
