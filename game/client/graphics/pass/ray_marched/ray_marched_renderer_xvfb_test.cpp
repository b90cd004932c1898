// The renderer in a real window on a virtual X server (lavapipe, validation on), installed in-process as the game
// installs it, with terrain chunks loaded straight into the chunk map, a local player and a sky entity (no server):
// the screen shows sky above and lit ground below with a GUI window in its own colour over them, and after the
// window is resized the next frames fill the new size.
#include <array>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "game/client/graphics/pass/ray_marched/ray_marched_renderer.h"
#include "game/client/graphics/pass/ray_marched/testing/renderer_rig.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"
#include "game/hal/gpu/testing/validated_gpu.h"
#include "game/hal/gpu/vulkan_backend.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/windowing/platform_systems.h"
#include "game/hal/windowing/testing/xvfb.h"
#include "game/hal/windowing/window_surface.h"
#include "game/hal/windowing/xvfb_session.h"
#include "game/timing/frame_timer.h"

namespace graphics::pass::ray_marched {
namespace {

namespace windowing = hal::windowing;
using Rgb = std::array<int, 3>;

// A GUI window of a known colour, drawn in FrameUpdate as the game's windows are; counts the frames.
class FillWindow {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<ui_overlay::UiOverlay>,
                                               framework::Shared<RayMarchedRenderer>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&FillWindow::on_update); }
  explicit FillWindow(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_update(const FrameUpdate&) {
    ImGui::SetCurrentContext(dependencies_.get<ui_overlay::UiOverlay>()->gui_context());
    ++frames;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.9f, 0.1f, 0.1f, 1.0f));
    ImGui::SetNextWindowPos(ImVec2(20.0f, 20.0f));
    ImGui::SetNextWindowSize(ImVec2(100.0f, 60.0f));
    ImGui::Begin("Fill", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
  }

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
    world.install(context);
    // A small render size keeps lavapipe quick; the upscale pass fills the window whatever its size.
    context.flush(framework::InstallSystem::of<hal::GraphicsSettings>());
    context.get_mut<hal::GraphicsSettings>()->get_mut().resolution = hal::ResolutionMode::fixed(160, 90);
    context.flush(framework::InstallSystem::of<hal::gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<hal::EventLoopTarget>(),
                  framework::InstallSystem::of<hal::FrameThrottle>());
    context.get_mut<hal::gpu::GpuBackendSource>()->set_factory([log = log_] {
      auto backend = hal::gpu::create_vulkan_backend(
          hal::gpu::testing::validated_options(log, hal::gpu::window_surface_extensions()));
      if (!backend) base::fatal(backend.error());
      return std::move(backend).value();
    });
    context.get_mut<hal::EventLoopTarget>()->window_builder = &windowing::create_window;
    context.flush(hal::SetEventLoopTarget{&loop_.target()}, framework::InstallSystem::of<windowing::WindowingBundle>(),
                  hal::SetEventLoopTarget{nullptr});
  }
  ~Client() {
    // The chunk map and the scene go with the renderer, before the world's Kestrine context does.
    if (context.contains<FillWindow>()) context.flush(framework::UninstallSystem::of<FillWindow>());
    if (context.contains<RayMarchedRenderer>()) context.flush(framework::UninstallSystem::of<RayMarchedRenderer>());
    for (const std::string& message : log_->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
  }

  template <class F>
  bool run_until(F done, int iterations = 2000) {
    for (int i = 0; i < iterations; ++i) {
      loop_.run_once([&](const hal::PlatformEvent& event, const hal::WindowTarget&) {
        return state_.handle_platform_event(event, services_);
      });
      if (done()) return true;
    }
    return false;
  }
  int frames() { return context.contains<FillWindow>() ? context.get<FillWindow>()->frames : 0; }
  bool settled() {
    return context.contains<RayMarchedRenderer>() &&
           context.get<RayMarchedRenderer::Scene>()->pending_generations() == 0;
  }
  std::string window_id() {
    return std::to_string(
        hal::testing::x11_window_of(context.get<windowing::WindowBackend>()->window().sdl_window()));
  }

  // The whole screen, kept beside the tests, and where the window sits on it.
  struct Screenshot {
    std::string path;
    int x = 0, y = 0, width = 0, height = 0;
    // A pixel of the window, or -1s when ImageMagick could not say.
    Rgb pixel(int px, int py) const {
      const std::string text = hal::testing::run_command("convert " + path + " -crop 1x1+" + std::to_string(x + px) +
                                                         "+" + std::to_string(y + py) + " -depth 8 txt:- | tail -1")
                                   .output;
      const std::size_t hash = text.find('#');
      if (hash == std::string::npos || text.size() < hash + 7) return {-1, -1, -1};
      Rgb channels{};
      for (std::size_t c = 0; c < 3; ++c)
        channels[c] = static_cast<int>(std::strtol(text.substr(hash + 1 + 2 * c, 2).c_str(), nullptr, 16));
      return channels;
    }
  };
  Screenshot screenshot(const std::string& name) {
    Screenshot shot;
    shot.path = hal::testing::artifact_path(name);
    hal::testing::run_command("import -window root " + shot.path);
    std::istringstream geometry(hal::testing::run_command("xdotool getwindowgeometry --shell " + window_id()).output);
    for (std::string line; std::getline(geometry, line);) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const int value = std::atoi(line.c_str() + equals + 1);
      if (key == "X") shot.x = value;
      if (key == "Y") shot.y = value;
      if (key == "WIDTH") shot.width = value;
      if (key == "HEIGHT") shot.height = value;
    }
    return shot;
  }

  framework::Context context;
  testing::TestWorld world;

 private:
  static framework::EventBatch deferred() {
    return framework::EventBatch(framework::InstallSystem::of<windowing::WindowSurface>(),
                                 framework::InstallSystem::of<timing::FrameTimer>(),
                                 framework::InstallSystem::of<FrameDriver>(),
                                 framework::InstallSystem::of<RayMarchedRenderer>(),
                                 framework::InstallSystem::of<FillWindow>());
  }
  std::shared_ptr<hal::gpu::testing::MessageLog> log_ = std::make_shared<hal::gpu::testing::MessageLog>();
  hal::EventLoop& loop_;
  hal::EventLoopState state_;
  windowing::SystemLoopServices services_;
};

