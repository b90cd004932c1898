// The window surface and the loop's GPU start-up over a fake window and fake GPU: the failure paths a window
// manager would have to provoke (a zero-sized window, a new scale factor, a failed acquisition), twin adapters and
// resize storms, with no display at all.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/log.h"
#include "game/hal/event_loop/dispatch.h"
#include "game/hal/gpu/testing/fake_gpu.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/windowing/platform_systems.h"
#include "game/hal/windowing/window_surface.h"
#include "game/timing/clock.h"
#include "game/timing/frame_pacer.h"

namespace hal::windowing {
namespace {

using gpu::DeviceType;
using gpu::testing::FakeAdapter;
using gpu::testing::FakeBackend;
using gpu::testing::SwapchainScript;

struct WindowState {
  std::uint32_t width = 960;
  std::uint32_t height = 540;
  float scale = 1.0f;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  bool is_fullscreen() const override { return false; }
  void set_fullscreen(bool) override {}
  void set_title(const std::string&) override {}
  void set_visible(bool) override {}
  bool set_grab(bool) override { return true; }
  void set_cursor_visible(bool) override {}
  void warp_pointer(std::int32_t, std::int32_t) override {}
  void request_redraw() override {}
  void size_in_pixels(std::uint32_t& width, std::uint32_t& height) const override {
    width = state_->width;
    height = state_->height;
  }
  float scale_factor() const override { return state_->scale; }
  SDL_Window* sdl_window() const override { return nullptr; }

 private:
  std::shared_ptr<WindowState> state_;
};

// Counts the close requests that reach the client's systems (the program's handler would end the process).
class CloseCounter {
 public:
  static constexpr auto handlers() {
    return framework::handlers(framework::on<PlatformEvent>([](CloseCounter& self, const PlatformEvent& event) {
      if (event.tag == PlatformEvent::kCloseRequested) ++self.closes;
    }));
  }
  int closes = 0;
};

// Counts the constructions of the window surface (a reset constructs it again).
int surfaces_built = 0;
class SurfaceWatch {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<WindowSurface>>;
  explicit SurfaceWatch(Dependencies) { ++surfaces_built; }
};

// The client's start-up with the window systems over fakes; the loop's first full dispatch installs the window
// surface.
struct FakeClient {
  std::shared_ptr<WindowState> window = std::make_shared<WindowState>();
  std::shared_ptr<SwapchainScript> script = std::make_shared<SwapchainScript>();
  std::vector<std::shared_ptr<FakeAdapter>> adapters;
  framework::Context context;
  WindowTarget target;
  // The loop's pacing over a clock that only its sleeps move.
  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  std::vector<timing::Duration> paced;
  SystemLoopServices services{context, timing::FramePacer(clock, [this](timing::Duration duration) {
                                paced.push_back(duration);
                                clock->advance(duration);
                              })};
  std::optional<EventLoopState> state;
  int skipped = 0;

  explicit FakeClient(std::vector<std::shared_ptr<FakeAdapter>> list = {std::make_shared<FakeAdapter>(
                          "fake", 1, DeviceType::cpu)})
      : adapters(std::move(list)) {
    surfaces_built = 0;
    context.flush(framework::InstallSystem::of<gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<EventLoopTarget>(), framework::InstallSystem::of<FrameThrottle>());
    context.get_mut<FrameThrottle>()->set_sleeper([this](std::chrono::nanoseconds) { ++skipped; });
    context.get_mut<gpu::GpuBackendSource>()->set_factory(FakeBackend::factory(adapters, script));
    context.get_mut<EventLoopTarget>()->window_builder = [state = window](const WindowTarget&,
                                                                          const CursorStateFields&) {
      return std::unique_ptr<Window>(std::make_unique<FakeWindow>(state));
    };
    context.flush(SetEventLoopTarget{&target}, framework::InstallSystem::of<WindowingBundle>(),
                  SetEventLoopTarget{nullptr});
    state.emplace(context,
                  framework::EventBatch(framework::InstallSystem::of<CloseCounter>(),
                                        framework::InstallSystem::of<SurfaceWatch>()),
                  &target);
  }

  void handle(const PlatformEvent& event) { state->handle_platform_event(event, services); }
  // One iteration of the polling loop, with `events` from the window between its notice and its redraw.
  void turn(const std::vector<PlatformEvent>& events = {}) {
    handle(PlatformEvent::new_events(PlatformEvent::kCausePoll));
    for (const PlatformEvent& event : events) handle(event);
    handle(PlatformEvent::of(PlatformEvent::kRedrawRequested));
  }
  // Turns until the window surface is installed and has drawn a frame (presented at the end of its dispatch);
  // false after `bound`.
  bool start(int bound = 10) {
    for (int i = 0; i < bound; ++i) {
      turn();
      if (context.contains<WindowSurface>() && script->presented > 0) return true;
    }
    return false;
  }
  // The redraw's share of a turn, alone: the frame of the last turn is presented first, then one acquired.
  void redraw() { context.flush(PlatformEvent::of(PlatformEvent::kRedrawRequested)); }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> configured_sizes() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const gpu::SwapchainConfig& config : script->configurations) sizes.emplace_back(config.width, config.height);
    return sizes;
  }
};

