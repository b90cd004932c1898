// The game's input on a real window: keys and buttons from xdotool held across several frames, through the SDL
// loop, the platform events and the frame step, to the terrain system that moves the player.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/game_input/game_input.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/hal/event_loop/event_loop.h"
#include "game/hal/gpu/testing/no_adapters.h"
#include "game/hal/windowing/testing/xvfb.h"
#include "game/hal/windowing/window_backend.h"
#include "game/hal/windowing/xvfb_session.h"
#include "game/world/components.h"
#include "kestrine/kestrine.h"

namespace client::game_input {
namespace {

using namespace std::chrono_literals;
using hal::testing::run_command;

struct GameOnXvfb {
  hal::EventLoop* loop = &hal::windowing::testing_session::shared_loop();
  framework::Context context;
  ecs::Entity player;

  GameOnXvfb() {
    context.flush(framework::InstallSystem::of<hal::gpu::GpuBackendSource>(),
                  framework::InstallSystem::of<hal::EventLoopTarget>(),
                  framework::InstallSystem::of<hal::GpuDataContext>());
    context.get_mut<hal::gpu::GpuBackendSource>()->set_factory(
        [] { return std::unique_ptr<hal::gpu::Backend>(std::make_unique<hal::gpu::testing::NoAdapters>()); });
    context.get_mut<hal::EventLoopTarget>()->window_builder = &hal::windowing::create_window;
    context.get_mut<hal::GpuDataContext>()->set_context(kestrine::Context::create());
    context.flush(framework::InstallSystem::of<chunk::TerrainManager>(),
                  framework::InstallSystem::of<state::GameContext>());
    player = context.get_mut<game::world::EntityWorld>()->world_mut().spawn(game::world::Transform{});
    context.get_mut<state::GameContext>()->set_player(player);
    // Inside a batch of the loop, as the client installs the game, so the gamepad sink is set.
    context.flush(hal::SetEventLoopTarget{&loop->target()}, framework::InstallSystem::of<hal::windowing::WindowBackend>(),
                  framework::InstallSystem::of<GameInput>(), hal::SetEventLoopTarget{nullptr});
  }
  ~GameOnXvfb() { context.flush(framework::UninstallSystem::of<GameInput>()); }

  SDL_Window* sdl() { return context.get<hal::windowing::WindowBackend>()->window().sdl_window(); }
  std::string x11() { return std::to_string(hal::testing::x11_window_of(sdl())); }
  bool locked() { return context.get<GameInput>()->pointer_locked(); }
  glm::ivec3 position() {
    return context.get<game::world::EntityWorld>()->world().get<game::world::Transform>(player)->position;
  }
  // Loop iterations, each ending in a redraw request: one frame each.
  void frames(int count) {
    for (int i = 0; i < count; ++i) {
      loop->request_redraw();
      loop->run_once([&](const hal::PlatformEvent& event, const hal::WindowTarget&) {
        context.flush(event);
        return false;
      });
      std::this_thread::sleep_for(20ms);
    }
  }
  bool xdotool(const std::string& arguments) { return run_command("xdotool " + arguments).status == 0; }
};

TEST(GameInputOnXvfb, KeysAndButtonsHeldOverFramesDriveThePlayer) {
  GameOnXvfb game;
  ASSERT_TRUE(hal::testing::wait_until(
      [&] {
        game.frames(1);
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
