#pragma once
// InGameUi: the windows of a running game, drawn on every FrameTick in the overlay's GUI context: the Settings
// window (while the side panel has it open), the side panel and the debug window. It is installed and removed
// with the game's view, so every game starts with the Settings window closed.
//
// The Settings window edits working copies of GraphicsSettings and GpuSelection and writes back, brought into the
// settings' ranges, only values that changed, so their change events (which rebuild the surface, the renderer or
// the device) are raised only on real changes, at most once each per frame. "Main menu" asks for the menu screen at once and, in a hosted game, asks
// the local server to stop.
//
// The GPU-facing systems come from `Parts`, so tests can put stand-ins in their places:
//
//   struct Parts {
//     using WindowSurface = hal::windowing::WindowSurface;  // vsync_choices()
//     using RenderEncoder = graphics::RenderEncoder;        // window_size()
//     using GpuInstance = hal::gpu::GpuInstance;            // adapter_infos(), current_adapter()
//     using UiOverlay = graphics::ui_overlay::UiOverlay;    // gui_context()
//     using Camera = graphics::scene::Camera;               // render_size_note()
//   };
//   using InGameUi = client::BasicInGameUi<Parts>;
//
// `client::InGameUi` is the program's own, on the window and the GPU.

#include <imgui.h>

#include "base/fatal.h"
#include "framework/context.h"
#include "game/client/graphics/debug_display/debug_display.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/scene/camera.h"
#include "game/client/graphics/ui_overlay/gui_widgets.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"
#include "game/client/host/local_game_host.h"
#include "game/client/settings_window.h"
#include "game/client/side_panel.h"
#include "game/client/state/client_state_events.h"
#include "game/client/state/game_context.h"
#include "game/client/state/overlay_state.h"
#include "game/client/state/selected_material.h"
#include "game/hal/settings/gpu_selection.h"
#include "game/hal/settings/graphics_settings.h"
#include "game/hal/windowing/window_surface.h"
#include "game/timing/frame_time.h"
#include "game/timing/frame_timer.h"
#include "game/world/components.h"
#include "game/world/entity_world.h"

namespace client {

inline constexpr const char* kPlayerNotFound = "Could not find player.";
inline constexpr const char* kPlayerWithoutComponents = "Player did not have components.";

template <class Parts>
class BasicInGameUi {
 public:
  using WindowSurface = typename Parts::WindowSurface;
  using RenderEncoder = typename Parts::RenderEncoder;
  using GpuInstance = typename Parts::GpuInstance;
  using UiOverlay = typename Parts::UiOverlay;
  using Camera = typename Parts::Camera;
  using Dependencies = framework::Dependencies<
      framework::Shared<WindowSurface>, framework::Shared<game::world::EntityWorld>,
      framework::Shared<state::SelectedMaterial>, framework::Mutable<state::OverlayState>,
      framework::Mutable<hal::GpuSelection>, framework::Mutable<hal::GraphicsSettings>,
      framework::Mutable<host::LocalGameHost>, framework::Shared<RenderEncoder>, framework::Shared<GpuInstance>,
      framework::Shared<state::GameContext>, framework::Shared<timing::FrameTimer>, framework::Shared<UiOverlay>,
      framework::Shared<Camera>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() {
    return framework::handlers(&BasicInGameUi::on_frame_update, &BasicInGameUi::settings_window,
                               &BasicInGameUi::side_panel, &BasicInGameUi::debug_window);
  }

  BasicInGameUi(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  void on_frame_update(const graphics::FrameUpdate&) {}

  void settings_window(const timing::FrameTick&) {
    if (!deps_.template get<state::OverlayState>()->get().settings_open) return;
    const hal::GraphicsSettingsState before = deps_.template get<hal::GraphicsSettings>()->get();
    const hal::GpuId adapter_before = deps_.template get<hal::GpuSelection>()->get().selection;
    hal::GraphicsSettingsState settings = before;
    hal::GpuId adapter = adapter_before;
    {
      const auto gpu = deps_.template get<GpuInstance>();
      const auto surface = deps_.template get<WindowSurface>();
      const auto camera = deps_.template get<Camera>();
      const SettingsView view{gpu->adapter_infos(), gpu->current_adapter(),
                              deps_.template get<RenderEncoder>()->window_size(), surface->vsync_choices(),
                              camera->render_size_note()};
      ImGui::SetCurrentContext(deps_.template get<UiOverlay>()->gui_context());
      // First shown below the debug window, which would otherwise cover it.
      ImGui::SetNextWindowPos(ImVec2(debug_display::kDebugWindowFirstX, kSettingsWindowFirstY), ImGuiCond_FirstUseEver);
      if (graphics::ui_overlay::begin_dark_window(kSettingsWindow, kSettingsWindowWidth)) {
        settings_window_contents(settings, adapter, view);
      }
      graphics::ui_overlay::end_dark_window();
    }
    // The sliders clamp what is typed, but the "Fixed" entry takes the window's size, which may lie past them.
    settings = hal::clamped(settings);
    if (settings_differ(settings, before)) deps_.template get_mut<hal::GraphicsSettings>()->get_mut() = settings;
    if (!(adapter == adapter_before)) deps_.template get_mut<hal::GpuSelection>()->get_mut().selection = adapter;
  }

  void side_panel(const timing::FrameTick&) {
    ImGui::SetCurrentContext(deps_.template get<UiOverlay>()->gui_context());
    const SidePanelPresses presses = side_panel_contents();
    bool stop_host = false;
    if (presses.main_menu) {
      context_.raise(state::RequestClientState{state::kMainMenuState});
      // A joined game has no local server; a stop already asked for is not asked again.
      stop_host = deps_.template get<host::LocalGameHost>()->state() == host::HostState::Running;
    }
    if (presses.settings) {
      auto overlay = deps_.template get_mut<state::OverlayState>();
      overlay->get_mut().settings_open = !overlay->get().settings_open;
    }
    if (stop_host) deps_.template get_mut<host::LocalGameHost>()->request_stop();
  }

  void debug_window(const timing::FrameTick&) {
    debug_display::DebugReadout readout;
    readout.material_index = deps_.template get<state::SelectedMaterial>()->index();
    {
      const auto world = deps_.template get<game::world::EntityWorld>();
      const ecs::Entity player = deps_.template get<state::GameContext>()->player();
      BR_ASSERT(world->world().contains(player), kPlayerNotFound);
      const auto* transform = world->world().template get<game::world::Transform>(player);
      BR_ASSERT(transform != nullptr, kPlayerWithoutComponents);
      readout.position = transform->position;
      readout.entities = world->world().size();
    }
    readout.frame_time = deps_.template get<timing::FrameTimer>()->delta();
    ImGui::SetCurrentContext(deps_.template get<UiOverlay>()->gui_context());
    debug_display::debug_window(readout);
  }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
};

struct WindowParts {
  using WindowSurface = hal::windowing::WindowSurface;
  using RenderEncoder = graphics::RenderEncoder;
  using GpuInstance = hal::gpu::GpuInstance;
  using UiOverlay = graphics::ui_overlay::UiOverlay;
  using Camera = graphics::scene::Camera;
};
using InGameUi = BasicInGameUi<WindowParts>;

}  // namespace client
