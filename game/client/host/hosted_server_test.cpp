// The host with real server threads over in-process channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "game/client/host/local_game_host.h"
#include "game/server/server.h"

namespace client::host {
namespace {

// Counts HostResourcesChanged as every subscriber sees it.
class ResourceWatcher {
 public:
  using Dependencies = framework::Dependencies<framework::Shared<hal::HostResources>>;
  static constexpr auto handlers() { return framework::handlers(&ResourceWatcher::on_changed); }
  explicit ResourceWatcher(Dependencies) {}
  void on_changed(const hal::HostResourcesChanged&) { ++changes; }
  int changes = 0;
};

class HostedServer : public testing::Test {
 protected:
  HostedServer() {
    context.flush(framework::InstallSystem::of<ResourceWatcher>(), framework::InstallSystem::of<LocalGameHost>());
    // What the program's start-up does once: the server's data context and work slot replace the placeholders.
    {
      auto resources = context.get_mut<hal::HostResources>();
      resources->get_mut().server_context = kestrine::Context::create();
      resources->get_mut().server_work_slot = std::make_shared<kestrine::WorkSlot>();
    }
    context.run();
    // Joinable threads, so that every server has ended when the test does.
    context.get_mut<LocalGameHost>()->set_launcher([this](server::ServerStartParameters parameters) {
      if (inject_fatal_error) parameters.start_events.emplace_back(server::FatalServerError{"injected failure"});
      threads.emplace_back(server::run_server, std::move(parameters));
    });
  }
  ~HostedServer() override {
    if (state() == HostState::Running) context.get_mut<LocalGameHost>()->request_stop();
    // Every server of an Idle host has said it stopped or dropped its channel, so its thread is ending. One that
    // did neither would never end: it fails the test and is left behind rather than waited for.
    const bool stopped = frames_until([this] { return state() == HostState::Idle; });
    EXPECT_TRUE(stopped) << "a hosted server did not stop";
    for (std::thread& thread : threads) stopped ? thread.join() : thread.detach();
  }

  HostState state() const { return context.get<LocalGameHost>()->state(); }
  // Runs the host's side of frames until `done` holds or ten seconds have passed; returns whether it holds.
  bool frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      context.flush(framework::ReceiveFromPeers{}, framework::FlushPeers{});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  framework::Context context;
  std::vector<std::thread> threads;
  bool inject_fatal_error = false;
};

int unrequested_warnings(const logging::Capture& capture) {
  int count = 0;
  for (const logging::Line& line : capture.lines())
    if (line.level == logging::Level::warn && line.message == kStoppedUnrequested) ++count;
  return count;
}

TEST_F(HostedServer, AStopRequestEndsInIdle) {
  logging::Capture capture;
  context.get_mut<LocalGameHost>()->start({}, std::nullopt).value();
  context.get_mut<LocalGameHost>()->request_stop();
  ASSERT_TRUE(frames_until([this] { return state() == HostState::Idle; }));
  EXPECT_TRUE(capture.contains("Server stopped."));
  EXPECT_EQ(unrequested_warnings(capture), 0);
}

TEST_F(HostedServer, AFatalServerErrorEndsInIdleAndASecondGameStarts) {
  logging::Capture capture;
  inject_fatal_error = true;
  context.get_mut<LocalGameHost>()->start({}, std::nullopt).value();
  ASSERT_TRUE(frames_until([this] { return state() == HostState::Idle; }));
  EXPECT_TRUE(capture.contains("Fatal error encountered; aborting server: injected failure"));
  EXPECT_EQ(unrequested_warnings(capture), 1);

  inject_fatal_error = false;
  context.get_mut<LocalGameHost>()->start({}, std::nullopt).value();
  EXPECT_EQ(state(), HostState::Running);
  context.get_mut<LocalGameHost>()->request_stop();
  ASSERT_TRUE(frames_until([this] { return state() == HostState::Idle; }));
  EXPECT_EQ(unrequested_warnings(capture), 1);
}

TEST_F(HostedServer, EveryGameOfARunSharesTheResourcesFilledOnce) {
  kestrine::Context first_context = context.get<hal::HostResources>()->get().server_context;
  for (int game = 0; game < 2; ++game) {
    context.get_mut<LocalGameHost>()->start({}, std::nullopt).value();
    context.get_mut<LocalGameHost>()->request_stop();
    ASSERT_TRUE(frames_until([this] { return state() == HostState::Idle; }));
  }
  EXPECT_EQ(context.get<ResourceWatcher>()->changes, 1);
  EXPECT_TRUE(context.get<hal::HostResources>()->get().server_context == first_context);
}

}  // namespace
}  // namespace client::host
