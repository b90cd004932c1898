#pragma once
// The client's two screens and the switch between them. ClientState knows which screen is shown and installs and
// removes its systems: 0 the main menu (Systems::MainMenu), any other value the game (the bundle InGame, so that
// one installation or removal brings up or takes down the whole in-game set).
//
//   SetClientState 1 in the menu:  UninstallSystem MainMenu, then InstallSystem InGame
//   SetClientState 0 in the game:  UninstallSystem InGame, then InstallSystem MainMenu
//   the shown screen again:        nothing (the screen keeps its systems and their fields)
//
// Leaving the game removes the bundle and every system only it held: the client's entity world, the server link
// (which lets go of the server's peer), the input system and the in-game windows. What both screens need is held
// by the client manager and survives the switch.
//
// `Systems` names the systems of each role (see client_manager.h); tests put small stand-ins in their places.

#include "framework/context.h"
#include "game/client/state/client_state_events.h"
#include "game/client/state/game_context.h"
#include "game/world/entity_world.h"

namespace client::client_manager {

using state::ClientStateValue;
using state::RequestClientState;
using state::SessionStep;
using state::SetClientState;

// The in-game picture: the renderer and the in-game windows.
template <class Systems>
class BasicInGameView {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<typename Systems::RayMarchedRenderer>,
                                               framework::Shared<typename Systems::InGameUi>>;
  explicit BasicInGameView(framework::ContextHandle) {}
};

// Every system of the game screen, as one bundle. It keeps nothing of its own.
template <class Systems>
class BasicInGame {
 public:
  using Dependencies = framework::Dependencies<
      framework::Shared<typename Systems::TerrainManager>, framework::Shared<game::world::EntityWorld>,
      framework::Shared<typename Systems::ServerLink>, framework::Shared<typename Systems::GameInput>,
      framework::Shared<BasicInGameView<Systems>>, framework::Shared<state::GameContext>>;
  explicit BasicInGame(framework::ContextHandle) {}
};

template <class Systems>
class BasicClientState {
 public:
  using MainMenu = typename Systems::MainMenu;
  using InGame = BasicInGame<Systems>;

  static constexpr auto handlers() { return framework::handlers(&BasicClientState::on_set_client_state); }

  explicit BasicClientState(framework::ContextHandle context) : context_(std::move(context)) {
    context_.raise(framework::InstallSystem::of<MainMenu>());
  }
  // Takes down the shown screen with it.
  ~BasicClientState() { context_.raise(uninstall(state_)); }
  BasicClientState(const BasicClientState&) = delete;
  BasicClientState& operator=(const BasicClientState&) = delete;

  ClientStateValue state() const { return state_; }

  void on_set_client_state(const SetClientState& set) {
    if (set.state == state_) return;
    // The old set goes first, so a system of both sets is never installed twice.
    context_.raise(uninstall(state_));
    state_ = set.state;
    context_.raise(install(state_));
  }

 private:
  static framework::UninstallSystem uninstall(ClientStateValue value) {
    return value == state::kMainMenuState ? framework::UninstallSystem::of<MainMenu>()
                                          : framework::UninstallSystem::of<InGame>();
  }
  static framework::InstallSystem install(ClientStateValue value) {
    return value == state::kMainMenuState ? framework::InstallSystem::of<MainMenu>()
                                          : framework::InstallSystem::of<InGame>();
  }

  framework::ContextHandle context_;
  ClientStateValue state_ = state::kMainMenuState;
};

}  // namespace client::client_manager
