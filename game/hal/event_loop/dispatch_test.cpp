#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/hal/event_loop/dispatch.h"

namespace hal {
namespace {

// The log of the living Shell, null between tests. It is a global because the recorder's handlers
// capture nothing and ClientSystems is built by the framework, so neither can be given a log. Only
// one Shell may exist at a time.
std::vector<std::string>* journal = nullptr;

// Records what the context receives, in order.
class Recorder {
 public:
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<PlatformEvent>([](Recorder&, const PlatformEvent& event) {
          // Writes the tag, and for a new-events notice also its cause: "31/3" is the initial
          // notice and "31/2" a polling one, while a key is plain "0".
          journal->push_back(std::to_string(event.tag) +
                             (event.tag == PlatformEvent::kNewEvents ? "/" + std::to_string(event.start_cause) : ""));
        }),
        framework::on<SetEventLoopTarget>([](Recorder&, const SetEventLoopTarget& event) {
          journal->push_back(event.target != nullptr ? "target" : "none");
        }));
  }
};

// Stands for the client systems the first full dispatch installs.
class ClientSystems {
 public:
  // Construction marks the moment of installation, which the expected logs place between a
  // "target" and a "none".
  ClientSystems() { journal->push_back("installed"); }
};

// Scripted answers for the dispatcher. pending_polls counts down by one per poll, and
// retain_queues makes the first adapter selection start a new request, which the next poll reports
// as pending once.
struct FakeServices final : LoopServices {
  int pending_polls = 0;          // dispatches that still find a request pending
  bool retain_queues = false;     // the window's adapters move the choice once
  bool queued_by_retain = false;
  int maintained = 0;
  int redraws = 0;
  int paces = 0;
  bool exit = false;

  bool poll_gpu_requests() override {
    // Clears the request but still answers true, because the answer is about the time the poll
    // began. The dispatch after the retain is thus held back, and the one after that may deliver.
    if (queued_by_retain) {
      queued_by_retain = false;
      return true;
    }
    if (pending_polls == 0) return false;
    --pending_polls;
    return true;
  }
  bool gpu_requests_pending() override { return queued_by_retain; }
  void retain_surface_adapters() override {
    journal->push_back("retain");
    if (retain_queues) {
      retain_queues = false;
      queued_by_retain = true;
    }
  }
  void maintain_gpu() override {
    journal->push_back("maintain");
    ++maintained;
  }
  void request_redraw() override { ++redraws; }
  void pace_frame() override {
    journal->push_back("pace");
    ++paces;
  }
  bool exit_requested() override { return exit; }
};

// One test's complete setup. The member order matters: state keeps a reference to context and a
// pointer to target, so both are declared before it and outlive it.
struct Shell {
  std::vector<std::string> log;
  framework::Context context;
  WindowTarget target;
  FakeServices services;
  EventLoopState state;

  Shell() : state(context, framework::EventBatch(framework::InstallSystem::of<ClientSystems>()), &target) {
    // Set before the first flush, since the handlers and the fakes write through this pointer
    // without a null check.
    journal = &log;
    context.flush(framework::InstallSystem::of<Recorder>());
  }
  ~Shell() { journal = nullptr; }

  // Returns the answer to the last event only; an earlier true is overwritten.
  bool feed(std::initializer_list<PlatformEvent> events) {
    bool exit = false;
    for (const PlatformEvent& event : events) exit = state.handle_platform_event(event, services);
    return exit;
  }
};

// In the journal these read: key 0, mouse button 20, redraw 30, resize 5, initial notice 31/3,
// polling notice 31/2. The key, the button and the initial notice are only buffered; the other
// three dispatch.
const PlatformEvent kKey = PlatformEvent::of(0);
const PlatformEvent kButton = PlatformEvent::of(PlatformEvent::kMouseInput);
const PlatformEvent kRedraw = PlatformEvent::of(PlatformEvent::kRedrawRequested);
const PlatformEvent kResize = PlatformEvent::of(PlatformEvent::kResized);
const PlatformEvent kInitial = PlatformEvent::new_events(PlatformEvent::kCauseInit);
const PlatformEvent kPoll = PlatformEvent::new_events(PlatformEvent::kCausePoll);

using Log = std::vector<std::string>;

