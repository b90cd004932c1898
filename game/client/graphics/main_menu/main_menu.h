#pragma once
// The client's first screen and the place a game begins. Installed whenever the client enters the menu state.
// Each FrameUpdate, `start_game` draws into the GUI frame the overlay holds open: the menu's colour over the whole
// screen on the GUI's background layer, then the "Loading" window while a hosted game runs or a start is under
// way, otherwise the panel with the menu's choices lent to it; when the panel pressed "Play" it starts a game:
//
// - Hosting (the built-in world or a model file): the world's generator is built off the main thread (world_build.h;
//   the loading window adds "{done} of {total} regions" once the build has taken over a second). When WorldBuilt
//   arrives the local game host starts a server thread with the generator (opened to TCP on the port, when ticked;
//   a port the system refuses is an error line, not a game), the joiner is installed, AddPlayer hands the server
//   its end of a player channel, and the client's end becomes the server peer, handed to the joiner with
//   ServerConnected; a file that does not read (WorldBuildFailed) is an error line, not a game.
// - Joining (TCP multiplayer): a task resolves and connects off the main thread (join.h); on success the joiner is
//   installed and gets the TCP client stream's peer with a Deferred ServerConnected, on failure the error line.
//
// The roles the menu hands over to, and the GUI it draws into, are given by `Roles`:
//
//   struct Roles {
//     using GameJoiner = ...;       // installed before the connection is handed over
//     using ServerConnected = ...;  // its event, constructible from the server's framework::PeerHandle
//     using Gui = ...;              // a system with gui_context(): the overlay, or a headless GUI in tests
//     // The panel a new menu starts with, given the GUI and a way to spawn tasks on the client's executor.
//     static MenuPanel make_panel(ImGuiContext* gui, MenuTaskSpawner spawn);
//   };
//   using MainMenu = main_menu::BasicMainMenu<Roles>;
//
// The panel is a function given the choices for one frame (set_panel); tests set one that presses "Play".
// Removing the menu sets its task cancel flag, so a file dialog, a join or a world build still open never delivers,
// and asks a build under way to stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <imgui.h>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "framework/task_executor.h"
#include "game/client/graphics/frame_phases.h"
#include "game/client/graphics/main_menu/join.h"
#include "game/client/graphics/main_menu/local_client_stream.h"
#include "game/client/graphics/main_menu/menu_events.h"
#include "game/client/graphics/main_menu/port.h"
#include "game/client/graphics/main_menu/world_build.h"
#include "game/client/graphics/main_menu/world_source.h"
#include "game/client/graphics/ui_overlay/gui_widgets.h"
#include "game/client/host/local_game_host.h"
#include "game/network/tcp/channel.h"
#include "game/server/administration/administration.h"
#include "game/timing/clock.h"

namespace main_menu {

// The player's choices, as a new menu starts them.
struct MenuChoices {
  std::string join_address = "127.0.0.1:9091";
  std::string host_port = "9091";
  std::string error_text;
  WorldSource world_source;
  std::uint32_t scale_shift = 0;  // one model voxel becomes 2^scale_shift voxels per axis (the panel offers 0 to 5)
  bool swap_yz = true;
  bool open_to_tcp = false;
};

// What the panel is lent for one frame.
struct MenuPanelAccess {
  MenuChoices& choices;
  const framework::CancelFlag& task_cancel_flag;
  const framework::ContextHandle& context;
  bool& play_pressed;
};
using MenuPanel = std::function<void(MenuPanelAccess&)>;
// Spawns a task on the client's task executor with the given cancel flag.
using MenuTaskSpawner = std::function<void(std::unique_ptr<framework::Task>, framework::CancelFlag)>;

// The whole screen behind the menu's windows.
inline constexpr ImU32 kMenuBackground = IM_COL32(128, 0, 255, 255);
inline constexpr const char* kLoadingWindow = "Loading";
inline constexpr const char* kLoadingText = "Loading...";

template <class Roles>
class BasicMainMenu {
 public:
  using GameJoiner = typename Roles::GameJoiner;
  using ServerConnected = typename Roles::ServerConnected;
  using Gui = typename Roles::Gui;
  using Dependencies =
      framework::Dependencies<framework::Mutable<client::host::LocalGameHost>, framework::Shared<framework::PeerPool>,
                              framework::Shared<framework::TaskExecutor>, framework::Shared<Gui>,
                              framework::Shared<timing::ClockSource>>;
  static constexpr auto handlers() {
    return framework::handlers(&BasicMainMenu::show_menu_error, &BasicMainMenu::show_file_error,
                               &BasicMainMenu::take_loaded_model, &BasicMainMenu::start_game,
                               &BasicMainMenu::take_joined_server, &BasicMainMenu::take_built_world,
                               &BasicMainMenu::show_build_error);
  }