// One GPU listed by two driver manifests: two adapters with one GpuId. Start-up must settle on one of them, so the
// client's systems are installed and the window's events (a close request first of all) reach them.
TEST(LoopOverFakes, TwinAdaptersLetStartUpFinishAndCloseRequestsThrough) {
  FakeClient client({std::make_shared<FakeAdapter>("llvmpipe", 0, DeviceType::cpu),
                     std::make_shared<FakeAdapter>("llvmpipe", 0, DeviceType::cpu)});
  constexpr int kTurns = 50;
  for (int i = 0; i < kTurns; ++i) client.turn({PlatformEvent::of(PlatformEvent::kCloseRequested)});
  EXPECT_FALSE(client.state->deferred_pending());
  EXPECT_EQ(client.state->buffered_batches(), 0u);
  EXPECT_EQ(client.context.contains<CloseCounter>() ? client.context.get<CloseCounter>()->closes : 0, kTurns);
  EXPECT_EQ(gpu::testing::requests_of(client.adapters), 1);
  EXPECT_EQ(surfaces_built, 1);
}

TEST(WindowSurfaceOverFakes, AZeroSizedWindowSkipsFramesUntilAResizeRestoresIt) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
  };
  // Minimised on platforms that shrink the client area, or squeezed to nothing along one side.
  for (const Case& c : {Case{0, 0}, Case{0, 540}, Case{960, 0}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    FakeClient client;
    ASSERT_TRUE(client.start());
    const std::size_t configurations = client.script->configurations.size();
    const int acquisitions = client.script->acquisitions;
    client.window->width = c.width;
    client.window->height = c.height;
    client.turn({PlatformEvent::of(PlatformEvent::kResized)});
    client.turn();
    EXPECT_EQ(client.skipped, 2);  // every redraw raised FrameSkipped
    EXPECT_EQ(client.script->configurations.size(), configurations);
    EXPECT_EQ(client.script->acquisitions, acquisitions);

    client.window->width = 800;
    client.window->height = 600;
    client.turn({PlatformEvent::of(PlatformEvent::kResized)});
    EXPECT_EQ(client.script->acquisitions, acquisitions + 1);
    EXPECT_EQ(client.skipped, 2);
    EXPECT_EQ(client.configured_sizes().back(), std::make_pair(800u, 600u));
    EXPECT_EQ(client.script->configurations.size(), configurations + 1);
  }
}

// Under Fifo presenting waits for the display, so frames are not paced while they are presented; a window that
// presents nothing (minimised) is paced to the display instead of spinning. Mailbox is paced throughout.
TEST(WindowSurfaceOverFakes, FramesArePacedUnlessFifoPresentsThem) {
  const timing::Duration refresh = timing::Duration::from_nanos(16'666'666);
  struct Case {
    std::uint8_t vsync;
    std::vector<timing::Duration> presenting;
    std::vector<timing::Duration> minimised;
  };
  for (const Case& c : {Case{kVsyncOn, {}, {refresh, refresh, refresh}},
                        Case{kVsyncFast, {refresh, refresh, refresh}, {refresh, refresh, refresh}}}) {
    SCOPED_TRACE(static_cast<int>(c.vsync));
    FakeClient client;
    ASSERT_TRUE(client.start());
    client.context.get_mut<GraphicsSettings>()->get_mut().vsync = c.vsync;
    client.turn();  // the new setting's configuration
    ASSERT_EQ(client.context.get<WindowSurface>()->vsync(), c.vsync);
    client.paced.clear();
    for (int i = 0; i < 3; ++i) client.turn();
    EXPECT_EQ(client.paced, c.presenting);
    client.window->width = 0;
    client.window->height = 0;
    client.turn({PlatformEvent::of(PlatformEvent::kResized)});  // presents the frame acquired before
    client.paced.clear();
    for (int i = 0; i < 3; ++i) client.turn();
    EXPECT_EQ(client.paced, c.minimised);
  }
}

