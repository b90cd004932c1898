// The server's and a client's entity synchronisation joined, in-process and over a loopback TCP connection: what
// happens on the server shows on the client within three ticks.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "framework/peer.h"
#include "game/network/ecs/client_entity_sync.h"
#include "game/network/ecs/client_network_setup.h"
#include "game/network/ecs/server_entity_sync.h"
#include "game/network/tcp/tcp_test_support.h"

namespace network::ecs {
namespace {

using game::world::Player;
using game::world::Skybox;
using game::world::Transform;
using game::world::Velocity;
using timing::Duration;

// The server's outgoing entity messages, in order, as they would be sent.
struct Outbox {
  using Dependencies = framework::Dependencies<framework::Shared<ServerEntitySync>>;
  // Handlers append in the order the events are handled, so delivery later replays the server's
  // own sequence.
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<on::RefreshEntities>(
            [](Outbox& o, const on::RefreshEntities& m) { o.messages.push_back(framework::Message::make(m)); }),
        framework::on<on::SynchronizeEntities>(
            [](Outbox& o, const on::SynchronizeEntities& m) { o.messages.push_back(framework::Message::make(m)); }),
        framework::on<TargetedRefreshEntities>([](Outbox& o, const TargetedRefreshEntities& m) {
          // Keeps only the inner message and drops its target, since the fixture has a single
          // client to deliver to.
          o.messages.push_back(framework::Message::make(m.message));
        }));
  }
  // The parameter is unused, but declaring the dependency brings ServerEntitySync into the
  // context: the fixture installs only this type.
  explicit Outbox(Dependencies) {}
  std::vector<framework::Message> messages;
};
struct ClientOutbox {
  using Dependencies = framework::Dependencies<framework::Shared<ClientEntitySync>>;
  // Collects the client's refresh requests until tick carries them to the server.
  static constexpr auto handlers() {
    return framework::handlers(framework::on<on::EntityRefreshNeeded>(
        [](ClientOutbox& o, const on::EntityRefreshNeeded& m) { o.messages.push_back(framework::Message::make(m)); }));
  }
  explicit ClientOutbox(Dependencies) {}
  std::vector<framework::Message> messages;
};

// Carries messages from one side to the other; the in-process one hands them over as they are.
using Carry = std::function<std::vector<framework::Message>(std::vector<framework::Message>, bool to_client)>;

// Ignores the direction, as nothing is encoded or limited on this path.
std::vector<framework::Message> in_process(std::vector<framework::Message> messages, bool) { return messages; }

// Over one loopback connection: framed, written, read back and decoded with each side's limits.
class Loopback {
 public:
  Loopback() {
    auto pair = tcp::testing::connect_pair();
    // Each end decodes with the limits of the side that reads there, so server_ reads what the
    // client sent.
    server_ = tcp::testing::stream_over(std::move(pair.server), codec::DecodeLimits::server());
    client_ = tcp::testing::stream_over(std::move(pair.client), codec::DecodeLimits::client());
  }
  // Sends and flushes the whole batch before reading, then waits for as many messages as went in.
  // An empty batch returns an empty list at once.
  std::vector<framework::Message> carry(std::vector<framework::Message> messages, bool to_client) {
    tcp::TcpMessageStream& from = to_client ? *server_ : *client_;
    tcp::TcpMessageStream& to = to_client ? *client_ : *server_;
    for (const auto& m : messages) EXPECT_TRUE(from.send(m).has_value());
    EXPECT_TRUE(from.flush().has_value());
    std::vector<framework::Message> out;
    EXPECT_TRUE(tcp::testing::eventually([&] {
      while (out.size() < messages.size()) {
        auto received = to.receive();
        // Nothing to read yet and a failed receive both end this try. Messages already read stay
        // in `out`, which lives outside the lambda, so a further try continues from there.
        if (!received.has_value() || !received->has_value()) return false;
        out.push_back((*received)->message);
      }
      return true;
    }));
    return out;
  }

 private:
  std::unique_ptr<tcp::TcpMessageStream> server_;
  std::unique_ptr<tcp::TcpMessageStream> client_;
};

