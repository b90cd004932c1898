/*
 * Runs the window surface, the event loop and the Vulkan backend together on a real window and
 * reads the result back from the X server. Client puts the GPU backend factory and the window
 * builder into its context before the windowing systems are installed, and hands the surface and
 * ClearRenderer to the loop state as a deferred batch, so both appear some iterations later. Tests
 * therefore pump the loop through run_until until the surface or the renderer's frame count
 * reaches what they need. The message log, shared between the backend factory and Client, turns
 * each validation message collected during a test into a failure.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "game/hal/gpu/testing/validated_gpu.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/gpu/vulkan_backend.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/windowing/platform_systems.h"
#include "game/hal/windowing/testing/xvfb.h"
#include "game/hal/windowing/window_surface.h"
#include "game/hal/windowing/xvfb_session.h"

namespace hal::windowing {
namespace {

using namespace std::chrono_literals;

// What the renderer will do at FrameSubmit, reduced to one clear of the held frame in magenta.
class ClearRenderer {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<WindowSurface>, framework::Shared<gpu::GpuDevice>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&ClearRenderer::on_platform_event); }

  explicit ClearRenderer(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_platform_event(const PlatformEvent& event) {
    if (event.tag != PlatformEvent::kRedrawRequested) return;
    auto surface = dependencies_.get_mut<WindowSurface>();
    // A redraw can end without a texture, and then there is no view to draw into. Returning early
    // also leaves `frames` alone, so tests that wait on it wait for frames really drawn.
    if (!surface->has_frame()) return;
    gpu::Device& device = dependencies_.get<gpu::GpuDevice>()->device();
    gpu::CommandEncoder encoder = device.create_command_encoder("Clear");
    auto attachment = gpu::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    attachment.imageView = surface->frame_view();
    // No barrier is recorded here, because submit() has the texture in this layout by the time the
    // commands run.
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The load operation does the whole clear: beginning and ending the rendering with no draw
    // between them still writes every pixel of the render area, so no pipeline is needed.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Each channel is 0 or 1, values the sRGB encoding leaves unchanged, so the pixel reads back
    // as exactly #FF00FF. A channel of 0.5 would come back as about 188 instead of 128.
    attachment.clearValue.color = {{1.0f, 0.0f, 1.0f, 1.0f}};
    auto rendering = gpu::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, surface->extent()};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(encoder.vk_command_buffer(), &rendering);
    vkCmdEndRendering(encoder.vk_command_buffer());
    std::vector<gpu::CommandBuffer> commands;
    commands.push_back(encoder.finish());
    surface->submit(std::move(commands));
    ++frames;
  }

  // Belongs to the instance: a renderer built anew counts from 0 again.
  int frames = 0;

 private:
  Dependencies dependencies_;
};

class Client {
 public:
  Client() : loop_(testing_session::shared_loop()), state_(context, deferred(), &loop_.target()), services_(context) {
    context.flush(framework::InstallSystem::of<gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<EventLoopTarget>(), framework::InstallSystem::of<FrameThrottle>());
    context.get_mut<FrameThrottle>()->set_sleeper([this](std::chrono::nanoseconds) { ++skipped; });
    // The factory holds its own share of the log, since log_ is declared after `context` and so is
    // destroyed before it.
    context.get_mut<gpu::GpuBackendSource>()->set_factory([log = log_] {
      auto backend = gpu::create_vulkan_backend(gpu::testing::validated_options(log, gpu::window_surface_extensions()));
      if (!backend) base::fatal(backend.error());
      return std::move(backend).value();
    });
    // The builder has to be in place before the next flush, which installs the window systems
    // while the loop's target is set and withdraws the target at its end.
    context.get_mut<EventLoopTarget>()->window_builder = &create_window;
    context.flush(SetEventLoopTarget{&loop_.target()}, framework::InstallSystem::of<WindowingBundle>(),
                  SetEventLoopTarget{nullptr});
  }
  // Runs on every way out of a test, an early return from ASSERT_TRUE included. ADD_FAILURE does
  // not stop the loop, so all collected messages are reported.
  ~Client() {
    for (const std::string& message : log_->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
  }

  // Loop iterations until `done` holds (false after the bound).
  template <class F>
  bool run_until(F done, int iterations = 400) {
    for (int i = 0; i < iterations; ++i) {
      loop_.run_once([&](const PlatformEvent& event, const WindowTarget&) {
        return state_.handle_platform_event(event, services_);
      });
      // Checked after each iteration, so at least one runs even if the condition already holds.
      if (done()) return true;
    }
    return false;
  }
  bool has_surface() { return context.contains<WindowSurface>(); }
  std::string window_id() {
    return std::to_string(testing::x11_window_of(context.get<WindowBackend>()->window().sdl_window()));
  }
  // The colour of one window pixel as ImageMagick prints it ("#FF00FF").
  std::string pixel(int x, int y) {
    const std::string text =
        testing::run_command("import -window " + window_id() + " -crop 1x1+" + std::to_string(x) + "+" +
                             std::to_string(y) + " -depth 8 txt:- | tail -1")
            .output;
    // The last line of the text output looks like "0,0: (255,0,255) #FF00FF magenta"; seven
    // characters from the '#' give "#FF00FF". Without a '#' the whole output is returned, so a
    // failed comparison shows what the command printed.
    const std::size_t hash = text.find('#');
    return hash == std::string::npos ? text : text.substr(hash, 7);
  }
  void keep_screenshot(const std::string& name) {
    testing::run_command("import -window root " + testing::artifact_path(name));
  }

  // Declared before state_ and services_, which are constructed from it.
  framework::Context context;
  int skipped = 0;

 private:
  static framework::EventBatch deferred() {
    return framework::EventBatch(framework::InstallSystem::of<WindowSurface>(),
                                 framework::InstallSystem::of<ClearRenderer>());
  }
  std::shared_ptr<gpu::testing::MessageLog> log_ = std::make_shared<gpu::testing::MessageLog>();
  EventLoop& loop_;
  EventLoopState state_;
  SystemLoopServices services_;
};

TEST(WindowSurfaceOnXvfb, PresentsReconfiguresAndSurvivesADeviceError) {
  Client client;
  ASSERT_TRUE(client.run_until([&] { return client.has_surface(); }));
  {
    auto surface = client.context.get<WindowSurface>();
    EXPECT_EQ(surface->format(), VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(surface->view_format(), VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(surface->vsync_choices(), (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(surface->present_mode(), VK_PRESENT_MODE_MAILBOX_KHR);  // the default "Fast VSync"
  }

  // Every redraw acquires, the renderer draws, and the frame is presented.
  const std::uint64_t before = client.context.get<WindowSurface>()->presented_frames();
  ASSERT_TRUE(client.run_until([&] { return client.context.get<ClearRenderer>()->frames >= 5; }));
  // Frames may have been drawn before `before` was read, hence 3 and not 5: with 2 presented by
  // then, 5 drawn and presented gives 5 >= 2 + 3.
  EXPECT_GE(client.context.get<WindowSurface>()->presented_frames(), before + 3);
  const std::string colour = client.pixel(100, 100);
  if (colour != "#FF00FF") client.keep_screenshot("surface-clear.png");
  EXPECT_EQ(colour, "#FF00FF");

  // A resize reconfigures within the redraw that follows it.
  testing::run_command("xdotool windowsize " + client.window_id() + " 320 200");
  // The resize travels through the X server and arrives some iterations later. The extent changes
  // only when the swapchain is configured, and has_frame() being false shows that the frame drawn
  // at the new size was presented as well.
  const bool resized = client.run_until([&] {
    VkExtent2D extent = client.context.get<WindowSurface>()->extent();
    return extent.width == 320 && extent.height == 200 && client.context.get<WindowSurface>()->has_frame() == false;
  });
  if (!resized) client.keep_screenshot("surface-resize.png");
  EXPECT_TRUE(resized);

  // A VSync change applies at the next redraw.
  client.context.get_mut<GraphicsSettings>()->get_mut().vsync = kVsyncImmediate;
  client.context.run();
  // Five iterations instead of the default 400, so a setting that is picked up late fails the
  // test.
  ASSERT_TRUE(client.run_until(
      [&] { return client.context.get<WindowSurface>()->present_mode() == VK_PRESENT_MODE_IMMEDIATE_KHR; }, 5));

  // An injected device error: a new device, the surface and renderer rebuilt on it, frames go on.
  const gpu::Device* old_device = &client.context.get<gpu::GpuDevice>()->device();
  {
    // Must exist before the error is reported, or the log line checked below would be missed.
    logging::Capture capture;
    client.context.get<gpu::GpuDevice>()->device().report({gpu::DeviceError::Kind::lost, "injected"});
    // has_surface() comes first because the surface may be absent during the rebuild. The old
    // device is only compared by address, never dereferenced. The new renderer counts from 0, so 3
    // frames means three drawn since the rebuild.
    ASSERT_TRUE(client.run_until([&] {
      return client.has_surface() && &client.context.get<gpu::GpuDevice>()->device() != old_device &&
             client.context.get<ClearRenderer>()->frames >= 3;
    }));
    EXPECT_TRUE(capture.contains("GPU device error: injected"));
  }
  EXPECT_EQ(client.pixel(50, 50), "#FF00FF");
  EXPECT_EQ(client.skipped, 0);
}

// The swapchain is replaced (a lost surface made anew at the next redraw, a resize) straight after a frame's
// dispatch, before any poll has seen that frame finish: the old views and semaphores may still be in use.
TEST(WindowSurfaceOnXvfb, ReplacingTheSwapchainWaitsForTheFramesOnTheGpu) {
  Client client;
  ASSERT_TRUE(
      client.run_until([&] { return client.has_surface() && client.context.get<ClearRenderer>()->frames >= 2; }));
  struct Case {
    const char* name;
    bool lose_surface;
    PlatformEvent event;
  };
  // The first case replaces the swapchain inside the flushed redraw itself; the second only marks
  // it as due, and the first redraw in run_until configures it.
  for (const Case& c : {Case{"lost surface", true, PlatformEvent::of(PlatformEvent::kRedrawRequested)},
                        Case{"resize", false, PlatformEvent::of(PlatformEvent::kResized)}}) {
    // The second round replaces a swapchain that is itself a replacement.
    for (int round = 0; round < 2; ++round) {
      if (c.lose_surface) client.context.get_mut<WindowSurface>()->lose_surface();
      const int frames = client.context.get<ClearRenderer>()->frames;
      client.context.flush(c.event);
      ASSERT_TRUE(client.run_until([&] { return client.context.get<ClearRenderer>()->frames >= frames + 2; }, 20))
          << c.name;
    }
  }
  // The pixel shows that drawing goes on. A view or semaphore destroyed while in use would show up
  // as a validation message, which ~Client reports.
  EXPECT_EQ(client.pixel(100, 100), "#FF00FF");
  EXPECT_EQ(client.skipped, 0);
}

}  // namespace
}  // namespace hal::windowing
