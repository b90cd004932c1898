#pragma once
// The program's own client: the system of each role of the client manager (client_manager.h), on the window and
// the GPU, and the manager made of them. The start-up installs it once a device exists:
//
//   context.flush(framework::InstallSystem::of<client::state::GameContext>(),
//                 framework::Deferred(framework::InstallSystem::of<client::ClientManager>()));

#include <vulkan/vulkan.h>

#include "framework/context.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/client_manager.h"
#include "game/client/client_network/menu_roles.h"
#include "game/client/client_network/server_link.h"
#include "game/client/game_input/game_input.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/render_encoder.h"
#include "game/client/graphics/ui_overlay/ui_overlay.h"
#include "game/client/in_game_ui.h"
#include "game/hal/gpu/vk_struct.h"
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

// The game's picture until the ray-marched renderer can be installed: the frame cleared to black, under the
// in-game windows.
class ClearedFrame {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<graphics::RenderEncoder>>;
  static constexpr bool shareable = false;
  static constexpr auto handlers() { return framework::handlers(&ClearedFrame::on_render); }
  explicit ClearedFrame(Dependencies dependencies) : dependencies_(dependencies) {}

  void on_render(const graphics::FrameRender&) const {
    const auto encoder_system = dependencies_.get<graphics::RenderEncoder>();
    const auto view = encoder_system->swapchain_view();
    auto encoder = encoder_system->borrow();
    auto attachment = hal::gpu::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    attachment.imageView = view.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    auto rendering = hal::gpu::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, view.surface->extent()};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(encoder->vk_command_buffer(), &rendering);
    vkCmdEndRendering(encoder->vk_command_buffer());
  }

 private:
  Dependencies dependencies_;
};

struct ClientSystems {
  using ClientNetworkSetup = network::ecs::ClientNetworkSetup;
  using FrameDriver = FramePipeline;
  using MainMenu = main_menu::MainMenu;
  using TerrainManager = chunk::TerrainManager;
  using ServerLink = client_network::ServerLink;
  using GameInput = game_input::GameInput;
  using RayMarchedRenderer = ClearedFrame;
  using InGameUi = client::InGameUi;
};
using ClientManager = client_manager::BasicClientManager<ClientSystems>;

}  // namespace client
