/*
 * Drives the client manager in a real framework context, with recording stubs for the systems that
 * `Systems` names, and checks which systems exist after each event. Each stub writes to one shared
 * trace as it is built or dropped, so a test clears the trace, flushes an event and compares the
 * lines. The first tests cover the switch between menu and game and what survives it. The last two
 * add a relay, and one of them an in-process channel, to pin down the order of work inside a
 * frame. State changes go in as RequestClientState and frames as FrameTick, so the manager's own
 * handlers are exercised.
 */
#include "game/client/client_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/peer.h"

namespace client::client_manager {
namespace {

using testing::ElementsAre;

// What the stand-ins saw, in order: "+Name" when built, "-Name" when dropped, and the events they took.
std::vector<std::string>& trace() {
  // One list for the whole test program, so lines from an earlier test or context stay until
  // somebody clears them.
  static std::vector<std::string> lines;
  return lines;
}

// A stand-in for a system of a later stage: it only reports being built and dropped.
template <const char* Name>
struct Stub {
  explicit Stub(framework::ContextHandle) { trace().push_back(std::string("+") + Name); }
  ~Stub() { trace().push_back(std::string("-") + Name); }
  // A copy would write a "-Name" line with no matching "+Name" and spoil the exact comparisons.
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;
};

// Arrays with static storage, because Stub takes their address as a template argument. Each array
// therefore makes a distinct Stub type, which the context can hold and look up separately.
constexpr char kMainMenuName[] = "MainMenu";
constexpr char kNetworkSetup[] = "ClientNetworkSetup";
constexpr char kFrameDriver[] = "FrameDriver";
constexpr char kTerrainManager[] = "TerrainManager";
constexpr char kServerLink[] = "ServerLink";
constexpr char kGameInput[] = "GameInput";
constexpr char kRenderer[] = "RayMarchedRenderer";
constexpr char kInGameUi[] = "InGameUi";

// The menu keeps the player's choices; a reinstalled menu would start from its defaults again.
struct StubMainMenu : Stub<kMainMenuName> {
  using Stub::Stub;
  int choice = 0;
};

// MainMenu is the derived stub, so the context is asked for StubMainMenu and not for its base.
struct TestSystems {
  using ClientNetworkSetup = Stub<kNetworkSetup>;
  using FrameDriver = Stub<kFrameDriver>;
  using MainMenu = StubMainMenu;
  using TerrainManager = Stub<kTerrainManager>;
  using ServerLink = Stub<kServerLink>;
  using GameInput = Stub<kGameInput>;
  using RayMarchedRenderer = Stub<kRenderer>;
  using InGameUi = Stub<kInGameUi>;
};

using ClientManager = BasicClientManager<TestSystems>;
using ClientState = ClientManager::ClientState;
using InGame = ClientState::InGame;

class ClientManagerTest : public testing::Test {
 protected:
  // Clearing comes first so that the trace holds just the lines of this installation, which
  // StartsInTheMenuWithTheLongLivedSystems compares in full.
  ClientManagerTest() {
    trace().clear();
    context.flush(framework::InstallSystem::of<state::GameContext>(),
                  framework::Deferred(framework::InstallSystem::of<ClientManager>()));
  }
  // This body runs before the context member is destroyed, so the "-Name" lines of the teardown
  // come after it; the next fixture's constructor clears those.
  ~ClientManagerTest() override { trace().clear(); }

  ClientStateValue shown() const { return context.get<ClientState>()->state(); }

