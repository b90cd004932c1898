#pragma once
// A client context with the real client manager, the server link and the joiner, stand-ins for the menu and the
// other in-game systems, a recorder of the events the link raises, and scripted servers over in-process channels.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/client/client_manager.h"
#include "game/client/client_network/game_joiner.h"
#include "game/client/client_network/server_link.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/entity/player.h"
#include "game/network/ecs/client_network_setup.h"

namespace client_network::testing_support {

using game::world::Transform;
using game::world::Velocity;

// What the stand-ins and the recorder saw, in order.
inline std::vector<std::string>& trace() {
  static std::vector<std::string> lines;
  return lines;
}
// Set while a test watches the log: the menu notes whether the disconnect line was already written when it came.
inline logging::Capture*& watched_log() {
  static logging::Capture* capture = nullptr;
  return capture;
}

struct StubMenu {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<main_menu::ShowMenuError>([](StubMenu&, const main_menu::ShowMenuError& e) {
          trace().push_back("menu error: " + e.message);
        }));
  }
  StubMenu() {
    const bool logged = watched_log() != nullptr && watched_log()->contains(kServerDisconnected);
    trace().push_back(logged ? "+menu after the log line" : "+menu");
  }
  ~StubMenu() { trace().push_back("-menu"); }
  StubMenu(const StubMenu&) = delete;
  StubMenu& operator=(const StubMenu&) = delete;
};

inline std::string corner_text(const glm::ivec3& c) {
  return std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z);
}

struct StubTerrain {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<chunk::notify::DestroyTerrainVolume>(
            [](StubTerrain&, const chunk::notify::DestroyTerrainVolume& e) {
              trace().push_back("destroy " + ecs::to_string(e.player) + " at " + corner_text(e.corner));
            }),
        framework::on<chunk::notify::PlaceTerrainVolume>([](StubTerrain&, const chunk::notify::PlaceTerrainVolume& e) {
          trace().push_back("place " + ecs::to_string(e.player) + " at " + corner_text(e.corner) + " material " +
                            std::to_string(e.material));
        }));
  }
  StubTerrain() { trace().push_back("+game"); }
  ~StubTerrain() { trace().push_back("-game"); }
  StubTerrain(const StubTerrain&) = delete;
  StubTerrain& operator=(const StubTerrain&) = delete;
};

// Stands in for game input: its frame step reads the local player's Transform and stops without it, as the real
// one does, so a session that outlives its player shows here.
struct StubGameInput {
  using Dependencies = framework::Dependencies<framework::Shared<game::world::EntityWorld>,
                                               framework::Shared<client::state::GameContext>>;
  static constexpr auto handlers() { return framework::handlers(&StubGameInput::on_frame); }
  explicit StubGameInput(Dependencies deps) : deps_(deps) {}
  void on_frame(const timing::FrameTick&) const {
    const ecs::Entity player = deps_.get<client::state::GameContext>()->player();
    const auto world = deps_.get<game::world::EntityWorld>();
    BR_ASSERT(world->world().contains(player), "Could not find player.");
    BR_ASSERT(world->world().get<Transform>(player) != nullptr, "Player did not have transform.");
  }
  Dependencies deps_;
};

struct Nothing {};
struct Nothing3 {};
struct Nothing4 {};

struct Systems {
  using ClientNetworkSetup = network::ecs::ClientNetworkSetup;
  using FrameDriver = Nothing;
  using MainMenu = StubMenu;
  using TerrainManager = StubTerrain;
  using ServerLink = client_network::ServerLink;
  using GameInput = StubGameInput;
  using RayMarchedRenderer = Nothing3;
  using InGameUi = Nothing4;
};
using ClientManager = client::client_manager::BasicClientManager<Systems>;
using InGame = ClientManager::ClientState::InGame;