  BasicMainMenu(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)),
        deps_(deps),
        panel_(Roles::make_panel(deps_.template get<Gui>()->gui_context(),
                                 [deps](std::unique_ptr<framework::Task> task, framework::CancelFlag cancel) {
                                   deps.template get<framework::TaskExecutor>()->spawn(std::move(task),
                                                                                      std::move(cancel));
                                 })) {}
  ~BasicMainMenu() {
    task_cancel_flag_->store(true);
    join_cancel_flag_->store(true);
    if (build_) build_->progress.request_stop();
  }
  BasicMainMenu(const BasicMainMenu&) = delete;
  BasicMainMenu& operator=(const BasicMainMenu&) = delete;

  const MenuChoices& choices() const { return choices_; }
  MenuChoices& choices_mut() { return choices_; }
  bool loading() const { return loading_; }
  const framework::CancelFlag& task_cancel_flag() const { return task_cancel_flag_; }
  // Whether this frame shows the loading state rather than the menu.
  bool shows_loading() const { return loading_ || deps_.template get<client::host::LocalGameHost>()->is_running(); }

  void set_panel(MenuPanel panel) { panel_ = std::move(panel); }
  void set_join_connector(JoinConnector connector) { join_connector_ = std::move(connector); }
  void set_world_builder(WorldBuilder builder) { world_builder_ = std::move(builder); }
  // The world build the menu waits for, if any.
  const std::shared_ptr<WorldBuild>& world_build() const { return build_; }

  void show_menu_error(const ShowMenuError& error) {
    choices_.error_text = error.message;
    loading_ = false;
    // A hosted game whose session ended without the player leaving (the server dropped the player): its server
    // would run on unseen and hold the loading window for good. Stopping it brings the menu back once it stopped.
    auto host = deps_.template get_mut<client::host::LocalGameHost>();
    if (host->state() == client::host::HostState::Running) host->request_stop();
    // The menu is back: a join still under way must not hand over a server after the player has moved on (a
    // second start would install the joiner twice).
    join_cancel_flag_->store(true);
  }

  // Only the error line: a start under way is not this file's business, and clearing `loading` after the joiner was
  // installed would offer "Play" again and install it a second time.
  void show_file_error(const ModelFileUnreadable& error) { choices_.error_text = error.message; }

  void take_loaded_model(const ModelFileLoaded& loaded) {
    choices_.world_source.value = WorldSource::LoadFile{loaded.format, loaded.bytes};
  }

  void start_game(const graphics::FrameUpdate&) {
    ImGui::SetCurrentContext(deps_.template get<Gui>()->gui_context());
    ImDrawList* background = ImGui::GetBackgroundDrawList();
    background->AddRectFilled(background->GetClipRectMin(), background->GetClipRectMax(), kMenuBackground);
    if (shows_loading()) return draw_loading_window();
    // The menu is back while a build was under way (an error line took the loading window away): its world is no
    // longer wanted.
    give_up_build();
    bool play_pressed = false;
    if (panel_) {
      MenuPanelAccess access{choices_, task_cancel_flag_, context_, play_pressed};
      panel_(access);
    }
    if (!play_pressed) return;
    loading_ = true;
    if (choices_.world_source.is_tcp_multiplayer()) {
      join_cancel_flag_ = framework::make_cancel_flag();
      spawn_join(*deps_.template get<framework::TaskExecutor>(), join_cancel_flag_, choices_.join_address,
                 join_connector_);
    } else {
      host();
    }
  }