TEST(EventLoopDispatch, Table) {
  struct Case {
    const char* name;
    int pending_polls;
    bool retain_queues;
    std::vector<std::vector<PlatformEvent>> dispatches;
    Log expected;
  };
  // In the third case two pending polls hold back the first two dispatches, so the third delivers
  // 0, 30, 20, 5 and 31/2 under one target. In the fourth the first dispatch retains adapters and
  // thereby queues a request, the second finds it pending, and the third retains again, installs
  // and delivers all three batches.
  const Case cases[] = {
      {"events between dispatches arrive as one batch, the dispatching one last",
       0,
       false,
       {{kKey, kButton, kRedraw}},
       {"retain", "target", "installed", "none", "maintain", "target", "0", "20", "30", "none"}},
      {"a non-polling new-events notice is only buffered",
       0,
       false,
       {{kInitial, kKey}, {kPoll}},
       {"pace", "retain", "target", "installed", "none", "maintain", "target", "31/3", "0", "31/2", "none"}},
      {"while requests are pending batches wait, then arrive in order",
       2,
       false,
       {{kKey, kRedraw}, {kButton, kResize}, {kPoll}},
       {"pace", "retain", "target", "installed", "none", "maintain", "target", "0", "30", "20", "5", "31/2", "none"}},
      {"a request queued by the window's adapters defers the client systems",
       0,
       true,
       {{kKey, kRedraw}, {kPoll}, {kButton, kRedraw}},
       {"retain", "pace", "retain", "target", "installed", "none", "maintain", "target", "0", "30", "31/2", "20", "30",
        "none"}},
  };
  for (const Case& c : cases) {
    Shell shell;
    shell.services.pending_polls = c.pending_polls;
    shell.services.retain_queues = c.retain_queues;
    for (const auto& events : c.dispatches)
      for (const PlatformEvent& event : events) EXPECT_FALSE(shell.state.handle_platform_event(event, shell.services));
    // The whole log is compared, so an extra or misplaced step fails as surely as a missing one.
    EXPECT_EQ(shell.log, c.expected) << c.name;
    EXPECT_FALSE(shell.state.deferred_pending()) << c.name;
    EXPECT_EQ(shell.state.buffered_batches(), 0u) << c.name;
  }
}

TEST(EventLoopDispatch, DeferredSystemsOnceAndRedrawEveryDispatch) {
  Shell shell;
  shell.services.pending_polls = 1;
  shell.feed({kPoll});
  EXPECT_TRUE(shell.state.deferred_pending());
  EXPECT_EQ(shell.services.maintained, 0);
  // All three events dispatch with nothing pending, which gives three maintenance calls. The
  // held-back dispatch before them adds none, but it did request a redraw, hence four redraws.
  shell.feed({kPoll, kRedraw, kPoll});
  EXPECT_EQ(std::count(shell.log.begin(), shell.log.end(), "installed"), 1);
  EXPECT_EQ(shell.services.maintained, 3);
  EXPECT_EQ(shell.services.redraws, 4);
}

// A polling iteration's notice comes before the platform's events are read: the frame is paced there, once per
// iteration, before anything of the iteration is delivered.
TEST(EventLoopDispatch, EachPollingIterationIsPacedAsItBegins) {
  Shell shell;
  // The initial notice is neither paced nor dispatched; it waits for the redraw and arrives with
  // it. Each of the two polling notices is paced before its own delivery.
  shell.feed({kInitial, kRedraw, kPoll, kKey, kRedraw, kPoll});
  EXPECT_EQ(shell.log, (Log{"retain", "target", "installed", "none", "maintain", "target", "31/3", "30", "none",
                            "pace",   "maintain", "target", "31/2", "none", "maintain", "target", "0", "30", "none",
                            "pace",   "maintain", "target", "31/2", "none"}));
  // Also while GPU requests hold the batches back.
  shell.services.pending_polls = 2;
  // Two paces from the first feed and two from this one make four, although both of these
  // dispatches deliver nothing.
  shell.feed({kPoll, kPoll});
  EXPECT_EQ(shell.services.paces, 4);
}

TEST(EventLoopDispatch, ExitRequestEndsTheLoop) {
  Shell shell;
  EXPECT_FALSE(shell.feed({kKey}));
  shell.services.exit = true;
  // A key only gets buffered, so this shows that the exit request is answered on the early return
  // too, without waiting for a dispatch.
  EXPECT_TRUE(shell.feed({kKey}));
}

TEST(EventLoopDispatchDeathTest, MissingCurrentBatchStops) {
  // The shell is built inside the lambda, so it is set up and broken in the child process that is
  // expected to die.
  auto lose = [] {
    Shell shell;
    shell.state.lose_current_batch();
    shell.feed({kKey});
  };
  EXPECT_DEATH(lose(), "Current buffered events was none.");
}

}  // namespace
}  // namespace hal

namespace hal {
namespace {

TEST(ExitRequest, SetByItsEventAndNeverCleared) {
  framework::Context context;
  context.flush(framework::InstallSystem::of<ExitRequest>());
  EXPECT_FALSE(context.get<ExitRequest>()->requested);
  // Two requests in one flush: the second must leave the flag set, not toggle it.
  context.flush(RequestExit{}, RequestExit{});
  EXPECT_TRUE(context.get<ExitRequest>()->requested);
}

}  // namespace
}  // namespace hal
