// The whole client (the client manager, the main menu, the joiner and the link) against real server threads over
// loopback TCP: join from the menu, play a few frames with an edit, and come back to the menu with the reason when
// the server stops. Two games in a row, so the second starts from a fresh joiner and link. And a game hosted from
// the menu on a server thread of its own, over in-process channels, left through the menu request.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sanitizers.h"
#include "framework/context.h"
#include "game/client/client_manager.h"
#include "game/client/client_network/menu_roles.h"
#include "game/client/client_network/server_link.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/ui_overlay/headless_gui.h"
#include "game/client/host/local_game_host.h"
#include "game/generation/model/model_fixtures.h"
#include "game/network/ecs/client_network_setup.h"
#include "game/network/tcp/socket.h"
#include "game/server/administration/administration.h"
#include "game/server/server_thread.h"

namespace client_network {
namespace {

// How long a step may wait for the server threads before the test fails: generously, as an instrumented build on a
// busy machine takes minutes over a hosted game's first ticks (only a failing test waits this long).
constexpr auto kWait = std::chrono::seconds(120 * base::kTimeScale);

// The frame driver's part the menu needs: FrameUpdate after every FrameTick, and FrameOverlay, which ends the
// headless GUI's frame.
struct MenuFrames {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<timing::FrameTick>([](const MenuFrames& self, const timing::FrameTick&) {
          self.context.raise(graphics::FrameUpdate{});
          self.context.raise(graphics::FrameOverlay{});
        }));
  }
  explicit MenuFrames(framework::ContextHandle handle) : context(std::move(handle)) {}
  framework::ContextHandle context;
};
struct Nothing {};
struct Nothing2 {};
struct Nothing3 {};
struct Nothing4 {};

struct Systems {
  using ClientNetworkSetup = network::ecs::ClientNetworkSetup;
  using FrameDriver = MenuFrames;
  using MainMenu = main_menu::BasicMainMenu<main_menu::JoinRolesOn<graphics::ui_overlay::HeadlessOverlay>>;
  using TerrainManager = Nothing;
  using ServerLink = client_network::ServerLink;
  using GameInput = Nothing2;
  using RayMarchedRenderer = Nothing3;
  using InGameUi = Nothing4;
};
using ClientManager = client::client_manager::BasicClientManager<Systems>;
using InGame = ClientManager::ClientState::InGame;

std::uint16_t free_port() {
  auto listener = network::tcp::listen(network::tcp::SocketAddress::loopback(0), 1);
  EXPECT_TRUE(listener);
  return listener ? network::tcp::local_address(*listener)->port() : 0;
}

// A server thread listening on a loopback port, with the administrator's end of its channel.
struct RealServer {
  RealServer() : port(free_port()) {
    auto [host_end, server_end] = framework::create_channel_pair();
    admin = std::move(host_end);
    server::ServerStartParameters parameters;
    parameters.admin_stream = std::move(server_end);
    parameters.generator = generation_manager::TerrainGenerator::Empty{};
    parameters.tcp_port = port;
    parameters.tcp_address = 0x7F000001u;
    thread = std::thread(server::run_server, std::move(parameters));
  }
  ~RealServer() {
    stop();
    thread.join();
  }
  // Whether the listener accepts connections within kWait.
  bool listening() const {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      if (network::tcp::connect(network::tcp::SocketAddress::loopback(port), std::chrono::milliseconds(500)))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (stopped) return;
    stopped = true;
    EXPECT_TRUE(admin->send(framework::Message::make(administration::notify::StopServer{})).has_value());
    EXPECT_TRUE(admin->flush().has_value());
  }

  std::uint16_t port;
  std::unique_ptr<framework::MessageStream> admin;
  std::thread thread;
  bool stopped = false;
};

class RealServerTest : public testing::Test {
 protected:
  RealServerTest() {
    context.flush(framework::InstallSystem::of<client::state::GameContext>(),
                  framework::Deferred(framework::InstallSystem::of<ClientManager>()));
  }

