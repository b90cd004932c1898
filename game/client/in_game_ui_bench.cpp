// One GUI frame of every window the client draws: the in-game windows (Settings open, side panel, debug) through
// the client context, and the main menu's World Select window, each built and tessellated without a painter.
#include <benchmark/benchmark.h>

#include "game/client/graphics/main_menu/main_menu_panel.h"
#include "game/client/graphics/ui_overlay/headless_gui.h"
#include "game/client/in_game_ui_test_support.h"

namespace client {
namespace {

using graphics::ui_overlay::HeadlessGui;
using testing_support::FakeOverlay;
using testing_support::TestInGameUi;

void BM_InGameWindows(benchmark::State& state) {
  HeadlessGui gui;
  FakeOverlay::context = gui.context();
  framework::Context context;
  context.flush(framework::InstallSystem::of<TestInGameUi>());
  {
    auto world = context.get_mut<game::world::EntityWorld>();
    context.get_mut<state::GameContext>()->set_player(world->get_mut().spawn(game::world::Transform{}));
  }
  context.get_mut<state::OverlayState>()->get_mut().settings_open = true;
  context.get_mut<hal::GpuSelection>()->get_mut().selection = context.get<testing_support::FakeGpu>()->infos[0].id;
  context.run();
  auto draw = [&] { context.flush(timing::FrameTick{}); };
  gui.frames(2, draw);
  for (auto _ : state) gui.frame(draw);
  FakeOverlay::context = nullptr;
}
BENCHMARK(BM_InGameWindows);

void BM_WorldSelectWindow(benchmark::State& state) {
  HeadlessGui gui;
  main_menu::MenuChoices choices;
  const framework::CancelFlag flag = framework::make_cancel_flag();
  const framework::ContextHandle handle;
  const main_menu::MenuPanel panel = main_menu::make_world_select_panel(gui.context(), {});
  auto draw = [&] {
    bool play_pressed = false;
    main_menu::MenuPanelAccess access{choices, flag, handle, play_pressed};
    panel(access);
  };
  gui.frames(2, draw);
  for (auto _ : state) gui.frame(draw);
}
BENCHMARK(BM_WorldSelectWindow);

}  // namespace
}  // namespace client
