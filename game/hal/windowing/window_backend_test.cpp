/*
 * Tests WindowBackend without SDL or a display, by having the window builder return a FakeWindow
 * that writes its calls to a log. Fixture installs the systems and opens the window inside one
 * batch, as start-up does; a test then changes CursorState or sends an event, runs the context and
 * compares the log. Because the log keeps the order of calls, the comparisons also fix the order
 * in which state is applied.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "game/hal/gpu/testing/no_adapters.h"
#include "game/hal/windowing/window_backend.h"

namespace hal::windowing {
namespace {

using gpu::testing::NoAdapters;

// Remembers only the fullscreen state, which apply_cursor_state reads back to decide whether to
// set it. The log is held by reference and must outlive the window.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::vector<std::string>& log) : log_(log) {}
  bool is_fullscreen() const override { return fullscreen_; }
  void set_fullscreen(bool fullscreen) override {
    fullscreen_ = fullscreen;
    log_.push_back("fullscreen " + std::to_string(fullscreen));
  }
  void set_title(const std::string& title) override { log_.push_back("title " + title); }
  void set_visible(bool visible) override { log_.push_back("visible " + std::to_string(visible)); }
  bool set_grab(bool grab) override {
    log_.push_back("grab " + std::to_string(grab));
    // The call is logged even when refused, and the refusal applies to releases as well as grabs.
    return !refuse_grab;
  }
  void set_cursor_visible(bool visible) override { log_.push_back("cursor " + std::to_string(visible)); }
  void warp_pointer(std::int32_t x, std::int32_t y) override {
    log_.push_back("warp " + std::to_string(x) + " " + std::to_string(y));
  }
  void request_redraw() override { log_.push_back("redraw"); }
  void size_in_pixels(std::uint32_t& width, std::uint32_t& height) const override { width = height = 64; }
  float scale_factor() const override { return 1.0f; }
  SDL_Window* sdl_window() const override { return nullptr; }

  // Public so that a test can switch it on after the window has been built.
  bool refuse_grab = false;

 private:
  std::vector<std::string>& log_;
  bool fullscreen_ = false;
};

// The builder captures `this`, so a Fixture must stay where it was constructed. The two flags
// leave out one half of what WindowBackend's constructor requires.
struct Fixture {
  // Declared before `context`, so it is destroyed after the systems, and with them the window that
  // refers to it.
  std::vector<std::string> log;
  // Borrowed: the window belongs to WindowBackend.
  FakeWindow* window = nullptr;
  framework::Context context;
  WindowTarget target;

  explicit Fixture(bool with_builder = true, bool with_target = true) {
    context.flush(framework::InstallSystem::of<gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<EventLoopTarget>());
    // Set before WindowBackend is installed, because that system lists GpuInstance among its
    // dependencies.
    context.get_mut<gpu::GpuBackendSource>()->set_factory(
        [] { return std::unique_ptr<gpu::Backend>(std::make_unique<NoAdapters>()); });
    if (with_builder)
      context.get_mut<EventLoopTarget>()->window_builder = [this](const WindowTarget&, const CursorStateFields& c) {
        log.push_back("created '" + c.title + "' visible " + std::to_string(c.visible));
        auto made = std::make_unique<FakeWindow>(log);
        // The raw pointer is taken before ownership passes to the caller.
        window = made.get();
        return made;
      };
    // The order matters: the target is set, WindowBackend is constructed while it is there, then
    // the target is cleared again.
    context.flush(SetEventLoopTarget{with_target ? &target : nullptr},
                  framework::InstallSystem::of<WindowBackend>(), SetEventLoopTarget{nullptr});
  }
};

// Opening logs only the builder's line, since construction does not call apply_cursor_state. The
// title change logs no fullscreen entry because the window already agrees with the state; the
// second change does, as false becomes true. "cursor" is the opposite of "grab" in both.
TEST(WindowBackend, OpensUntitledVisibleWindowAndReappliesEverythingOnAnyChange) {
  Fixture f;
  EXPECT_EQ(f.log, (std::vector<std::string>{"created '' visible 1"}));
  f.log.clear();
  f.context.get_mut<CursorState>()->get_mut().title = "Only the title";
  f.context.run();
  EXPECT_EQ(f.log, (std::vector<std::string>{"title Only the title", "visible 1", "grab 0", "cursor 1"}));

  f.log.clear();
  f.context.get_mut<CursorState>()->get_mut().grab = true;
  f.context.get_mut<CursorState>()->get_mut().fullscreen = true;
  f.context.run();
  EXPECT_EQ(f.log, (std::vector<std::string>{"fullscreen 1", "title Only the title", "visible 1", "grab 1",
                                             "cursor 0"}));
}

// The same refusing window gives a different warning for each direction, so grab is first set and
// then cleared.
TEST(WindowBackend, RefusedGrabWarnsInsteadOfStopping) {
  Fixture f;
  f.window->refuse_grab = true;
  logging::Capture capture;
  f.context.get_mut<CursorState>()->get_mut().grab = true;
  f.context.run();
  EXPECT_TRUE(capture.contains("Confining cursor to window was refused by the platform; left free."));
  f.context.get_mut<CursorState>()->get_mut().grab = false;
  f.context.run();
  EXPECT_TRUE(capture.contains("Freeing the cursor was refused by the platform; left confined."));
  for (const logging::Line& line : capture.lines()) EXPECT_EQ(line.target, "hal::windowing");
}

// 0x7FFFFFFF is the largest value that passes unchanged; 0x80000000, one more, is the first to be
// clamped.
TEST(WindowBackend, CursorPositionIsClampedToSigned) {
  Fixture f;
  struct Case {
    std::uint32_t x, y;
    const char* warp;
  };
  for (const Case& c : {Case{10, 20, "warp 10 20"}, Case{0x80000000u, 5, "warp 2147483647 5"},
                        Case{0xFFFFFFFFu, 0x7FFFFFFFu, "warp 2147483647 2147483647"}}) {
    // Drops the creation line and the previous case's entry, so the log holds just this warp.
    f.log.clear();
    f.context.flush(SetCursorPosition{c.x, c.y});
    EXPECT_EQ(f.log, (std::vector<std::string>{c.warp}));
  }
}

// The builder is checked first, so each case removes one part and keeps the other to reach its own
// message.
TEST(WindowBackendDeathTest, ConstructedOutsideItsBatch) {
  EXPECT_DEATH(Fixture(false, true), "The window backend was not initialized before use.");
  EXPECT_DEATH(Fixture(true, false), "The event loop was not initialized before use.");
}

}  // namespace
}  // namespace hal::windowing