  framework::Context context;
};

TEST_F(ClientManagerTest, StartsInTheMenuWithTheLongLivedSystems) {
  EXPECT_EQ(shown(), state::kMainMenuState);
  // The match is exact, so it also proves that no in-game stub was built. The menu comes last
  // although ClientState stands before FrameDriver in the manager's dependencies: the screen goes
  // up after them.
  EXPECT_THAT(trace(), ElementsAre("+ClientNetworkSetup", "+FrameDriver", "+MainMenu"));
  EXPECT_TRUE(context.contains<host::LocalGameHost>());
  EXPECT_TRUE(context.contains<framework::PeerPool>());
  EXPECT_TRUE(context.contains<framework::TaskExecutor>());
  EXPECT_TRUE(context.contains<hal::GraphicsSettings>());
  EXPECT_TRUE(context.contains<hal::GpuSelection>());
  EXPECT_FALSE(context.contains<InGame>());
}

TEST_F(ClientManagerTest, TheSwitchTable) {
  struct Row {
    ClientStateValue current;
    ClientStateValue requested;
    std::vector<std::string> trace;
  };
  const std::vector<std::string> in_game_up = {"+TerrainManager", "+ServerLink", "+GameInput",
                                               "+RayMarchedRenderer", "+InGameUi"};
  // The menu must be gone before the first game system is built. The full expectation is
  // "-MainMenu" followed by the five "+" lines in the order above.
  std::vector<std::string> menu_to_game = {"-MainMenu"};
  menu_to_game.insert(menu_to_game.end(), in_game_up.begin(), in_game_up.end());
  // Dependents go before their dependencies: the newest first.
  const std::vector<std::string> game_to_menu = {"-InGameUi", "-RayMarchedRenderer", "-GameInput", "-ServerLink",
                                                 "-TerrainManager", "+MainMenu"};
  // State 0 is the menu and 1 the game. The rows with equal values expect an empty trace: asking
  // for the shown screen neither drops nor builds anything.
  const Row rows[] = {
      {0, 0, {}},
      {0, 1, menu_to_game},
      {1, 0, game_to_menu},
      {1, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int{row.current} << " -> " << int{row.requested});
    framework::Context side;
    // A fresh context for each row, so no row depends on the screen the previous one left behind.
    side.flush(framework::InstallSystem::of<state::GameContext>(),
               framework::Deferred(framework::InstallSystem::of<ClientManager>()));
    // Brings the context to the row's starting screen. For current 0 the menu is already up; for 1
    // this makes a real switch, whose lines are cleared before the request under test.
    side.flush(RequestClientState{row.current});
    trace().clear();
    side.flush(RequestClientState{row.requested});
    EXPECT_EQ(trace(), row.trace);
    EXPECT_EQ(side.get<ClientState>()->state(), row.requested);
    EXPECT_EQ(side.contains<StubMainMenu>(), row.requested == state::kMainMenuState);
    EXPECT_EQ(side.contains<InGame>(), row.requested != state::kMainMenuState);
    // Both screens leave the long-lived systems alone.
    EXPECT_TRUE(side.contains<state::GameContext>());
    EXPECT_TRUE(side.contains<host::LocalGameHost>());
  }
}

TEST_F(ClientManagerTest, TheShownMenuIsNotRebuilt) {
  // The value 7 differs from the default 0, so a rebuilt menu would show even if the trace missed
  // it.
  context.get_mut<StubMainMenu>()->choice = 7;
  trace().clear();
  context.flush(RequestClientState{state::kMainMenuState});
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(context.get<StubMainMenu>()->choice, 7);
}

TEST_F(ClientManagerTest, TwoRequestsForTheMenuInOneFrameSwitchOnce) {
  context.flush(RequestClientState{state::kInGameState});
  trace().clear();
  // The side panel's button and a lost connection in the same frame.
  context.flush(RequestClientState{state::kMainMenuState}, RequestClientState{state::kMainMenuState});
  // The first request leaves the game and builds the menu; the second finds the menu shown. A
  // count of 2 would mean the second had rebuilt it.
  EXPECT_EQ(std::count(trace().begin(), trace().end(), "+MainMenu"), 1);
  context.get_mut<StubMainMenu>()->choice = 3;
  context.flush(RequestClientState{state::kMainMenuState});
  EXPECT_EQ(context.get<StubMainMenu>()->choice, 3);
  EXPECT_EQ(shown(), state::kMainMenuState);
}

TEST_F(ClientManagerTest, LeavingTheGameDropsItsEntityWorld) {
  context.flush(RequestClientState{state::kInGameState});
  ASSERT_TRUE(context.contains<game::world::EntityWorld>());
  // Puts one entity in the world, so the size of 0 after the second switch can only come from a
  // new world.
  context.get_mut<game::world::EntityWorld>()->world_mut().spawn(1);
  context.flush(RequestClientState{state::kMainMenuState});
  EXPECT_FALSE(context.contains<game::world::EntityWorld>());
  context.flush(RequestClientState{state::kInGameState});
  EXPECT_EQ(context.get<game::world::EntityWorld>()->world().size(), 0u);
}

TEST_F(ClientManagerTest, DroppingTheStateTakesDownTheShownScreen) {
  for (ClientStateValue value : {state::kMainMenuState, state::kInGameState}) {
    framework::Context side;
    side.flush(framework::InstallSystem::of<state::GameContext>(),
               framework::Deferred(framework::InstallSystem::of<ClientManager>()));
    side.flush(RequestClientState{value});
    side.flush(framework::UninstallSystem::of<ClientManager>());
    EXPECT_FALSE(side.contains<ClientState>());
    EXPECT_FALSE(side.contains<StubMainMenu>());
    EXPECT_FALSE(side.contains<InGame>());
    // Tells something in the in-game pass only; in the menu pass the link was never installed.
    EXPECT_FALSE(side.contains<Stub<kServerLink>>());
    // Installed on its own by the start-up, the game context outlives the manager.
    EXPECT_TRUE(side.contains<state::GameContext>());
  }
}

// ---- the network phase ----

struct Ping {
  int value = 0;
};
struct Pong {
  int value = 0;
};
struct Relayed {
  int value = 0;
};
struct TaskDone {};

// Plays the server link: relays received messages as local events and answers in the session step.
class Relay {
 public:
  static constexpr auto handlers() {
    return framework::handlers(&Relay::on_ping, &Relay::on_relayed, &Relay::on_task_done, &Relay::on_session_step,
                               &Relay::on_flush);
  }
  explicit Relay(framework::ContextHandle context) : context_(std::move(context)) {}