  void frame() { context.flush(timing::FrameTick{}); }
  // Frames until `done` holds, for at most kWait; a failure says what the client showed by then.
  ::testing::AssertionResult frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    int frames = 0;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure() << "not so after " << frames << " frames: " << seen();
      frame();
      ++frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
  }
  // The client's state as a failed wait reports it.
  std::string seen() const {
    std::string text = in_game() ? "in game" : "not in game";
    if (context.contains<GameJoiner>()) text += ", joining";
    if (context.contains<ServerLink>()) text += ", linked";
    if (context.contains<network::ecs::ClientEntitySync>())
      text += ", " + std::to_string(context.get<network::ecs::ClientEntitySync>()->known().size()) + " entities known";
    if (context.contains<client::host::LocalGameHost>())
      text += ", host state " + std::to_string(static_cast<int>(context.get<client::host::LocalGameHost>()->state()));
    const auto menu = context.get<Systems::MainMenu>();
    if (menu->loading()) text += ", menu loading";
    text += ", menu error \"" + menu->choices().error_text + "\"";
    return text;
  }
  void play_on(std::uint16_t port) {
    auto menu = context.get_mut<Systems::MainMenu>();
    menu->choices_mut().world_source.value = main_menu::WorldSource::TcpMultiplayer{};
    menu->choices_mut().join_address = "127.0.0.1:" + std::to_string(port);
    menu->set_panel([pressed = false](main_menu::MenuPanelAccess& access) mutable {
      access.play_pressed = !pressed;
      pressed = true;
    });
  }
  bool in_game() const { return context.contains<InGame>(); }

  framework::Context context;
};

TEST_F(RealServerTest, JoinPlayAndComeBackWhenTheServerStops) {
  logging::Capture log;
  for (int game = 0; game < 2; ++game) {
    SCOPED_TRACE(game);
    RealServer server;
    ASSERT_TRUE(server.listening());
    play_on(server.port);
    ASSERT_TRUE(frames_until([&] { return in_game(); }));
    EXPECT_FALSE(context.contains<GameJoiner>());

    // Play: the server's entities arrive through the link, and an edit is acknowledged.
    ASSERT_TRUE(frames_until([&] { return context.get<network::ecs::ClientEntitySync>()->known().size() != 0; }));
    context.flush(entity::player::notify::PlayerDestroyVolume{{2, 236, 2}});
    EXPECT_EQ(context.get<ServerLink>()->unacknowledged_edits(), 1);
    ASSERT_TRUE(frames_until([&] { return context.get<ServerLink>()->unacknowledged_edits() == 0; }));
    for (int i = 0; i < 5; ++i) frame();
    ASSERT_TRUE(in_game());

    server.stop();
    ASSERT_TRUE(frames_until([&] { return !in_game(); }));
    const std::string reason = context.get<Systems::MainMenu>()->choices().error_text;
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(context.get<Systems::MainMenu>()->loading());
    EXPECT_TRUE(log.contains(std::string(kServerDisconnected) + reason)) << reason;
    EXPECT_FALSE(context.contains<ServerLink>());
  }
}

