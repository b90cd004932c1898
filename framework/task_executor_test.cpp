/*
 * Drives a TaskExecutor through whole PollTasks passes and checks the order of polls and events,
 * and when tasks are dropped. Scripted tasks write to the journal while being polled, and Recorder
 * writes when their Note events are handled. One list therefore shows both steps in sequence.
 */
#include "framework/task_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using framework::TaskEvents;
using framework::TaskPoll;
using testing::ElementsAre;

// Outlives each fixture, so SetUp must clear it or entries from an earlier test would remain.
std::vector<std::string> journal;

struct Note {
  std::string text;
};

struct Recorder {
  using Dependencies = framework::Dependencies<framework::Shared<framework::TaskExecutor>>;
  static constexpr auto handlers() { return framework::handlers(&Recorder::on_note); }
  explicit Recorder(Dependencies deps) : deps(deps) {}
  void on_note(const Note& note) { journal.push_back(note.text); }
  Dependencies deps;
};

// Raises "<name><poll>" at every poll and is ready at poll `ready_at`.
auto scripted(std::string name, int ready_at) {
  // The count lives in the closure, so each task numbers its own polls: "a" with ready_at 2 raises
  // a1, then a2 and finishes.
  return [name, ready_at, polls = 0](TaskEvents& events) mutable {
    ++polls;
    journal.push_back("poll " + name);
    events.raise(Note{name + std::to_string(polls)});
    return polls == ready_at ? TaskPoll::ready : TaskPoll::pending;
  };
}

class TaskExecutorTest : public testing::Test {
 protected:
  void SetUp() override {
    journal.clear();
    // Installing Recorder first installs TaskExecutor, its declared dependency, so spawn and live
    // can borrow it.
    context.flush(framework::InstallSystem::of<Recorder>());
  }
  void spawn(std::string name, int ready_at, framework::CancelFlag cancel) {
    context.get<framework::TaskExecutor>()->spawn(scripted(std::move(name), ready_at), std::move(cancel));
  }
  std::size_t live() { return context.get<framework::TaskExecutor>()->live_tasks(); }

  framework::Context context;
};

TEST_F(TaskExecutorTest, PollsEachLiveTaskOnceAndRaisesTheirEventsAfterAllPolls) {
  spawn("a", 2, framework::make_cancel_flag());
  spawn("b", 1, framework::make_cancel_flag());
  context.flush(framework::PollTasks{});
  context.flush(framework::PollTasks{});
  context.flush(framework::PollTasks{});
  EXPECT_THAT(journal, ElementsAre("poll a", "poll b", "a1", "b1",  // b is done
                                   "poll a", "a2"));                // a is done; the third pass polls nothing
  EXPECT_EQ(live(), 0u);
}

TEST_F(TaskExecutorTest, CancelledTasksAreDroppedWithoutAnotherPoll) {
  auto cancel = framework::make_cancel_flag();
  // Once moved into the lambda, this is the only strong reference, so watch expires only when the
  // executor destroys the task.
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  context.get<framework::TaskExecutor>()->spawn(
      [owned = std::move(destroyed)](TaskEvents& events) {
        events.raise(Note{"polled"});
        return TaskPoll::pending;
      },
      cancel);
  spawn("other", 3, framework::make_cancel_flag());
  context.flush(framework::PollTasks{});
  cancel->store(true);
  context.flush(framework::PollTasks{});
  // "polled" comes from Recorder, after the pass, and thus follows "poll other" although its task
  // was spawned first.
  EXPECT_THAT(journal, ElementsAre("poll other", "polled", "other1", "poll other", "other2"));
  EXPECT_TRUE(watch.expired());
  // The task left is "other", polled twice and ready only at its third poll.
  EXPECT_EQ(live(), 1u);
}

TEST_F(TaskExecutorTest, ATaskCancelledBeforeItsFirstPollNeverRuns) {
  auto cancel = framework::make_cancel_flag();
  spawn("never", 1, cancel);
  // The task is still in spawned_ here; the pass moves it to tasks_ and then drops it.
  cancel->store(true);
  context.flush(framework::PollTasks{});
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(live(), 0u);
}

}  // namespace
