// The game's input on a real window presenting lavapipe frames: keys and buttons from xdotool held across several
// frames, through the SDL loop and the client's dispatch, the platform events and the frame step, to the terrain
// system that moves the player.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/game_input/game_input.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/hal/event_loop/event_loop.h"
#include "game/hal/gpu/testing/validated_gpu.h"
#include "game/hal/gpu/vk_struct.h"
#include "game/hal/gpu/vulkan_backend.h"
#include "game/hal/platform/process_exit_handler.h"
#include "game/hal/windowing/platform_systems.h"
#include "game/hal/windowing/window_surface.h"
#include "game/hal/windowing/testing/xvfb.h"
#include "game/hal/windowing/window_backend.h"
#include "game/hal/windowing/xvfb_session.h"
#include "game/world/components.h"
#include "kestrine/kestrine.h"

namespace client::game_input {
namespace {

using namespace std::chrono_literals;
using hal::testing::run_command;

// Stands in for the renderer: every redraw with a frame clears it and presents it, so frames go at lavapipe's pace.
class ClearRenderer {
 public:
  using Dependencies = framework::Dependencies<framework::Mutable<hal::windowing::WindowSurface>,
                                               framework::Shared<hal::gpu::GpuDevice>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&ClearRenderer::on_frame); }

  explicit ClearRenderer(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_frame(const timing::FrameTick&) {
    auto surface = dependencies_.get_mut<hal::windowing::WindowSurface>();
    if (!surface->has_frame()) return;
    hal::gpu::Device& device = dependencies_.get<hal::gpu::GpuDevice>()->device();
    hal::gpu::CommandEncoder encoder = device.create_command_encoder("Clear");
    auto attachment = hal::gpu::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    attachment.imageView = surface->frame_view();
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.clearValue.color = {{0.2f, 0.3f, 0.4f, 1.0f}};
    auto rendering = hal::gpu::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, surface->extent()};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(encoder.vk_command_buffer(), &rendering);
    vkCmdEndRendering(encoder.vk_command_buffer());
    std::vector<hal::gpu::CommandBuffer> commands;
    commands.push_back(encoder.finish());
    surface->submit(std::move(commands));
    ++frames;
  }

  int frames = 0;

 private:
  Dependencies dependencies_;
};

// The client's loop and dispatch on a validated lavapipe device, with the game's input, the terrain system and a
// local player installed with the window surface once a device exists, as the client enters a game.
struct GameOnXvfb {
  hal::EventLoop* loop = &hal::windowing::testing_session::shared_loop();
  framework::Context context;
  std::shared_ptr<hal::gpu::testing::MessageLog> log = std::make_shared<hal::gpu::testing::MessageLog>();
  hal::EventLoopState state;
  hal::windowing::SystemLoopServices services;
  ecs::Entity player;

  GameOnXvfb()
      : state(context,
              framework::EventBatch(framework::InstallSystem::of<hal::windowing::WindowSurface>(),
                                    framework::InstallSystem::of<ClearRenderer>(),
                                    framework::InstallSystem::of<chunk::TerrainManager>(),
                                    framework::InstallSystem::of<GameInput>()),
              &loop->target()),
        services(context) {
    context.flush(framework::InstallSystem::of<hal::gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<hal::EventLoopTarget>(),
                  framework::InstallSystem::of<hal::FrameThrottle>(),
                  framework::InstallSystem::of<hal::GpuDataContext>(),
                  framework::InstallSystem::of<state::GameContext>());
    context.get_mut<hal::gpu::GpuBackendSource>()->set_factory([log = log] {
      auto backend = hal::gpu::create_vulkan_backend(
          hal::gpu::testing::validated_options(log, hal::gpu::window_surface_extensions()));
      if (!backend) base::fatal(backend.error());
      return std::move(backend).value();
    });
    context.get_mut<hal::EventLoopTarget>()->window_builder = &hal::windowing::create_window;
    context.get_mut<hal::GpuDataContext>()->set_context(kestrine::Context::create());
    context.flush(framework::InstallSystem::of<game::world::EntityWorld>());
    player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
    context.get_mut<state::GameContext>()->set_player(player);
    context.flush(hal::SetEventLoopTarget{&loop->target()},
                  framework::InstallSystem::of<hal::windowing::WindowingBundle>(), hal::SetEventLoopTarget{nullptr});
  }
  ~GameOnXvfb() {
    if (context.contains<GameInput>()) context.flush(framework::UninstallSystem::of<GameInput>());
    for (const std::string& message : log->messages()) ADD_FAILURE() << "Vulkan validation: " << message;
  }

