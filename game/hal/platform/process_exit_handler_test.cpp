/*
 * Checks the exit handler in death-test children, judged by their exit status and stderr, and the
 * throttle and event record in the test's own process. Each system is installed into a fresh
 * context and driven by flushing events through it, so its handler registration is exercised along
 * with the handler itself.
 */
#include "game/hal/platform/process_exit_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/log.h"

namespace hal {
namespace {

using framework::InstallSystem;

// A static whose destructor would report that static destructors ran.
struct LoudOnDestruction {
  // Prints only when armed. The flag is set inside the death test's child, so the parent's copy
  // stays false and its normal exit is quiet.
  ~LoudOnDestruction() {
    if (armed) std::fputs("static destructors ran\n", stderr);
  }
  bool armed = false;
};
LoudOnDestruction loud;

TEST(ProcessExitHandlerDeathTest, CloseRequestExitsWithZeroWhileAThreadIsBusy) {
  // A handler that returned would reach abort, and death by signal fails ExitedWithCode(0).
  // "closing" must show up in the child's stderr, which proves the log was flushed before the
  // exit.
  EXPECT_EXIT(
      {
        loud.armed = true;
        // A detached thread still working when the window closes: exit() would run static destructors under it.
        std::thread([] {
          // volatile makes each step a side effect, so the compiler may not assume that the
          // endless loop finishes and drop it.
          volatile std::uint64_t spin = 0;
          for (;;) spin = spin + 1;
        }).detach();
        framework::Context side;
        side.flush(InstallSystem::of<ProcessExitHandler>());
        logging::info("client", "closing");
        side.flush(PlatformEvent::of(PlatformEvent::kCloseRequested));
        std::fputs("still running\n", stderr);
        std::abort();
      },
      testing::ExitedWithCode(0), testing::AllOf(testing::HasSubstr("closing"),
                                                 testing::Not(testing::HasSubstr("static destructors ran"))));
}

// The handler's way out is the process's end, and a test passes on a status of 0: the child ends with a status
// of its own, which only the code after the last event can give.
TEST(ProcessExitHandlerDeathTest, OtherTagsLeaveTheProcessRunning) {
  constexpr int kRanThrough = 42;
  EXPECT_EXIT(
      {
        framework::Context side;
        side.flush(InstallSystem::of<ProcessExitHandler>());
        for (std::uint16_t tag = 0; tag <= 39; ++tag) {
          // The range also sends 13 and 32, for which PlatformEvent has no constant.
          if (tag != PlatformEvent::kCloseRequested) side.flush(PlatformEvent::of(tag));
        }
        std::fputs("every other tag handled\n", stderr);
        std::_Exit(kRanThrough);
      },
      testing::ExitedWithCode(kRanThrough), testing::HasSubstr("every other tag handled"));
}

TEST(FrameThrottle, SkippedFrameRequestsFiveMilliseconds) {
  framework::Context side;
  side.flush(InstallSystem::of<FrameThrottle>());
  std::vector<std::chrono::nanoseconds> requests;
  side.get_mut<FrameThrottle>()->set_sleeper([&](std::chrono::nanoseconds time) { requests.push_back(time); });
  // The redraw between the two skipped frames must add no request, hence exactly two entries.
  side.flush(FrameSkipped{}, PlatformEvent::of(PlatformEvent::kRedrawRequested), FrameSkipped{});
  EXPECT_THAT(requests, testing::ElementsAre(std::chrono::milliseconds(5), std::chrono::milliseconds(5)));
}

TEST(PlatformEvent, CopiesTheShellRecordWholeAndKnowsWhichKindsDispatch) {
  SDL_Event record;
  // Clears the whole union, including bytes the window event does not use, so that the memcmp
  // below compares defined values.
  std::memset(&record, 0, sizeof record);
  record.type = SDL_WINDOWEVENT;
  record.window.event = SDL_WINDOWEVENT_RESIZED;
  record.window.data1 = 640;
  record.window.data2 = 480;
  const PlatformEvent resized(PlatformEvent::kResized, record);
  EXPECT_EQ(std::memcmp(&resized.sdl, &record, sizeof record), 0);

  struct Case {
    PlatformEvent event;
    bool dispatches;
  };
  // The new-events tag appears with three causes because the tag alone does not decide: of these,
  // only the polling one dispatches.
  const Case cases[] = {
      {resized, true},
      {PlatformEvent::of(PlatformEvent::kRedrawRequested), true},
      {PlatformEvent::new_events(PlatformEvent::kCausePoll), true},
      {PlatformEvent::new_events(PlatformEvent::kCauseInit), false},
      {PlatformEvent::new_events(PlatformEvent::kCauseWaitCancelled), false},
      {PlatformEvent::of(PlatformEvent::kCloseRequested), false},
      {PlatformEvent::of(PlatformEvent::kKeyboardInputFirst), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.event.dispatches(), c.dispatches) << "tag " << c.event.tag;
}

}  // namespace
}  // namespace hal
