// Joining a server over TCP from the menu: loopback listeners, refusals and a join that takes its time.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "game/client/graphics/main_menu/main_menu_test_support.h"
#include "game/client/graphics/main_menu/pick_model_file.h"

namespace main_menu {
namespace {

using testing_support::MenuFixture;

class Join : public MenuFixture {
 protected:
  void join(const std::string& address) {
    choices().world_source = WorldSource{WorldSource::TcpMultiplayer{}};
    choices().join_address = address;
    play();
  }
  bool settled() { return connections() > 0 || !loading(); }
};

struct Listener {
  Listener() {
    auto listening = network::tcp::listen(network::tcp::SocketAddress::loopback(0), 8);
    EXPECT_TRUE(listening);
    if (listening) {
      socket = std::move(listening).value();
      port = network::tcp::local_address(socket)->port();
    }
  }
  // Whether a connection arrived within five seconds.
  bool accepted() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      auto waiting = network::tcp::accept(socket);
      if (waiting && *waiting) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  network::tcp::Socket socket;
  std::uint16_t port = 0;
};

TEST_F(Join, ALoopbackListenerIsJoined) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {  // localhost may name ::1 first: every address is tried
    Listener listener;
    join(host + ":" + std::to_string(listener.port));
    ASSERT_TRUE(frames_until([this] { return settled(); })) << host;
    EXPECT_EQ(connections(), 1) << host << ": " << error_text();
    EXPECT_TRUE(loading());
    EXPECT_TRUE(listener.accepted()) << host;
    EXPECT_FALSE(host_running());
    context.get_mut<testing_support::StubJoiner>()->server.release();
    context.flush(framework::UninstallSystem::of<testing_support::StubJoiner>());
    // The menu stays in its loading state after a success; a new menu would be built on the way back.
    context.flush(framework::UninstallSystem::of<testing_support::Menu>(),
                  framework::InstallSystem::of<testing_support::Menu>());
    context.get_mut<testing_support::Menu>()->set_panel([this](MenuPanelAccess& access) {
      if (press_play) access.play_pressed = true;
      press_play = false;
    });
  }
}

// A dialog that ends, on its first poll, with the path it was given.
class AnsweredDialog final : public FileDialog {
 public:
  explicit AnsweredDialog(std::string path) : path_(std::move(path)) {}
  std::shared_ptr<Pending<DialogChoice>> open(const DialogOptions&) override {
    auto pending = std::make_shared<Pending<DialogChoice>>();
    pending->set(DialogChoice(path_));
    return pending;
  }

 private:
  std::string path_;
};

// A dialog the player opened before "Play" may end while the start is under way. A file that cannot be read then is
// news for the error line only: it must neither give up the join nor bring "Play" back once the joiner holds the
// connection (a second start would install the joiner twice).
TEST_F(Join, AFileThatCannotBeReadLeavesAJoinUnderWayAlone) {
  Listener listener;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  context.get_mut<testing_support::Menu>()->set_join_connector([released](const std::string& to) -> JoinResult {
    released.wait_for(std::chrono::seconds(10));
    return connect_to_server(to);
  });
  const auto read_a_missing_file = [this] {
    context.get<framework::TaskExecutor>()->spawn(
        pick_model_file(std::make_shared<AnsweredDialog>("/nonexistent/gone.vox")),
        context.get<testing_support::Menu>()->task_cancel_flag());
  };
  join("127.0.0.1:" + std::to_string(listener.port));
  read_a_missing_file();
  ASSERT_TRUE(frames_until([this] { return !error_text().empty(); }));
  EXPECT_EQ(error_text(), "Could not read file: No such file or directory");
  EXPECT_TRUE(loading());

  release->set_value();
  ASSERT_TRUE(frames_until([this] { return settled(); }));
  EXPECT_EQ(connections(), 1);

  context.get_mut<testing_support::Menu>()->choices_mut().error_text.clear();
  read_a_missing_file();
  ASSERT_TRUE(frames_until([this] { return !error_text().empty(); }));
  const int drawn = panel_frames;
  press_play = true;
  frame();
  EXPECT_TRUE(context.get<testing_support::Menu>()->shows_loading());
  EXPECT_EQ(panel_frames, drawn);
  EXPECT_EQ(connections(), 1);
}

TEST_F(Join, AClosedPortShowsTheRefusalWithinASecond) {
  std::uint16_t port = 0;
  {
    Listener closed;
    port = closed.port;
  }
  const auto start = std::chrono::steady_clock::now();
  join("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(frames_until([this] { return settled(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(error_text(), network::tcp::system_error(ECONNREFUSED).text);
  EXPECT_FALSE(loading());
  EXPECT_FALSE(joiner_installed());
}

TEST_F(Join, AnAddressWithoutAPortIsNotFound) {
  join("127.0.0.1");
  ASSERT_TRUE(frames_until([this] { return settled(); }));
  EXPECT_EQ(error_text(), "Could not find network address.");
  EXPECT_FALSE(loading());
  EXPECT_FALSE(joiner_installed());
}

TEST_F(Join, FramesKeepComingWhileAJoinIsPending) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  context.get_mut<testing_support::Menu>()->set_join_connector([released](const std::string&) -> JoinResult {
    released.wait_for(std::chrono::seconds(10));
    return base::Err(std::string("Connection timed out"));
  });
  join("example.invalid:1");
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_TRUE(loading());
  EXPECT_FALSE(joiner_installed());
  EXPECT_EQ(context.get<framework::TaskExecutor>()->live_tasks(), 1u);
  release->set_value();
  ASSERT_TRUE(frames_until([this] { return settled(); }));
  EXPECT_EQ(error_text(), "Connection timed out");
}

TEST_F(Join, AJoinGivenUpForAnErrorNeverHandsOverItsServer) {
  Listener listener;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const std::string address = "127.0.0.1:" + std::to_string(listener.port);
  context.get_mut<testing_support::Menu>()->set_join_connector([released](const std::string& to) -> JoinResult {
    released.wait_for(std::chrono::seconds(10));
    return connect_to_server(to);
  });
  join(address);
  context.flush(ShowMenuError{"The server went away."});
  EXPECT_FALSE(loading());
  frame();
  EXPECT_EQ(context.get<framework::TaskExecutor>()->live_tasks(), 0u);

  // The player starts again; the join given up on connects late and is dropped unseen.
  context.get_mut<testing_support::Menu>()->set_join_connector(&connect_to_server);
  join(address);
  release->set_value();
  ASSERT_TRUE(frames_until([this] { return settled(); }));
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_EQ(connections(), 1);
}

}  // namespace
}  // namespace main_menu
