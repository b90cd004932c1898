// The GUI overlay in a real window on a virtual X server (lavapipe, validation on): a GUI window shows in its colour
// over the frame, the pointer moved over the window reaches the GUI through the window's events, and after a
// resize the GUI's screen is the new size.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"
#include "game/hal/gpu/testing/validated_gpu.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/gpu/vulkan_backend.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/windowing/platform_systems.h"
#include "game/hal/windowing/testing/xvfb.h"
#include "game/hal/windowing/window_surface.h"
#include "game/hal/windowing/xvfb_session.h"
#include "game/timing/frame_timer.h"

namespace graphics::ui_overlay {
namespace {

namespace windowing = hal::windowing;

// The renderer's stand-in: clears the frame to magenta in FrameRender.
class ClearFrame {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<RenderEncoder>, framework::Shared<FrameDriver>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&ClearFrame::on_render); }
  explicit ClearFrame(Dependencies dependencies) : dependencies_(dependencies) {}

  // Clears without a draw call: beginning the rendering pass runs the attachment's clear, so the
  // pass between begin and end stays empty. No layout transition is recorded here, so the image
  // must already be in the colour attachment layout.
  void on_render(const FrameRender&) {
    const auto encoder_system = dependencies_.get<RenderEncoder>();
    const auto view = encoder_system->swapchain_view();
    const VkExtent2D extent = view.surface->extent();
    // Held only until this handler returns. A borrow that lasted into FrameOverlay would stop the
    // program when the overlay borrows the encoder too.
    auto encoder = encoder_system->borrow();
    auto attachment = hal::gpu::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    attachment.imageView = view.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Each channel is 0 or 1, which the sRGB curve leaves unchanged, so the pixel reads back as
    // (255, 0, 255) whether or not the format is sRGB.
    attachment.clearValue.color = {{1.0f, 0.0f, 1.0f, 1.0f}};
    auto rendering = hal::gpu::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, extent};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(encoder->vk_command_buffer(), &rendering);
    vkCmdEndRendering(encoder->vk_command_buffer());
  }

 private:
  Dependencies dependencies_;
};

// A system that draws a GUI window as the game's windows will, in FrameUpdate, and notes what the GUI saw.
class FillWindow {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<UiOverlay>, framework::Shared<FrameDriver>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&FillWindow::on_update); }
  explicit FillWindow(Dependencies dependencies) : dependencies_(dependencies) {}

  // Runs while the GUI frame is open, so the window begun here is painted in the same frame's
  // FrameOverlay. It must be submitted again on every update, because a GUI frame paints only the
  // windows begun in it.
  void on_update(const FrameUpdate&) {
    ImGui::SetCurrentContext(dependencies_.get<UiOverlay>()->gui_context());
    const ImGuiIO& io = ImGui::GetIO();
    // These values were set when the open GUI frame began, at the end of the previous overlay
    // phase. An event that arrives later shows up here one frame on.
    pointer = io.MousePos;
    screen = io.DisplaySize;
    ++frames;
    // Without rounding or a border the window is one flat rectangle, x from 20 to 120 and y from
    // 20 to 80, so a pixel well inside it has exactly the fill colour.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.2f, 0.5f, 0.8f, 1.0f));
    ImGui::SetNextWindowPos(ImVec2(20.0f, 20.0f));
    ImGui::SetNextWindowSize(ImVec2(100.0f, 60.0f));
    ImGui::Begin("Fill", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
  }

  ImVec2 pointer;
  ImVec2 screen;
  // Counts updates handled, which lets the test wait for further frames instead of for a length of
  // time.
  int frames = 0;

 private:
  Dependencies dependencies_;
};