  SDL_Window* sdl() { return context.get<hal::windowing::WindowBackend>()->window().sdl_window(); }
  std::string x11() { return std::to_string(hal::testing::x11_window_of(sdl())); }
  bool playing() { return context.contains<GameInput>() && context.get<ClearRenderer>()->frames > 0; }
  bool locked() { return context.get<GameInput>()->pointer_locked(); }
  int drawn() { return context.get<ClearRenderer>()->frames; }
  glm::ivec3 position() {
    return context.get<game::world::EntityWorld>()->world().get<game::world::Transform>(player)->position;
  }
  void iterate() {
    loop->run_once(
        [&](const hal::PlatformEvent& event, const hal::WindowTarget&) { return state.handle_platform_event(event, services); });
  }
  // Loop iterations until `count` more frames were drawn (bounded).
  void frames(int count) {
    const int target = drawn() + count;
    for (int i = 0; i < 2000 && drawn() < target; ++i) iterate();
    ASSERT_GE(drawn(), target) << "frames stopped";
  }
  bool xdotool(const std::string& arguments) { return run_command("xdotool " + arguments).status == 0; }
};

TEST(GameInputOnXvfb, KeysAndButtonsHeldOverFramesDriveThePlayer) {
  GameOnXvfb game;
  for (int i = 0; i < 2000 && !game.playing(); ++i) game.iterate();
  ASSERT_TRUE(game.playing());
  ASSERT_TRUE(hal::testing::wait_until(
      [&] {
        game.iterate();
        return game.xdotool("search --onlyvisible --name '^$'");
      },
      10s));
  ASSERT_TRUE(game.xdotool("mousemove --window " + game.x11() + " 200 150"));
  game.frames(5);

  // Confined and hidden from the start.
  EXPECT_TRUE(game.locked());
  EXPECT_EQ(SDL_GetWindowMouseGrab(game.sdl()), SDL_TRUE);
  EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

  // W held for several frames walks the player along +z.
  const glm::ivec3 start = game.position();
  ASSERT_TRUE(game.xdotool("keydown w"));
  game.frames(8);
  ASSERT_TRUE(game.xdotool("keyup w"));
  game.frames(3);
  EXPECT_GT(game.position().z, start.z);
  EXPECT_EQ(game.position().x, start.x);
  EXPECT_EQ(game.position().y, start.y);

  // Back sends no input but a line on standard output, on press and on release.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(game.xdotool("click 8"));
  game.frames(5);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "ERROR failed to parse button id Back\nERROR failed to parse button id Back\n");

  // T held over many frames toggles once; the first unlock puts the cursor at the window's origin.
  ASSERT_TRUE(game.xdotool("keydown t"));
  game.frames(8);
  EXPECT_FALSE(game.locked());
  ASSERT_TRUE(game.xdotool("keyup t"));
  game.frames(3);
  EXPECT_FALSE(game.locked());
  EXPECT_EQ(SDL_GetWindowMouseGrab(game.sdl()), SDL_FALSE);
  int x = -1;
  int y = -1;
  const bool at_origin = hal::testing::wait_until(
      [&] {
        game.frames(1);
        return hal::testing::query_pointer(hal::testing::x11_window_of(game.sdl()), x, y) && x == 0 && y == 0;
      },
      5s);
  if (!at_origin) run_command("import -window root " + hal::testing::artifact_path("game-input-unlock.png"));
  EXPECT_TRUE(at_origin) << x << ", " << y;
}

}  // namespace
}  // namespace client::game_input