// The parameter chooses the carrier: true for the loopback connection, false for handing messages
// over directly.
class Replication : public testing::TestWithParam<bool> {
 protected:
  Replication() {
    server.flush(framework::InstallSystem::of<timing::ClockSource>());
    // The manual clock is in place before the Outbox brings in the entity sync, so the server's
    // timing starts on it.
    server.get_mut<timing::ClockSource>()->set_clock(clock);
    server.flush(framework::InstallSystem::of<Outbox>(), timing::SetTickInterval{Duration{0, 25'000'000}});
    server.get_mut<ComponentSyncRegistry>()->lists_mut() = build_synchronizer_lists();
    // Handles the change event raised by filling the lists, so the entity sync has its copies
    // before the first tick.
    server.run();
    if (GetParam()) {
      loopback = std::make_unique<Loopback>();
      carry = [this](std::vector<framework::Message> m, bool to_client) {
        return loopback->carry(std::move(m), to_client);
      };
    } else {
      carry = in_process;
    }
  }
  // The client's systems are installed only here, so a test can let the server run for some ticks
  // first.
  void join() {
    client.flush(framework::InstallSystem::of<ClientNetworkSetup>(), framework::InstallSystem::of<ClientOutbox>());
    joined = true;
  }
  // One server tick with its sync run, everything it sent applied on the client, and the client's refresh request
  // answered and applied.
  void tick() {
    // One nanosecond more than the 25 ms tick interval, so every call moves the clock past a full
    // interval.
    clock->advance(Duration{0, 25'000'001});
    server.flush(timing::UpdateTimers{}, SyncEntities{});
    if (!joined) {
      // Without a client the messages are thrown away, not kept for later, so a late joiner really
      // has missed them.
      server.get_mut<Outbox>()->messages.clear();
      return;
    }
    deliver_to_client();
    // The exchange leaves the outbox empty, so no request is carried twice.
    auto requests = carry(std::exchange(client.get_mut<ClientOutbox>()->messages, {}), false);
    for (const auto& m : requests) {
      const auto& entities = m.get<on::EntityRefreshNeeded>()->entities;
      // The request is raised as if it came from `player`, and the server's answer lands in the
      // Outbox during this flush.
      server.flush(EntityRefreshRequested{player, {entities.begin(), entities.end()}});
    }
    // Delivers the answers within the same tick, so a refresh costs no extra tick in the count of
    // ticks_until.
    deliver_to_client();
  }
  void deliver_to_client() {
    for (const auto& m : carry(std::exchange(server.get_mut<Outbox>()->messages, {}), true)) {
      // Each message is raised and run on its own, so its effects are complete before the next one
      // is applied.
      client.handle().raise(m.as_event());
      client.run();
    }
  }
  ::ecs::World& server_world() { return server.get_mut<game::world::EntityWorld>()->world_mut(); }
  ::ecs::World& client_world() { return client.get_mut<game::world::EntityWorld>()->world_mut(); }
  // Ticks until `shown` holds on the client, at most three; the number of ticks it took, or 0.
  int ticks_until(const std::function<bool()>& shown) {
    // The condition is tested only after a tick, so one that already holds still gives 1, and 0 is
    // left to mean it never held.
    for (int i = 1; i <= 3; ++i) {
      tick();
      if (shown()) return i;
    }
    return 0;
  }

  // Only the server's context is set to this clock.
  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context server;
  framework::Context client;
  std::unique_ptr<Loopback> loopback;
  Carry carry;
  bool joined = false;
  // Names the requester in the refresh requests; the tests spawn no entity specially for it.
  const Entity player{0, 1};
};

// The client is queried with the server's identifier throughout, so the test also requires both
// worlds to use the same index and generation.
TEST_P(Replication, SpawnMoveChangeAndDespawnShowOnTheClientWithinThreeTicks) {
  join();
  const Entity e = server_world().spawn(Transform{{256, 0, 0}}, Velocity{{1, 0, 0}, {}}, Player{}, Skybox{});
  EXPECT_GT(ticks_until([&] { return client_world().has<Skybox>(e) && client_world().has<Transform>(e); }), 0);
  EXPECT_TRUE(client_world().has<Player>(e));

  server_world().get<Transform>(e)->position.x = 512;
  EXPECT_GT(ticks_until([&] {
              const Transform* t = client_world().get<Transform>(e);
              // The pointer is checked first, so a missing component counts as not yet shown and
              // the wait goes on.
              return t != nullptr && t->position.x == 512;
            }),
            0);

  server_world().get<Skybox>(e)->sun_size = 2.0f;
  EXPECT_GT(ticks_until([&] {
              const Skybox* s = client_world().get<Skybox>(e);
              return s != nullptr && s->sun_size == 2.0f;
            }),
            0);

  server_world().despawn(e);
  // Looks for the entity itself and not for its components, so an emptied entity left behind would
  // fail.
  EXPECT_GT(ticks_until([&] { return !client_world().contains(e); }), 0);
}

TEST_P(Replication, ALateJoinerAsksForWhatItMissedAndGetsIt) {
  // Neither entity is changed after it is spawned, so the client cannot get them through a later
  // edit.
  const Entity sky = server_world().spawn(Skybox{}, Transform{});
  const Entity moving = server_world().spawn(Transform{{7, 0, 0}});
  for (int i = 0; i < 4; ++i) tick();  // the sky's refresh went out before this client was there
  join();
  EXPECT_GT(ticks_until([&] { return client_world().has<Skybox>(sky) && client_world().contains(moving); }), 0);
  // The request must also be settled: having the components is not enough if the client still
  // waits for an answer.
  EXPECT_FALSE(client.get<ClientEntitySync>()->refresh_outstanding());
}

// Bool() yields false and true, so each of the two tests runs once per carrier, four runs in all.
INSTANTIATE_TEST_SUITE_P(InProcessAndTcp, Replication, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "InProcess"; });

}  // namespace
}  // namespace network::ecs