TEST_F(RealServerTest, AGameHostedFromTheMenuIsJoinedAndLeft) {
  std::vector<std::thread> threads;
  {
    auto resources = context.get_mut<hal::HostResources>();
    resources->get_mut().server_context = kestrine::Context::create();
    resources->get_mut().server_work_slot = std::make_shared<kestrine::WorkSlot>();
  }
  context.run();
  context.get_mut<client::host::LocalGameHost>()->set_launcher([&](server::ServerStartParameters parameters) {
    parameters.generator = generation_manager::TerrainGenerator::Empty{};
    threads.emplace_back(server::run_server, std::move(parameters));
  });
  auto host_running = [&] { return context.get<client::host::LocalGameHost>()->is_running(); };
  // A small model file as the world, so the menu's own reading of it stays short.
  context.flush(main_menu::ModelFileLoaded{
      "magicavoxel", std::make_shared<const std::vector<std::uint8_t>>(generation::map::fixtures::three_vox())});
  context.get_mut<Systems::MainMenu>()->set_panel([pressed = false](main_menu::MenuPanelAccess& access) mutable {
    access.play_pressed = !pressed;
    pressed = true;
  });
  EXPECT_TRUE(frames_until([&] { return in_game(); }));
  EXPECT_TRUE(frames_until([&] {
    return in_game() && context.get<network::ecs::ClientEntitySync>()->known().size() != 0;
  }));
  for (int i = 0; i < 5; ++i) frame();

  // Back to the menu: the link lets the server's player go; then the host stops its server.
  context.flush(client::state::RequestClientState{client::state::kMainMenuState});
  EXPECT_FALSE(context.contains<ServerLink>());
  EXPECT_TRUE(context.get<Systems::MainMenu>()->choices().error_text.empty());
  if (host_running()) context.get_mut<client::host::LocalGameHost>()->request_stop();
  EXPECT_TRUE(frames_until([&] { return !host_running(); }));
  for (std::thread& thread : threads) thread.join();
}

// The player's way back, as the side panel's "Main menu" takes it: the menu returns, and its host stops the server.
// Hosting again from the new menu starts a fresh game; a join that fails afterwards is only an error line.
TEST_F(RealServerTest, HostAgainAfterTheMenuAndAFailedJoinAfterThat) {
  std::vector<std::thread> threads;
  {
    auto resources = context.get_mut<hal::HostResources>();
    resources->get_mut().server_context = kestrine::Context::create();
    resources->get_mut().server_work_slot = std::make_shared<kestrine::WorkSlot>();
  }
  context.run();
  context.get_mut<client::host::LocalGameHost>()->set_launcher([&](server::ServerStartParameters parameters) {
    parameters.generator = generation_manager::TerrainGenerator::Empty{};
    threads.emplace_back(server::run_server, std::move(parameters));
  });
  auto host = [&] { return context.get<client::host::LocalGameHost>(); };
  auto press_play_once = [&] {
    context.get_mut<Systems::MainMenu>()->set_panel([pressed = false](main_menu::MenuPanelAccess& access) mutable {
      access.play_pressed = !pressed;
      pressed = true;
    });
  };
  for (int game = 0; game < 2; ++game) {
    SCOPED_TRACE(game);
    ASSERT_FALSE(context.get<Systems::MainMenu>()->shows_loading());
    press_play_once();
    ASSERT_TRUE(frames_until([&] {
      return in_game() && context.get<network::ecs::ClientEntitySync>()->known().size() != 0;
    }));
    EXPECT_FALSE(context.contains<GameJoiner>());

    context.flush(client::state::RequestClientState{client::state::kMainMenuState});
    ASSERT_EQ(host()->state(), client::host::HostState::Running);
    context.get_mut<client::host::LocalGameHost>()->request_stop();
    EXPECT_FALSE(context.contains<ServerLink>());
    EXPECT_FALSE(context.contains<game::world::EntityWorld>());
    frame();
    EXPECT_TRUE(context.get<Systems::MainMenu>()->shows_loading());
    ASSERT_TRUE(frames_until([&] { return !host()->is_running(); }));
    EXPECT_TRUE(context.get<Systems::MainMenu>()->choices().error_text.empty());
  }
  ASSERT_EQ(threads.size(), 2u);

  const std::uint16_t port = free_port();
  play_on(port);
  ASSERT_TRUE(frames_until([&] { return !context.get<Systems::MainMenu>()->choices().error_text.empty(); }));
  EXPECT_FALSE(context.get<Systems::MainMenu>()->loading());
  EXPECT_FALSE(context.get<Systems::MainMenu>()->shows_loading());
  EXPECT_EQ(host()->state(), client::host::HostState::Idle);
  EXPECT_FALSE(context.contains<GameJoiner>());
  EXPECT_FALSE(in_game());
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace client_network