void expect_sky(const Rgb& p, const std::string& where) {
  EXPECT_GT(p[2], p[0] + 40) << where << ": " << p[0] << " " << p[1] << " " << p[2];
  EXPECT_GT(p[2], 120) << where;
}
void expect_ground(const Rgb& p, const std::string& where) {
  EXPECT_GT(p[0] + p[1] + p[2], 60) << where << ": " << p[0] << " " << p[1] << " " << p[2];
  EXPECT_GT(p[1], p[2]) << where << ": " << p[0] << " " << p[1] << " " << p[2];
}

TEST(RayMarchedRendererOnXvfb, TerrainSkyAndGuiInTheWindowFollowingAResize) {
  Client client;
  ASSERT_TRUE(client.run_until([&] { return client.frames() >= 1; }));
  client.world.add_sky(client.context);
  client.world.load_terrain(client.context, 1);
  const int loaded = client.frames();
  ASSERT_TRUE(client.run_until([&] { return client.frames() >= loaded + 5 && client.settled(); }));
  const int uploaded = client.frames();
  ASSERT_TRUE(client.run_until([&] { return client.frames() >= uploaded + 3; }));

  const Client::Screenshot shot = client.screenshot("renderer-window.png");
  ASSERT_GT(shot.width, 200);
  ASSERT_GT(shot.height, 100);
  // The GUI window's (0.9, 0.1, 0.1) over the frame; the sky along the top, the ground along the bottom.
  const Rgb fill = shot.pixel(60, 50);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(fill[c], (std::array<int, 3>{230, 26, 26})[c], 3) << "GUI " << c;
  for (int x : {shot.width / 4, shot.width / 2, shot.width - 10}) {
    expect_sky(shot.pixel(x, 4), "top at " + std::to_string(x));
    expect_ground(shot.pixel(x, shot.height - 4), "bottom at " + std::to_string(x));
  }

  // The next frames fill the new size.
  hal::testing::run_command("xdotool windowsize " + client.window_id() + " 320 200");
  const int before_resize = client.frames();
  ASSERT_TRUE(client.run_until([&] { return client.frames() >= before_resize + 4; }));
  const Client::Screenshot resized = client.screenshot("renderer-window-resized.png");
  EXPECT_EQ(resized.width, 320);
  EXPECT_EQ(resized.height, 200);
  expect_sky(resized.pixel(300, 3), "top right after resize");
  expect_ground(resized.pixel(300, 196), "bottom right after resize");
  expect_ground(resized.pixel(10, 196), "bottom left after resize");
  // The whole picture in the new size, not the old frame cut to it: three fifths down is ground in the picture at
  // any size, but sky in the top-left corner of the larger frame before the resize.
  for (int x : {10, 160, 300})
    expect_ground(resized.pixel(x, resized.height * 3 / 5), "middle at " + std::to_string(x) + " after resize");
}

}  // namespace
}  // namespace graphics::pass::ray_marched