  // Raising queues the event instead of handling it here, which is why both "relay" lines precede
  // the first "local" line.
  void on_ping(const framework::FromPeer<Ping>& from) {
    trace().push_back("relay " + std::to_string(from.message->value));
    context_.raise(Relayed{from.message->value});
  }
  void on_relayed(const Relayed& relayed) {
    trace().push_back("local " + std::to_string(relayed.value));
    context_.raise(framework::SendToPeer{framework::Message::make(Pong{relayed.value}), {server}});
  }
  void on_task_done(const TaskDone&) { trace().push_back("task"); }
  void on_session_step(const SessionStep&) {
    trace().push_back("session step");
    // Without a server the step only records itself, as in TheNetworkPhaseRunsInBothScreens. The
    // value -1 tells this answer from those to pings.
    if (server) context_.raise(framework::SendToPeer{framework::Message::make(Pong{-1}), {server}});
  }
  void on_flush(const framework::FlushPeers&) { trace().push_back("flush"); }

  framework::PeerId server;

 private:
  framework::ContextHandle context_;
};

// Ends at the first receive that yields no message, whether the outer or the inner result is
// empty. Messages other than Pong are read and discarded.
std::vector<int> drain_pongs(framework::MessageStream& stream) {
  std::vector<int> values;
  for (;;) {
    auto received = stream.receive();
    if (!received || !*received) return values;
    if (auto pong = (*received)->message.get<Pong>()) values.push_back(pong->value);
  }
}

TEST_F(ClientManagerTest, TheNetworkPhaseRelaysThenStepsThenFlushes) {
  context.flush(framework::InstallSystem::of<Relay>());
  auto [ours, theirs] = framework::create_channel_pair();
  // Held until the test ends, because the pool closes a peer once its handle is let go.
  framework::PeerHandle server = context.get<framework::PeerPool>()->add_peer(std::move(ours));
  context.get_mut<Relay>()->server = server.id();
  // The task finishes on its first poll, so "task" appears once, at the point where the frame
  // polls tasks.
  context.get<framework::TaskExecutor>()->spawn(
      [](framework::TaskEvents& events) {
        events.raise(TaskDone{});
        return framework::TaskPoll::ready;
      },
      framework::make_cancel_flag());
  ASSERT_TRUE(theirs->send(framework::Message::make(Ping{1})).has_value());
  ASSERT_TRUE(theirs->send(framework::Message::make(Ping{2})).has_value());
  // The pings now wait in the channel; nothing reads them until the tick's ReceiveFromPeers.
  ASSERT_TRUE(theirs->flush().has_value());
  trace().clear();

  context.flush(timing::FrameTick{});
  // Received messages are relayed (in arrival order) and the tasks polled before the session step; what the step
  // and the relayed events send leaves in this frame's flush.
  EXPECT_THAT(trace(), ElementsAre("relay 1", "relay 2", "task", "session step", "local 1", "local 2", "flush"));
  // The step's -1 was sent before the relayed events were handled, so it arrives first. All three
  // arrive after a single tick, which shows that the flush waited for the answers raised during
  // the batch.
  EXPECT_THAT(drain_pongs(*theirs), ElementsAre(-1, 1, 2));
}

TEST_F(ClientManagerTest, TheNetworkPhaseRunsInBothScreens) {
  context.flush(framework::InstallSystem::of<Relay>());
  for (ClientStateValue value : {state::kMainMenuState, state::kInGameState, state::kMainMenuState}) {
    context.flush(RequestClientState{value});
    trace().clear();
    // Two ticks queued together must give two complete phases, one after the other, with no step
    // or flush merged or interleaved.
    context.flush(timing::FrameTick{}, timing::FrameTick{});
    EXPECT_THAT(trace(), ElementsAre("session step", "flush", "session step", "flush")) << int{value};
  }
}

}  // namespace
}  // namespace client::client_manager