TEST(WindowSurfaceOverFakes, ANewScaleFactorRebuildsTheSurfaceAndSkipsThatFrame) {
  FakeClient client;
  ASSERT_TRUE(client.start());
  ASSERT_EQ(surfaces_built, 1);
  const int made = client.script->swapchains_made;
  const int acquisitions = client.script->acquisitions;
  client.window->scale = 2.0f;  // moved to a monitor with another scaling
  client.redraw();
  EXPECT_EQ(client.skipped, 1);
  EXPECT_EQ(client.script->acquisitions, acquisitions);
  // Rebuilt with the systems that depend on it, at the new scale, with a new swapchain configured at once.
  EXPECT_EQ(surfaces_built, 2);
  EXPECT_EQ(client.context.get<WindowSurface>()->scale_factor(), 2.0f);
  EXPECT_EQ(client.script->swapchains_made, made + 1);
  client.redraw();
  EXPECT_TRUE(client.context.get<WindowSurface>()->has_frame());
  EXPECT_EQ(client.skipped, 1);
  EXPECT_EQ(surfaces_built, 2);
}

TEST(WindowSurfaceOverFakes, AFailedAcquisitionIsLoggedSkippedAndRetried) {
  struct Case {
    const char* name;
    std::vector<VkResult> results;  // the acquisitions of one redraw, then of the next
    const char* warning;            // nullptr: none
    bool held;                      // a frame after the first redraw
    int new_swapchains;             // made by the next redraw
  };
  const std::vector<Case> cases = {
      {"timeout", {VK_TIMEOUT}, "Failed to get swapchain texture: A timeout was encountered while trying to acquire "
                                "the next frame", false, 0},
      {"lost surface", {VK_ERROR_SURFACE_LOST_KHR},
       "Failed to get swapchain texture: The swap chain has been lost and needs to be recreated", false, 1},
      {"out of memory", {VK_ERROR_OUT_OF_DEVICE_MEMORY},
       "Failed to get swapchain texture: There is no more memory left to allocate a new frame", false, 0},
      // Outdated: configured again and acquired once more within the same redraw.
      {"outdated once", {VK_ERROR_OUT_OF_DATE_KHR}, nullptr, true, 0},
      {"outdated twice", {VK_ERROR_OUT_OF_DATE_KHR, VK_ERROR_OUT_OF_DATE_KHR},
       "Failed to get swapchain texture: The underlying surface has changed, and therefore the swap chain must be "
       "updated", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    ASSERT_TRUE(client.start());
    client.redraw();  // presents the frame of start-up, acquires the next
    const int made = client.script->swapchains_made;
    client.script->acquire_results.assign(c.results.begin(), c.results.end());
    logging::Capture capture;
    client.redraw();
    EXPECT_EQ(client.context.get<WindowSurface>()->has_frame(), c.held);
    EXPECT_EQ(client.skipped, c.held ? 0 : 1);
    std::size_t warnings = 0;
    for (const logging::Line& line : capture.lines())
      if (line.level == logging::Level::warn) {
        ++warnings;
        EXPECT_EQ(line.target, "hal::windowing");
        if (c.warning != nullptr) {
          EXPECT_EQ(line.message, c.warning);
        }
      }
    EXPECT_EQ(warnings, c.warning != nullptr ? 1u : 0u);
    client.redraw();  // retried at the next redraw
    EXPECT_TRUE(client.context.get<WindowSurface>()->has_frame());
    EXPECT_EQ(client.script->swapchains_made, made + c.new_swapchains);
  }
}

// A drag-resize reports a size per SDL event, each closing a batch and dispatching on its own. Configuring waits for
// the GPU to go idle, so it is done once, at the redraw that ends the iteration, at the last size.
TEST(WindowSurfaceOverFakes, ResizesConfigureOnceWithTheLastSize) {
  constexpr std::uint32_t kResizes = 12;
  FakeClient client;
  ASSERT_TRUE(client.start());
  const std::size_t before = client.script->configurations.size();
  std::vector<PlatformEvent> resizes;
  for (std::uint32_t i = 1; i <= kResizes; ++i) resizes.push_back(PlatformEvent::of(PlatformEvent::kResized));
  client.window->width = 700;
  client.window->height = 400;
  client.turn(resizes);  // each resize a dispatch of its own
  EXPECT_EQ(client.configured_sizes().size(), before + 1);
  EXPECT_EQ(client.configured_sizes().back(), std::make_pair(700u, 400u));
  EXPECT_EQ(client.context.get<WindowSurface>()->extent().width, 700u);

  // All in one delivered batch, as after a dispatch that found a GPU request pending.
  client.window->width = 640;
  client.window->height = 360;
  framework::EventBatch batch;
  for (std::uint32_t i = 0; i < kResizes; ++i) batch.push(framework::EventBox(PlatformEvent::of(PlatformEvent::kResized)));
  batch.push(framework::EventBox(PlatformEvent::of(PlatformEvent::kRedrawRequested)));
  client.context.flush(SetEventLoopTarget{&client.target}, std::move(batch), SetEventLoopTarget{nullptr});
  EXPECT_EQ(client.configured_sizes().size(), before + 2);
  EXPECT_EQ(client.configured_sizes().back(), std::make_pair(640u, 360u));
  EXPECT_EQ(client.skipped, 0);
}

}  // namespace
}  // namespace hal::windowing
