#pragma once
// The program's own client: the system of each role of the client manager (client_manager.h), on the window and
// the GPU, and the manager made of them. The start-up installs it once a device exists:
//
//   context.flush(framework::InstallSystem::of<client::state::GameContext>(),
//                 framework::Deferred(framework::InstallSystem::of<client::ClientManager>()));

#include "framework/context.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/client_manager.h"
#include "game/client/client_network/menu_roles.h"
#include "game/client/client_network/server_link.h"
#include "game/client/game_input/game_input.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/pass/ray_marched/ray_marched_renderer.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"
#include "game/client/in_game_ui.h"
#include "game/network/ecs/client_network_setup.h"

namespace client {

// What both screens draw through: the frame phases, the frame's command encoder and the GUI overlay. Held by the
// client manager, so the switch between the menu and the game keeps the GUI's context and the encoder.
class FramePipeline {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<graphics::FrameDriver>, framework::Shared<graphics::RenderEncoder>,
                              framework::Shared<graphics::ui_overlay::UiOverlay>>;
  explicit FramePipeline(framework::ContextHandle) {}
};

struct ClientSystems {
  using ClientNetworkSetup = network::ecs::ClientNetworkSetup;
  using FrameDriver = FramePipeline;
  using MainMenu = main_menu::MainMenu;
  using TerrainManager = chunk::TerrainManager;
  using ServerLink = client_network::ServerLink;
  using GameInput = game_input::GameInput;
  using RayMarchedRenderer = graphics::pass::ray_marched::RayMarchedRenderer;
  using InGameUi = client::InGameUi;
};
using ClientManager = client_manager::BasicClientManager<ClientSystems>;

}  // namespace client