  void take_built_world(const WorldBuilt& built) {
    // A build the menu gave up on, or one whose wait an error line ended in this same frame.
    if (!built.build || built.build != build_ || !loading_) return;
    build_.reset();
    host_world(built.generator.take("The built world was already taken."));
  }

  void show_build_error(const WorldBuildFailed& failed) {
    if (!failed.build || failed.build != build_ || !loading_) return;
    build_.reset();
    fail(failed.message);
  }

  void take_joined_server(const JoinConnected& joined) {
    // A join the menu gave up on: its socket closes with the event.
    if (!loading_ || join_cancel_flag_->load()) return;
    context_.raise(framework::InstallSystem::of<GameJoiner>());
    framework::PeerHandle server = deps_.template get<framework::PeerPool>()->add_peer(
        network::tcp::TcpMessageStream::connect_client(joined.socket.take("The joined server was already taken.")));
    context_.raise(framework::Deferred(ServerConnected(std::move(server))));
  }

 private:
  void draw_loading_window() {
    namespace ui = graphics::ui_overlay;
    if (ui::begin_centred_dark_window(kLoadingWindow)) {
      ui::label(kLoadingText, {ui::GuiFont::large, std::nullopt});
      const std::string progress = progress_text();
      if (!progress.empty()) ui::label(progress);
    }
    ui::end_dark_window();
  }

  // A build's count of regions, once it has taken long enough for the player to wonder.
  std::string progress_text() const {
    if (!build_) return {};
    const timing::Duration taken = deps_.template get<timing::ClockSource>()->now() - build_started_;
    if (taken < timing::Duration::from_millis(kShowProgressAfterMillis)) return {};
    return build_progress_text(build_->progress.done.load(std::memory_order_relaxed),
                               build_->progress.total.load(std::memory_order_relaxed));
  }

  void give_up_build() {
    if (!build_) return;
    build_->progress.request_stop();
    build_.reset();
  }

  void fail(std::string text) {
    choices_.error_text = std::move(text);
    loading_ = false;
  }

  void host() {
    std::optional<std::uint16_t> port;
    if (choices_.open_to_tcp) {
      port = parse_port(choices_.host_port);
      if (!port) return fail(std::string(kInvalidPort));
    }
    host_port_ = port;
    give_up_build();
    build_started_ = deps_.template get<timing::ClockSource>()->now();
    build_ = spawn_world_build(*deps_.template get<framework::TaskExecutor>(), task_cancel_flag_,
                               choices_.world_source, choices_.swap_yz, choices_.scale_shift, world_builder_);
  }

  void host_world(generation_manager::TerrainGenerator generator) {
    auto admin = deps_.template get_mut<client::host::LocalGameHost>()->start(std::move(generator), host_port_);
    // A port the system refused: nothing was started, and the menu stays with the reason.
    if (!admin) return fail(std::move(admin).error());
    context_.raise(framework::InstallSystem::of<GameJoiner>());
    auto [client_end, server_end] = framework::create_channel_pair();
    context_.raise(framework::SendToPeer{
        framework::Message::make(administration::notify::AddPlayer{
            framework::TakeOnce<administration::Channel>(std::move(server_end))}),
        {std::move(admin).value()}});
    framework::PeerHandle server =
        deps_.template get<framework::PeerPool>()->add_peer(make_local_client_stream(std::move(client_end)));
    context_.raise(ServerConnected(std::move(server)));
  }

  framework::ContextHandle context_;
  Dependencies deps_;
  MenuChoices choices_;
  bool loading_ = false;
  framework::CancelFlag task_cancel_flag_ = framework::make_cancel_flag();
  // The running join's own flag: set when the menu goes away or gives the join up.
  framework::CancelFlag join_cancel_flag_ = framework::make_cancel_flag();
  MenuPanel panel_;
  JoinConnector join_connector_ = &connect_to_server;
  // The build the menu waits for, when it began, and the port its world opens to.
  std::shared_ptr<WorldBuild> build_;
  timing::Instant build_started_;
  std::optional<std::uint16_t> host_port_;
  WorldBuilder world_builder_ = [](const WorldSource& source, bool swap_yz, std::uint32_t scale_shift,
                                   base::Progress& progress) {
    return build_generator(source, swap_yz, scale_shift, progress);
  };
};

}  // namespace main_menu
