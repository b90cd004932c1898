#pragma once
// The root of the client context's long-lived systems. Installing it installs, for the whole run, the settings,
// the replication set-up, the local game host, the client state (which brings up the main menu), the game context,
// the frame clock and driver, the peer pool and the task executor. It then does two things:
//
// - On every FrameTick, in both screens, the client's network phase: one EventBatch of ReceiveFromPeers, PollTasks
//   and a Deferred SessionStep, then FlushPeers. The messages received in a frame are relayed before that frame's
//   SessionStep, and whatever the batch sends leaves in the same frame's flush.
// - RequestClientState becomes SetClientState with the same byte, queued behind what is already waiting; the client
//   state makes the switch (client_state.h).
//
// The systems of each role come from `Systems`, a struct of type names:
//
//   struct Systems {
//     using ClientNetworkSetup = ...;  // fills the replication registries
//     using FrameDriver = ...;         // raises the render phases on FrameTick
//     using MainMenu = ...;            // the menu screen
//     using TerrainManager = ...;      // the game screen: terrain edits,
//     using ServerLink = ...;          //   the link to the server,
//     using GameInput = ...;           //   input,
//     using RayMarchedRenderer = ...;  //   the picture
//     using InGameUi = ...;            //   and the in-game windows
//   };
//   using ClientManager = client::client_manager::BasicClientManager<Systems>;
//   context.flush(framework::InstallSystem::of<client::state::GameContext>(),
//                 framework::Deferred(framework::InstallSystem::of<ClientManager>()));

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "framework/task_executor.h"
#include "game/client/client_state.h"
#include "game/client/host/local_game_host.h"
#include "game/client/state/game_context.h"
#include "game/hal/settings/gpu_selection.h"
#include "game/hal/settings/graphics_settings.h"
#include "game/timing/frame_time.h"
#include "game/timing/frame_timer.h"

namespace client::client_manager {

template <class Systems>
class BasicClientManager {
 public:
  using ClientState = BasicClientState<Systems>;
  using Dependencies = framework::Dependencies<
      framework::Shared<hal::GpuSelection>, framework::Shared<hal::GraphicsSettings>,
      framework::Shared<typename Systems::ClientNetworkSetup>, framework::Shared<host::LocalGameHost>,
      framework::Shared<ClientState>, framework::Shared<state::GameContext>, framework::Shared<timing::FrameTimer>,
      framework::Shared<typename Systems::FrameDriver>, framework::Shared<framework::PeerPool>,
      framework::Shared<framework::TaskExecutor>>;
  static constexpr auto handlers() {
    return framework::handlers(&BasicClientManager::on_request_client_state, &BasicClientManager::on_frame_tick);
  }

  explicit BasicClientManager(framework::ContextHandle context) : context_(std::move(context)) {}

  void on_request_client_state(const RequestClientState& request) const {
    context_.raise(SetClientState{request.state});
  }

  void on_frame_tick(const timing::FrameTick&) const {
    context_.raise(framework::EventBatch(framework::ReceiveFromPeers{}, framework::PollTasks{},
                                         framework::Deferred(SessionStep{})));
    context_.raise(framework::FlushPeers{});
  }

 private:
  framework::ContextHandle context_;
};

}  // namespace client::client_manager
