/*
 * Checks window, pointer, gamepad and close-request behaviour on a real X server, with a backend
 * without adapters in place of a GPU. WindowOnXvfb gives each test its own context and window over
 * a loop shared by the tests, and pump() passes the loop's events to that context. Pointer moves
 * and window changes reach the X server asynchronously, so tests poll for them while pumping.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <thread>

#include "game/hal/event_loop/event_loop.h"
#include "game/hal/gpu/testing/no_adapters.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/windowing/testing/xvfb.h"
#include "game/hal/windowing/window_backend.h"
#include "game/hal/windowing/xvfb_session.h"

namespace hal::windowing {
namespace {

using namespace std::chrono_literals;

using gpu::testing::NoAdapters;

// A real window on the test's own X server, with the loop pumped by hand. The close-request exit is installed
// only where a test asks for it, inside a death test: anywhere else a stray close would end the process with
// status 0, which CTest counts as a pass.
struct WindowOnXvfb {
  EventLoop* loop = &testing_session::shared_loop();
  framework::Context context;

  explicit WindowOnXvfb(bool exit_on_close = false) {
    context.flush(framework::InstallSystem::of<gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<EventLoopTarget>());
    if (exit_on_close) context.flush(framework::InstallSystem::of<ProcessExitHandler>());
    context.get_mut<gpu::GpuBackendSource>()->set_factory(
        [] { return std::unique_ptr<gpu::Backend>(std::make_unique<NoAdapters>()); });
    // Set before the flush below, whose WindowBackend installation needs it to make the window.
    context.get_mut<EventLoopTarget>()->window_builder = &create_window;
    context.flush(SetEventLoopTarget{&loop->target()}, framework::InstallSystem::of<WindowBackend>(),
                  SetEventLoopTarget{nullptr});
  }
  SDL_Window* sdl() { return context.get<WindowBackend>()->window().sdl_window(); }
  unsigned long x11() { return testing::x11_window_of(sdl()); }
  // A few loop iterations, every event handed to the context.
  void pump(int iterations = 5) {
    for (int i = 0; i < iterations; ++i) {
      loop->run_once([&](const PlatformEvent& event, const WindowTarget&) {
        context.flush(event);
        return false;
      });
      // Gives the X server time to answer between iterations: the default five take at least 50
      // ms.
      std::this_thread::sleep_for(10ms);
    }
  }
  bool pointer_at(int x, int y) {
    int px = -1;
    int py = -1;
    return testing::wait_until(
        [&] {
          // Pumping inside the wait keeps events flowing, without which the awaited move might not
          // be processed.
          pump(1);
          return testing::query_pointer(x11(), px, py) && px == x && py == y;
        },
        5s);
  }
};

TEST(WindowOnXvfb, LockingThePointerConfinesAndHidesItAndUnlockingPutsItBack) {
  WindowOnXvfb w;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        w.pump(1);
        return testing::run_command("xdotool search --onlyvisible --name '^$'").status == 0;
      },
      10s));
  w.context.flush(SetCursorPosition{100, 80});
  ASSERT_TRUE(w.pointer_at(100, 80));

  w.context.get_mut<CursorState>()->get_mut().grab = true;
  w.context.run();
  w.pump();
  // Confinement, relative motion and visibility are separate SDL states, so each is checked.
  // SDL_QUERY reads the cursor's visibility without changing it.
  EXPECT_EQ(SDL_GetWindowMouseGrab(w.sdl()), SDL_TRUE);
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

  w.context.get_mut<CursorState>()->get_mut().grab = false;
  w.context.flush(SetCursorPosition{100, 80});
  // Checked without pumping: the flush itself must release the grab. The pointer's position comes
  // from the X server, so it is polled below.
  EXPECT_EQ(SDL_GetWindowMouseGrab(w.sdl()), SDL_FALSE);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  const bool back = w.pointer_at(100, 80);
  if (!back) testing::run_command("import -window root " + testing::artifact_path("pointer-unlock.png"));
  EXPECT_TRUE(back);
}

TEST(WindowOnXvfb, GamepadEventsGoToTheSinkInOrderAndNeverToTheContext) {
  WindowOnXvfb w;
  std::vector<std::uint8_t> buttons;
  w.loop->set_gamepad_sink([&](const SDL_Event& event) { buttons.push_back(event.cbutton.button); });
  SDL_EventState(SDL_CONTROLLERBUTTONDOWN, SDL_ENABLE);
  // Neither ascending nor descending, so sorted or reversed delivery would fail the comparison.
  for (std::uint8_t button : {3, 1, 2}) {
    SDL_Event event{};
    event.type = SDL_CONTROLLERBUTTONDOWN;
    event.cbutton.button = button;
    // SDL copies the event into its queue, so the local may go out of scope; 1 means queued, 0
    // filtered out.
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }
  int platform_events_with_gamepad_data = 0;
  w.loop->run_once([&](const PlatformEvent& event, const WindowTarget&) {
    if (event.sdl.type == SDL_CONTROLLERBUTTONDOWN) ++platform_events_with_gamepad_data;
    return false;
  });
  // The sink refers to the local `buttons`, and the shared loop outlives this test.
  w.loop->set_gamepad_sink(nullptr);
  EXPECT_EQ(buttons, (std::vector<std::uint8_t>{3, 1, 2}));
  EXPECT_EQ(platform_events_with_gamepad_data, 0);
}

TEST(XvfbTools, CommandsRunWholeAndAreBounded) {
  const testing::CommandResult piped = testing::run_command("echo 'a b' | tr a c");
  EXPECT_EQ(piped.status, 0);
  // The pipe shows that the whole string goes through a shell; the newline echo adds is not part
  // of the output.
  EXPECT_EQ(piped.output, "c b");
  EXPECT_EQ(testing::run_command("sleep 60", 1s).status, 124);
}

TEST(WindowOnXvfbDeathTest, CloseRequestExitsWhileAWorkerIsBusy) {
  // EXPECT_EXIT runs this in a child process, so the exit does not end the test program.
  auto run = [] {
    WindowOnXvfb w(/*exit_on_close=*/true);
    std::thread([] {
      // The volatile accesses keep the compiler from removing the endless loop. The thread is
      // detached because it can never be joined.
      volatile std::uint64_t spin = 0;
      while (true) spin = spin + 1;  // a long job that never yields
    }).detach();
    bool sent = false;
    for (int i = 0; i < 1000; ++i) {
      w.pump(1);
      // Sent only once the window is visible, and tried again on later iterations until sending
      // succeeds.
      if (!sent && testing::run_command("xdotool search --onlyvisible --name '^$'").status == 0)
        sent = testing::send_delete_window(w.x11());
    }
    // Status 3 cannot be mistaken for the expected 0, and _Exit ends the process without running
    // destructors.
    std::_Exit(3);  // the close request never arrived
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hal::windowing