// Records the local events the link raises or takes, by name.
class Recorder {
 public:
  template <class E>
  static constexpr auto line(const char* name) {
    return framework::on<E>([name](Recorder&, const E&) { trace().push_back(name); });
  }
  static constexpr auto handlers() {
    return framework::handlers(
        line<network::chunk::on::ChunksUpdated>("ChunksUpdated"),
        line<network::chunk::on::ChunksResponse>("ChunksResponse"),
        line<entity::player::on::PlayerAttemptEditTerrain>("PlayerAttemptEditTerrain"),
        line<chunk::on::RegionsLoaded>("RegionsLoaded"), line<chunk::on::RegionsDirty>("RegionsDirty"),
        line<chunk::on::SetProvokingRadius>("SetProvokingRadius"),
        line<network::ecs::on::SynchronizeEntities>("SynchronizeEntities"),
        line<network::ecs::on::RefreshEntities>("RefreshEntities"),
        line<network::ecs::EntitySnapshotReceived>("EntitySnapshotReceived"),
        line<network::ecs::InterpolationFrame>("InterpolationFrame"),
        line<network::chunk::SyncChunks>("SyncChunks"),
        framework::on<UpdatePlayer>([](Recorder&, const UpdatePlayer& e) {
          trace().push_back("UpdatePlayer x=" + std::to_string(e.transform.position.x));
        }),
        framework::on<network::chunk::SetProvokingEntity>([](Recorder&, const network::chunk::SetProvokingEntity& e) {
          trace().push_back("SetProvokingEntity " + ecs::to_string(e.entity));
        }),
        framework::on<entity::player::notify::JumpPlayer>([](Recorder&, const entity::player::notify::JumpPlayer& e) {
          trace().push_back("jump " + ecs::to_string(e.player));
        }),
        framework::on<framework::SendToPeer>([](Recorder&, const framework::SendToPeer& e) {
          trace().push_back("send " + std::string(e.message.type_name()));
        }),
        framework::on<client::state::RequestClientState>([](Recorder&, const client::state::RequestClientState& e) {
          trace().push_back("request state " + std::to_string(e.state));
        }));
  }
};

// One end of a scripted server: what it sends arrives at the client as one peer's messages.
struct ScriptedPeer {
  std::unique_ptr<framework::MessageStream> end;
  framework::PeerId id;

  template <class M>
  void send(M message) {
    ASSERT_TRUE(end->send(framework::Message::make(std::move(message))).has_value());
    ASSERT_TRUE(end->flush().has_value());
  }
  // The type names of everything the client has sent so far, in order.
  std::vector<std::string> received() {
    std::vector<std::string> names;
    for (;;) {
      auto r = end->receive();
      if (!r.has_value() || !r->has_value()) break;
      names.emplace_back((*r)->message.type_name());
      messages.push_back((*r)->message);
    }
    return names;
  }
  std::vector<framework::Message> messages;
};

inline constexpr ecs::Entity kPlayer{5, 3};

class ClientFixture {
 public:
  ClientFixture() {
    trace().clear();
    context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                  framework::Deferred(framework::InstallSystem::of<ClientManager>()));
    context.flush(framework::InstallSystem::of<Recorder>());
  }
  ~ClientFixture() { trace().clear(); }
  ClientFixture(const ClientFixture&) = delete;
  ClientFixture& operator=(const ClientFixture&) = delete;

  // A new peer of the client's pool; the caller holds its handle.
  std::pair<ScriptedPeer, framework::PeerHandle> add_peer() {
    auto [ours, theirs] = framework::create_channel_pair();
    framework::PeerHandle handle = context.get<framework::PeerPool>()->add_peer(std::move(ours));
    return {ScriptedPeer{std::move(theirs), handle.id(), {}}, std::move(handle)};
  }
  // As the menu starts a game: the joiner, then the server's peer handed to it.
  ScriptedPeer start() {
    auto [server, handle] = add_peer();
    context.flush(framework::InstallSystem::of<GameJoiner>(), ServerConnected(std::move(handle)));
    return std::move(server);
  }
  // A started game whose server has admitted `player`.
  ScriptedPeer join(ecs::Entity player = kPlayer) {
    ScriptedPeer server = start();
    server.send(entity::player::on::PlayerEntered{player});
    receive();
    return server;
  }
  void receive() { context.flush(framework::ReceiveFromPeers{}); }
  // One frame as the frame timer drives it.
  void frame() { context.flush(timing::FrameTick{}); }

  bool in_game() const { return context.contains<InGame>(); }
  bool joiner_installed() const { return context.contains<GameJoiner>(); }
  framework::Ref<ServerLink> link() const { return context.get<ServerLink>(); }
  // Runs `f` on the client's entity world, mutably borrowed.
  template <class F>
  auto with_world(F&& f) const {
    auto world = context.get_mut<game::world::EntityWorld>();
    return f(world->world_mut());
  }
  template <class C>
  std::optional<C> component_of(ecs::Entity entity) const {
    return with_world([&](ecs::World& w) -> std::optional<C> {
      const C* c = w.get<C>(entity);
      return c ? std::optional<C>(*c) : std::nullopt;
    });
  }

  framework::Context context;
};

}  // namespace client_network::testing_support
