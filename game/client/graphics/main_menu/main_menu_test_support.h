#pragma once
// A main menu in a context of its own, with a stand-in joiner that records the connection it is handed and the
// server's admission of the player, a headless GUI in the overlay's place, and a host whose server threads are
// joinable and listen on loopback only.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "framework/context.h"
#include "game/client/graphics/main_menu/main_menu.h"
#include "game/client/graphics/ui_overlay/headless_gui.h"
#include "game/network/codec/messages.h"
#include "game/server/server_thread.h"

namespace main_menu::testing_support {

struct StubServerConnected {
  explicit StubServerConnected(framework::PeerHandle handle) : peer(std::move(handle)) {}
  framework::TakeOnce<framework::PeerHandle> peer;
};

class StubJoiner {
 public:
  static constexpr auto handlers() {
    return framework::handlers(&StubJoiner::on_connected, &StubJoiner::on_player_entered);
  }
  void on_connected(const StubServerConnected& connected) {
    server = connected.peer.take("Server connection was already taken.");
    ++connections;
  }
  void on_player_entered(const framework::FromPeer<entity::player::on::PlayerEntered>& entered) {
    if (entered.sender == server.id()) ++admissions;
  }
  framework::PeerHandle server;
  int connections = 0;
  int admissions = 0;
};

struct TestRoles {
  using GameJoiner = StubJoiner;
  using ServerConnected = StubServerConnected;
  using Gui = graphics::ui_overlay::HeadlessOverlay;
  // Each test sets the panel it needs.
  static MenuPanel make_panel(ImGuiContext*, MenuTaskSpawner) { return {}; }
};
using Menu = BasicMainMenu<TestRoles>;

class MenuFixture : public testing::Test {
 protected:
  MenuFixture() {
    context.flush(framework::InstallSystem::of<client::host::LocalGameHost>(),
                  framework::InstallSystem::of<framework::TaskExecutor>());
    {
      auto resources = context.get_mut<hal::HostResources>();
      resources->get_mut().server_context = kestrine::Context::create();
      resources->get_mut().server_work_slot = std::make_shared<kestrine::WorkSlot>();
    }
    context.run();
    context.get_mut<client::host::LocalGameHost>()->set_launcher([this](server::ServerStartParameters parameters) {
      launched_ports.push_back(parameters.tcp_port);
      launched_modes.push_back(parameters.generator.mode());
      threads.emplace_back(server::run_server, std::move(parameters));
    });
    context.get_mut<client::host::LocalGameHost>()->set_tcp_address(0x7F000001u);
    context.flush(framework::InstallSystem::of<Menu>());
    context.get_mut<Menu>()->set_panel([this](MenuPanelAccess& access) {
      ++panel_frames;
      if (press_play) access.play_pressed = true;
      press_play = false;
    });
  }
  ~MenuFixture() override {
    if (context.contains<StubJoiner>()) context.get_mut<StubJoiner>()->server.release();
    if (host_running() && context.get<client::host::LocalGameHost>()->state() == client::host::HostState::Running)
      context.get_mut<client::host::LocalGameHost>()->request_stop();
    EXPECT_TRUE(frames_until([this] { return !host_running(); }));
    for (std::thread& thread : threads) thread.join();
  }

  // One client frame as the client manager and the frame driver run it, the GUI frame ended without painting.
  void frame() {
    context.flush(framework::EventBatch(framework::ReceiveFromPeers{}, framework::PollTasks{}),
                  graphics::FrameUpdate{}, graphics::FrameOverlay{}, framework::FlushPeers{});
  }
  // Frames until `done` holds or ten seconds have passed; returns whether it holds.
  bool frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void play() {
    press_play = true;
    frame();
  }

  MenuChoices& choices() { return context.get_mut<Menu>()->choices_mut(); }
  std::string error_text() { return context.get<Menu>()->choices().error_text; }
  bool loading() { return context.get<Menu>()->loading(); }
  bool host_running() { return context.get<client::host::LocalGameHost>()->is_running(); }
  bool joiner_installed() { return context.contains<StubJoiner>(); }
  int connections() { return joiner_installed() ? context.get<StubJoiner>()->connections : 0; }
  int admissions() { return joiner_installed() ? context.get<StubJoiner>()->admissions : 0; }

  framework::Context context;
  std::vector<std::thread> threads;
  std::vector<std::optional<std::uint16_t>> launched_ports;
  std::vector<generation_manager::GenerationMode> launched_modes;
  bool press_play = false;
  int panel_frames = 0;
};

}  // namespace main_menu::testing_support