class Client {
 public:
  Client()
      : loop_(windowing::testing_session::shared_loop()),
        state_(context, deferred(), &loop_.target()),
        services_(context) {
    context.flush(framework::InstallSystem::of<hal::gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<hal::EventLoopTarget>(),
                  framework::InstallSystem::of<hal::FrameThrottle>());
    // The factory is in place before the windowing systems are installed below. The lambda copies
    // the shared pointer, so the log lives as long as the factory even though log_ is destroyed
    // before the context.
    context.get_mut<hal::gpu::GpuBackendSource>()->set_factory([log = log_] {
      auto backend = hal::gpu::create_vulkan_backend(
          hal::gpu::testing::validated_options(log, hal::gpu::window_surface_extensions()));
      if (!backend) base::fatal(backend.error());
      return std::move(backend).value();
    });
    context.get_mut<hal::EventLoopTarget>()->window_builder = &windowing::create_window;
    // The batch is handled in order: the loop's target is set for the installation and cleared
    // right after it, so the context keeps no pointer to it.
    context.flush(hal::SetEventLoopTarget{&loop_.target()}, framework::InstallSystem::of<windowing::WindowingBundle>(),
                  hal::SetEventLoopTarget{nullptr});
  }
  ~Client() {
    // Reported in the destructor so that a test that leaves early through a failed ASSERT still
    // shows its validation messages.
    for (const std::string& message : log_->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
  }

  // Tests the condition after each pass of the loop, so at least one pass always runs. The limit
  // counts passes, not time; false means the condition never held within them.
  template <class F>
  bool run_until(F done, int iterations = 400) {
    for (int i = 0; i < iterations; ++i) {
      loop_.run_once([&](const hal::PlatformEvent& event, const hal::WindowTarget&) {
        return state_.handle_platform_event(event, services_);
      });
      if (done()) return true;
    }
    return false;
  }
  bool drawing(int frames) {
    // FillWindow is installed from the deferred batch, so it can still be absent in the first
    // passes; the presence check has to come before the get.
    return context.contains<FillWindow>() && context.get<FillWindow>()->frames >= frames;
  }
  std::string window_id() {
    return std::to_string(
        hal::testing::x11_window_of(context.get<windowing::WindowBackend>()->window().sdl_window()));
  }
  // One window pixel's channels, or -1s when ImageMagick could not say.
  std::array<int, 3> pixel(int x, int y) {
    const std::string text = hal::testing::run_command("import -window " + window_id() + " -crop 1x1+" +
                                                       std::to_string(x) + "+" + std::to_string(y) +
                                                       " -depth 8 txt:- | tail -1")
                                 .output;
    const std::size_t hash = text.find('#');
    // Needs the hash sign and six hex digits after it, seven characters in all.
    if (hash == std::string::npos || text.size() < hash + 7) return {-1, -1, -1};
    std::array<int, 3> channels{};
    // Reads two hex digits per channel, at offsets 1, 3 and 5 from the hash: "#3380CC" gives 51,
    // 128, 204.
    for (int c = 0; c < 3; ++c)
      channels[static_cast<std::size_t>(c)] =
          static_cast<int>(std::strtol(text.substr(hash + 1 + 2 * static_cast<std::size_t>(c), 2).c_str(), nullptr, 16));
    return channels;
  }
  void keep_screenshot(const std::string& name) {
    hal::testing::run_command("import -window root " + hal::testing::artifact_path(name));
  }

  framework::Context context;

 private:
  static framework::EventBatch deferred() {
    return framework::EventBatch(framework::InstallSystem::of<windowing::WindowSurface>(),
                                 framework::InstallSystem::of<timing::FrameTimer>(),
                                 framework::InstallSystem::of<ClearFrame>(),
                                 framework::InstallSystem::of<FillWindow>());
  }
  std::shared_ptr<hal::gpu::testing::MessageLog> log_ = std::make_shared<hal::gpu::testing::MessageLog>();
  // A reference to the shared loop, not owned here. It is declared before state_ because members
  // are initialised in declaration order and state_ takes the loop's target.
  hal::EventLoop& loop_;
  hal::EventLoopState state_;
  windowing::SystemLoopServices services_;
};

// The tolerance of 3 would let a failed read's -1 pass for a wanted 0, but each colour compared
// here also has channels far above that, so a failed read still fails.
void expect_near(const std::array<int, 3>& got, const std::array<int, 3>& want, const char* what) {
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 3) << what << " channel " << c;
}

TEST(UiOverlayOnXvfb, GuiWindowPointerAndResizeThroughTheRealWindow) {
  Client client;
  ASSERT_TRUE(client.run_until([&] { return client.drawing(3); }));

  // The GUI's (0.2, 0.5, 0.8) over the magenta frame.
  const std::array<int, 3> fill = {51, 128, 204};
  const std::array<int, 3> inside = client.pixel(60, 50);
  const std::array<int, 3> outside = client.pixel(200, 200);
  // Compares exactly, unlike the checks below, so a screenshot can be kept even when the colours
  // are within tolerance.
  if (inside != fill || outside != std::array<int, 3>{255, 0, 255}) client.keep_screenshot("overlay-fill.png");
  expect_near(inside, fill, "inside");
  expect_near(outside, {255, 0, 255}, "outside");

  // The pointer reaches the GUI through the window's own events.
  hal::testing::run_command("xdotool mousemove --window " + client.window_id() + " 50 40");
  // The move needs several passes: the window's event is gathered, applied when the next GUI frame
  // begins, and noted by FillWindow in the update after that.
  EXPECT_TRUE(client.run_until([&] {
    const ImVec2 pointer = client.context.get<FillWindow>()->pointer;
    return pointer.x == 50.0f && pointer.y == 40.0f;
  }));

  // After a resize the GUI's screen is the new size and frames fill it.
  hal::testing::run_command("xdotool windowsize " + client.window_id() + " 320 200");
  const bool resized = client.run_until([&] {
    const ImVec2 screen = client.context.get<FillWindow>()->screen;
    return screen.x == 320.0f && screen.y == 200.0f;
  });
  if (!resized) client.keep_screenshot("overlay-resize.png");
  EXPECT_TRUE(resized);
  // Three more updates from here give frames of the new size time to reach the window before its
  // pixels are read.
  const int frames = client.context.get<FillWindow>()->frames;
  ASSERT_TRUE(client.run_until([&] { return client.drawing(frames + 3); }));
  expect_near(client.pixel(300, 190), {255, 0, 255}, "corner after resize");
  expect_near(client.pixel(60, 50), fill, "inside after resize");
}

}  // namespace
}  // namespace graphics::ui_overlay
