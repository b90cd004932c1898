/*
 * Runs the complete server on the test thread, driven by a manual clock, and at the end also on
 * its own thread through run_server. The fixture puts the clock and the graphics data context in
 * place before it installs the server, then replaces the sleeper, so that no test really sleeps
 * between ticks. A test moves the clock and flushes ServerLoopStep, which runs a tick if one is
 * due, or raises timing::Tick itself where the schedule does not matter. Clients are in-memory
 * channels or loopback sockets. Waits for sockets and threads use the real steady clock with a
 * limit.
 */
#include "game/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/memory.h"
#include "game/network/tcp/channel.h"
#include "game/network/tcp/listener.h"
#include "game/network/tcp/message_stream.h"
#include "game/network/tcp/socket.h"
#include "game/server/server_thread.h"
#include "game/visual/sky.h"
#include "velk/page_store/test_backend.h"

namespace server {
namespace {

using timing::Duration;

// Receives until a message of type M arrives (true) or the stream fails or the time is up (false); names what came.
template <class M>
bool receive_until(framework::MessageStream& stream, std::vector<std::string>& seen, std::chrono::seconds limit) {
  // Measured in real time, independent of the manual clock that drives the fixture's server.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto received = stream.receive();
    if (!received) return false;
    // An empty result means that the channel is open but has nothing yet; the short sleep lets the
    // other thread work instead of spinning.
    if (!*received) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The wanted message is named as well, so it is the last entry on success. The messages before
    // it are consumed, and only their type names remain.
    seen.emplace_back((*received)->message.type_name());
    if ((*received)->message.is<M>()) return true;
  }
  return false;
}

// A server root on the test thread with a manual clock and recorded sleeps.
class ServerRoot : public testing::Test {
 protected:
  // The order matters. Installing the server already raises the timer's first tick, so the clock
  // and the data context have to be set by then; a server installed earlier would take its start
  // from another clock.
  ServerRoot() {
    side.flush(framework::InstallSystem::of<timing::ClockSource>(), framework::InstallSystem::of<ExitRequest>(),
               framework::InstallSystem::of<hal::GpuDataContext>());
    side.get_mut<timing::ClockSource>()->set_clock(clock);
    // As the server thread does: every object carries its compressed mirror, which the region loader and the chunk
    // synchronisation read.
    side.get_mut<hal::GpuDataContext>()->set_context(kestrine::Context::create(),
                                                     voxel::compression_as::compression_as_provider(0));
    side.flush(framework::InstallSystem::of<Server>());
    // Records the requested duration and returns at once, without moving the manual clock. The
    // tests see how long the server wanted to sleep and advance the time themselves.
    side.get_mut<Server>()->set_sleeper([this](Duration d) { sleeps.push_back(d); });
    sleeps.clear();
  }
  std::uint64_t ticks() const { return side.get<timing::TickTimer>()->tick_count(); }
  // The time the next tick is due. last() follows the schedule, not the moment a tick really ran,
  // so a late tick does not push the following ones back.
  timing::Instant deadline() const {
    auto timer = side.get<timing::TickTimer>();
    return timer->last() + timer->interval();
  }

  // Shared with the ClockSource in the context: moving it here moves the server's time.
  std::shared_ptr<timing::ManualClock> clock = std::make_shared<timing::ManualClock>();
  framework::Context side;
  std::vector<Duration> sleeps;
};

TEST_F(ServerRoot, TicksRunOnAFixedScheduleAndCatchUpBackToBack) {
  EXPECT_EQ(side.get<timing::TickTimer>()->interval(), kServerTickInterval);
  // One row per situation of the loop. A sleep is recorded once per tick, so the length of the
  // expected list is also the number of ticks.
  struct Case {
    const char* what;
    Duration past_deadline;  // how far the clock is moved past the next deadline (zero: exactly to it)
    bool before;             // the clock stops short of the deadline
    std::vector<Duration> expected_sleeps;
  };
  const Duration I = kServerTickInterval;
  const Duration one = Duration::from_nanos(1);
  // A tick is due only strictly after its deadline, so the equal case records nothing. Being 1 ns
  // late leaves 25 ms minus 1 ns to sleep. The stall puts the clock 100 ms and 1 ns after the last
  // tick: the deadlines at 25, 50 and 75 ms are followed by another one already missed, so three
  // sleeps are zero, and the fourth tick has 25 ms minus 1 ns until 125 ms. After more than a
  // second the missed ticks are dropped, and one tick is followed by a full interval.
  const Case cases[] = {
      {"not due", Duration::from_millis(10), true, {}},
      {"equal deadline", Duration::zero(), false, {}},
      {"just due", one, false, {Duration::from_nanos(25'000'000 - 1)}},
      {"three-interval stall", Duration::from_nanos(75'000'000 + 1), false,
       {Duration::zero(), Duration::zero(), Duration::zero(), Duration::from_nanos(25'000'000 - 1)}},
      {"stall over a second", Duration::from_secs(2), false, {I}},
  };
  for (const Case& c : cases) {
    // Start every case right at a deadline that has just been met.
    clock->set(side.get<timing::TickTimer>()->last());
    sleeps.clear();
    if (c.before) {
      // The deadline is one interval ahead; stop short of it.
      clock->advance(Duration::from_millis(10));
    } else {
      clock->advance(I);
      clock->advance(c.past_deadline);
    }
    // Ten steps are more than the longest case needs. The clock stands still meanwhile, so the
    // surplus steps also show that no further tick runs.
    for (int step = 0; step < 10; ++step) side.flush(ServerLoopStep{});
    EXPECT_EQ(sleeps, c.expected_sleeps) << c.what;
  }
}

// Counts the world clock's steps and the SetTime sends they become.
struct TimeSends {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<timing::world::on::WorldTimeChanged>(
            [](TimeSends& t, const timing::world::on::WorldTimeChanged&) { ++t.steps; }),
        framework::on<framework::SendToPeer>([](TimeSends& t, const framework::SendToPeer& e) {
          // get gives null for a message of another type, so the other sends of a tick are passed
          // over.
          if (auto set = e.message.get<timing::world::on::SetTime>()) t.sent.push_back(set->time);
        }));
  }
  // Steps and sends are counted apart, so that a step without its send, or a send too many, shows
  // up.
  int steps = 0;
  std::vector<timing::world::DateTime> sent;
};

TEST_F(ServerRoot, EveryTickStepsTheWorldClockAndSendsTheTime) {
  side.flush(framework::InstallSystem::of<TimeSends>());
  // Just past a deadline: one second of loop steps then meets exactly 40 more.
  clock->set(side.get<timing::TickTimer>()->last() + Duration::from_nanos(1));
  const std::uint64_t ticks_before = ticks();
  const timing::world::DateTime before = side.get<timing::world::WorldClock>()->time();
  // The extra nanosecond from above decides the count: 1000 steps of 1 ms reach 1 s and 1 ns, just
  // past the 40th deadline of 25 ms. Without it the clock would end exactly on that deadline,
  // which is not yet due, and only 39 ticks would run.
  for (int ms = 0; ms < 1000; ++ms) {
    clock->advance(Duration::from_millis(1));
    side.flush(ServerLoopStep{});
  }
  EXPECT_EQ(ticks() - ticks_before, 40u);
  const auto& sends = side.get<TimeSends>();
  EXPECT_EQ(sends->steps, 40);
  // No player is connected, yet each step still asks for its broadcast.
  ASSERT_EQ(sends->sent.size(), 40u);
  // 40 steps of 1.2 s: 48 s of world time, and the last send carries the clock's time.
  const timing::world::DateTime now = side.get<timing::world::WorldClock>()->time();
  EXPECT_EQ(now, timing::world::checked_add(before, {48, 0}));
  EXPECT_EQ(sends->sent.back(), now);
}

TEST_F(ServerRoot, APlayerIsSentTheTimeOnEveryTickAndCannotSetIt) {
  auto [ours, theirs] = framework::create_channel_pair();
  framework::PeerHandle handle = side.get<framework::PeerPool>()->add_peer(std::move(ours));
  side.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle))});
  // Far away from the world's start in 1970, so that an accepted time could not go unnoticed.
  const timing::world::DateTime forged{2031, 5, 20, 45'005, 0};
  // Sent before the first step, so the message is already waiting in the channel when the first
  // tick reads from its peers.
  ASSERT_TRUE(theirs->send(framework::Message::make(timing::world::on::SetTime{forged})).has_value());
  ASSERT_TRUE(theirs->flush().has_value());

  clock->set(side.get<timing::TickTimer>()->last() + Duration::from_nanos(1));
  // Each round moves the clock by one whole interval and so meets exactly one deadline.
  for (int tick = 0; tick < 3; ++tick) {
    clock->advance(kServerTickInterval);
    side.flush(ServerLoopStep{});
  }
  std::vector<timing::world::DateTime> received;
  // Empties the channel: an error fails the test, an empty result ends the loop, and messages of
  // other types are skipped.
  for (;;) {
    auto message = theirs->receive();
    ASSERT_TRUE(message.has_value()) << message.error().text;
    if (!*message) break;
    if (auto set = (*message)->message.get<timing::world::on::SetTime>()) received.push_back(set->time);
  }
  const timing::world::DateTime now = side.get<timing::world::WorldClock>()->time();
  EXPECT_EQ(now.year, 1970);  // the player's time was not taken
  // Each step's SetTime goes out with its own tick's flush of the peers: the player holds the clock's time.
  ASSERT_EQ(received.size(), 3u);
  // Had the last step been left for the next tick's flush, the newest time received would be one
  // step behind the clock.
  EXPECT_EQ(received.back(), now);
}

// The phases of the ticks in the order the server handles them.
struct TickPhases {
  static constexpr auto handlers() {
    return framework::handlers(
        framework::on<timing::world::on::WorldTimeChanged>(
            [](TickPhases& p, const timing::world::on::WorldTimeChanged&) { p.seen.push_back("time changed"); }),
        framework::on<framework::SendToPeer>([](TickPhases& p, const framework::SendToPeer& e) {
          // Other messages sent during a tick are left out, as they would blur the order this test
          // is about.
          if (e.message.get<timing::world::on::SetTime>()) p.seen.push_back("SetTime sent");
        }),
        framework::on<framework::ReceiveFromPeers>(
            [](TickPhases& p, const framework::ReceiveFromPeers&) { p.seen.push_back("network read"); }),
        framework::on<framework::FlushPeers>(
            [](TickPhases& p, const framework::FlushPeers&) { p.seen.push_back("pool flush"); }));
  }
  // One flat list over all ticks, so a phase that slips into the following tick shows as a changed
  // order.
  std::vector<std::string> seen;
};

TEST_F(ServerRoot, TheWorldClocksStepIsSentBeforeTheSameTicksFlush) {
  // Installed after the server, so the first tick, which ran during the fixture's setup, is not in
  // the list.
  side.flush(framework::InstallSystem::of<TickPhases>());
  clock->set(side.get<timing::TickTimer>()->last() + Duration::from_nanos(1));
  // Two ticks, to show that the order repeats and is not peculiar to the first one after a start.
  for (int tick = 0; tick < 2; ++tick) {
    clock->advance(kServerTickInterval);
    side.flush(ServerLoopStep{});
  }
  EXPECT_THAT(side.get<TickPhases>()->seen,
              testing::ElementsAre("time changed", "SetTime sent", "network read", "pool flush",  //
                                   "time changed", "SetTime sent", "network read", "pool flush"));
}

TEST_F(ServerRoot, APlayerReceivesTheSkyWholeAndEveryEntityInFullPasses) {
  // The number of component types that are kept in step with the clients; registering another one
  // changes it.
  EXPECT_EQ(side.get<network::ecs::ComponentSyncRegistry>()->lists().size(), 10u);
  auto [ours, theirs] = framework::create_channel_pair();
  framework::PeerHandle handle = side.get<framework::PeerPool>()->add_peer(std::move(ours));
  side.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle))});
  clock->set(side.get<timing::TickTimer>()->last() + Duration::from_nanos(1));
  // With a full pass every third tick, any eight ticks in a row contain at least two, which is
  // what the comparison of watermarks below needs.
  for (int tick = 0; tick < 8; ++tick) {
    clock->advance(kServerTickInterval);
    side.flush(ServerLoopStep{});
  }
  bool sky_refreshed = false;
  std::vector<std::uint64_t> watermarks;
  for (;;) {
    auto message = theirs->receive();
    ASSERT_TRUE(message.has_value()) << message.error().text;
    if (!*message) break;
    // The sky is recognised by its size alone: a record of more than 110 bytes is taken for it. A
    // change to what is written for an entity can therefore upset this check.
    if (auto refresh = (*message)->message.get<network::ecs::on::RefreshEntities>())
      for (const auto& record : refresh->records.records()) sky_refreshed |= record.bytes.size() > 110;
    // A full pass has one record for each entity in the world. The count is compared with the
    // world as it is after the last tick, which works because no entity comes or goes in between.
    if (auto sync = (*message)->message.get<network::ecs::on::SynchronizeEntities>()) {
      watermarks.push_back(sync->watermark);
      EXPECT_EQ(sync->records.size(), side.get<game::world::EntityWorld>()->world().size());
    }
  }
  EXPECT_TRUE(sky_refreshed);
  ASSERT_GE(watermarks.size(), 2u);
  // The watermark rises by one per tick, so the distance of two passes is their distance in ticks.
  EXPECT_EQ(watermarks[1] - watermarks[0], 3u);  // a full pass every third tick
}

TEST_F(ServerRoot, TheSkyStartsWithItsValuesAndOvercastCoversIt) {
  // The day cycle component serves as the mark of a sky entity; exactly one must exist.
  std::vector<ecs::Entity> skies;
  side.get<game::world::EntityWorld>()->world().for_each<const game::world::SkyboxDayCycle&>(
      [&](ecs::Entity e, const game::world::SkyboxDayCycle&) { skies.push_back(e); });
  ASSERT_EQ(skies.size(), 1u);
  const ecs::World& world = side.get<game::world::EntityWorld>()->world();
  // The timer's first tick, raised when it is installed, already ran the day and night cycle once over the start
  // values, at the clock's start time (the clock steps after the tick's handlers).
  game::world::Skybox start_sky = visual::start_skybox();
  game::world::SkyboxClouds start_clouds = visual::start_clouds();
  visual::apply_day_cycle(visual::time_of_day(timing::world::kWorldStart), start_sky, visual::start_day_cycle(),
                          &start_clouds);
  EXPECT_EQ(*world.get<game::world::Skybox>(skies[0]), start_sky);
  EXPECT_EQ(world.get<game::world::Skybox>(skies[0])->sun_color, glm::vec4(1.0f, 1.0f, 0.717f, 1.0f));
  EXPECT_EQ(*world.get<game::world::SkyboxClouds>(skies[0]), start_clouds);
  EXPECT_EQ(world.get<game::world::SkyboxClouds>(skies[0])->density, 0.4f);
  EXPECT_EQ(*world.get<game::world::SkyboxFog>(skies[0]), (game::world::SkyboxFog{9500.0f, 4250.0f}));
  const auto& cycle = *world.get<game::world::SkyboxDayCycle>(skies[0]);
  // These are -3/√13 and -2/√13. Their squares add up to 1, so an axis of unit length has no y
  // part.
  EXPECT_NEAR(cycle.axis.x, -0.83205026f, 1e-7f);
  EXPECT_NEAR(cycle.axis.z, -0.5547002f, 1e-7f);
  // Both lists must be in order of time, and the first colour must equal the last, so that the
  // cycle closes without a jump when it starts over.
  for (const auto& list : {cycle.sun_background_keyframes, cycle.moon_background_keyframes}) {
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.time < b.time; }));
    EXPECT_EQ(list->front().color, list->back().color);
  }
  EXPECT_EQ(cycle.sun_background_keyframes->size(), 6u);
  EXPECT_EQ(cycle.moon_background_keyframes->size(), 4u);

  // Startup changes the density from 0.4 to 1 and leaves the other cloud values as they were,
  // hence the comparison of the whole component.
  side.flush(ServerStartup{});
  game::world::SkyboxClouds expected = visual::start_clouds();
  expected.density = 1.0f;
  EXPECT_EQ(*side.get<game::world::EntityWorld>()->world().get<game::world::SkyboxClouds>(skies[0]), expected);
}

TEST_F(ServerRoot, ANewProvokingRadiusRebuildsOnlyTheProvokersRanges) {
  // Counted again after the change: a server built anew would add a second sky or lose this one.
  auto skies = [&] {
    std::size_t count = 0;
    side.get<game::world::EntityWorld>()->world().for_each<const game::world::SkyboxDayCycle&>(
        [&](ecs::Entity, const game::world::SkyboxDayCycle&) { ++count; });
    return count;
  };
  ASSERT_EQ(skies(), 1u);
  // This entry and the stop request below are state that would be lost if the loader or the server
  // were built anew. Both must still be there after the radius has changed.
  side.get_mut<region_loader::RegionLoader>()->changed_chunks.push_back({7, 0, 0});
  side.flush(StopServer{});
  ASSERT_TRUE(side.get<Server>()->stop_requested());

  // Only written to the settings here; the run below is what brings it to the provoker.
  side.get_mut<ServerSettings>()->get_mut().provoking_radius = 300;
  side.run();
  EXPECT_EQ(side.get<region_loader::RegionProvoker>()->radius, 300u);
  // The offsets are derived from the radius, so they have to be recomputed along with it or the
  // provoker would go on loading the old range.
  EXPECT_EQ(side.get<region_loader::RegionProvoker>()->load_offsets, chunk::regions_in_radius(300).first);
  EXPECT_EQ(skies(), 1u);
  EXPECT_TRUE(side.get<Server>()->stop_requested());
  EXPECT_THAT(side.get<region_loader::RegionLoader>()->changed_chunks, testing::ElementsAre(glm::ivec3(7, 0, 0)));
  // The stop still happens at the next loop step, with the test's sleeper in place.
  clock->advance(Duration::from_millis(100));
  side.flush(ServerLoopStep{});
  EXPECT_TRUE(side.get<ExitRequest>()->requested);
}

TEST_F(ServerRoot, TheHostsPlayerIsAdmittedWhenTheServerIsFull) {
  // A single place, which the remote player takes, so the host's player can only get in by being
  // exempt from the limit.
  side.get_mut<ServerSettings>()->get_mut().max_players = 1;
  side.run();
  auto connect_remote = [&] {
    auto [ours, theirs] = framework::create_channel_pair();
    framework::PeerHandle handle = side.get<framework::PeerPool>()->add_peer(std::move(ours));
    side.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle))});
    // The explicit move is required: a structured binding is not moved implicitly on return, and
    // the stream cannot be copied.
    return std::move(theirs);
  };
  // Has to stay alive to the end of the test; dropping it would close the channel and free the
  // place.
  auto remote = connect_remote();
  ASSERT_EQ(side.get<server_network::ServerNetwork>()->player_count(), 1u);

  auto [host, server_end] = framework::create_channel_pair();
  // Makes this channel an administrator's, from which the AddPlayer message below is accepted.
  side.flush(administration::AddAdministrator{framework::TakeOnce<administration::Channel>(std::move(server_end))});
  auto [player_far, player_near] = framework::create_channel_pair();
  // The player's server end travels inside the message, while the test keeps player_far, so the
  // new player stays connected.
  ASSERT_TRUE(host->send(framework::Message::make(administration::notify::AddPlayer{
                                 framework::TakeOnce<administration::Channel>(std::move(player_near))}))
                  .has_value());
  ASSERT_TRUE(host->flush().has_value());
  logging::Capture capture;
  // The pass reads the administrator's message, and the same flush handles the admission that
  // follows from it.
  side.flush(framework::ReceiveFromPeers{});
  // Two players with a limit of one: the host's player is counted but not refused.
  EXPECT_EQ(side.get<server_network::ServerNetwork>()->player_count(), 2u);
  EXPECT_FALSE(capture.contains("Player refused: the server is full."));

  // Remote players are still held to the limit.
  auto refused = connect_remote();
  EXPECT_EQ(side.get<server_network::ServerNetwork>()->player_count(), 2u);
  EXPECT_TRUE(capture.contains("Player refused: the server is full."));
}

// A player that leaves makes the server ask every thread for its free memory back. The server thread answers for
// itself at the end of a tick that leaves it at least kGiveBackSlack, within half of what is left, and not at the
// end of one that leaves it less: its give-back would delay the next tick.
TEST_F(ServerRoot, APlayerLeavingAsksForFreeMemoryAndTheServerThreadGivesBackWhenItHasTime) {
  using SteadyClock = std::chrono::steady_clock;
  // Thread-local, so that other threads which are asked for their memory see false and leave the
  // counters alone. Being static, the three variables can be used in the lambda below without a
  // capture.
  static thread_local bool server_thread = false;
  static int given = 0;
  static SteadyClock::time_point deadline_given;
  // The giver is global to the process, so the previous one is kept and put back before the
  // checks.
  const base::FreeMemoryGiver before = base::set_free_memory_giver([](SteadyClock::time_point deadline) {
    if (!server_thread) return;
    ++given;
    deadline_given = deadline;
  });
  server_thread = true;
  auto [ours, theirs] = framework::create_channel_pair();
  framework::PeerHandle handle = side.get<framework::PeerPool>()->add_peer(std::move(ours));
  side.flush(framework::PeerConnected{framework::TakeOnce<framework::PeerHandle>(std::move(handle))});
  // One tick, late enough that the next is due `left_ms` after it.
  const auto tick_leaving = [&](std::uint64_t left_ms) {
    // Sets the clock to the deadline and then past it by the rest of the interval:
    // tick_leaving(20) runs its tick 5 ms late, which leaves 20 ms to the next, and
    // tick_leaving(4) runs it 21 ms late.
    clock->set(deadline());
    clock->advance(Duration::from_millis(25 - left_ms));
    side.flush(ServerLoopStep{});
  };
  tick_leaving(20);
  ASSERT_EQ(side.get<server_network::ServerNetwork>()->player_count(), 1u);
  // The starting value is taken after the first tick, so that only what the departure causes is
  // counted.
  const std::uint64_t asks = base::free_memory_asks();
  given = 0;

  // Closes the client's end; the pool notices it when the next tick reads from its peers.
  theirs.reset();
  tick_leaving(4);  // the player leaves in this tick
  EXPECT_EQ(side.get<server_network::ServerNetwork>()->player_count(), 0u);
  EXPECT_EQ(base::free_memory_asks(), asks + 1) << "the player's leaving did not ask";
  EXPECT_EQ(given, 0) << "gave back with less than kGiveBackSlack left";
  // The giver's deadline is on the real clock, although the time left is worked out from the
  // manual one. Half of 20 ms is 10 ms, counted from some moment inside the tick, so it must lie
  // between called + 10 ms and returned + 10 ms.
  const auto called = SteadyClock::now();
  tick_leaving(20);
  const auto returned = SteadyClock::now();
  server_thread = false;
  base::set_free_memory_giver(before);
  EXPECT_EQ(given, 1) << "the server thread did not give back with time left";
  EXPECT_GE(deadline_given, called + std::chrono::milliseconds(10)) << "gave back within less than half the time left";
  EXPECT_LE(deadline_given, returned + std::chrono::milliseconds(10)) << "gave back within more than half the time left";
  // The manual clock does not move during the give-back, so the full 20 ms are left to sleep.
  EXPECT_EQ(sleeps.back(), Duration::from_millis(20)) << "the sleep did not end at the next tick";
}

TEST_F(ServerRoot, FatalErrorsEachLogAndStopTheServerOnce) {
  logging::Capture capture;
  // Both errors are in one flush, so the second arrives when the stop has already been requested.
  // It is still logged, but the server stops only once.
  side.flush(FatalServerError{"store failed"}, FatalServerError{"region failed"});
  EXPECT_TRUE(side.get<Server>()->stop_requested());
  const std::uint64_t before = ticks();
  // Far enough that several ticks would be due, so the unchanged tick count is owed to the stop
  // and not to the schedule.
  clock->advance(Duration::from_millis(100));
  side.flush(ServerLoopStep{});
  EXPECT_EQ(ticks(), before);  // no tick after the stop
  EXPECT_TRUE(side.get<ExitRequest>()->requested);
  std::vector<std::string> messages;
  // Other systems log too, so only the lines with the server's own target are compared.
  for (const auto& line : capture.lines())
    if (line.target == "server") messages.push_back(line.message);
  EXPECT_THAT(messages, testing::ElementsAre("Fatal error encountered; aborting server: store failed",
                                             "Fatal error encountered; aborting server: region failed",
                                             "Server stopped."));
}

TEST_F(ServerRoot, TheListeningPortIsFreeOnceTheStopIsTold) {
  side.flush(framework::InstallSystem::of<network::tcp::TcpListenerConfig>());
  // The listener opens its port while it is being installed, so the address has to be set between
  // the two installs. Port 0 lets the system choose a free one, which keeps parallel test runs
  // apart.
  side.get_mut<network::tcp::TcpListenerConfig>()->get_mut().address = 0x7F000001;  // loopback, port 0
  side.flush(framework::InstallSystem::of<network::tcp::TcpConnectionListener>());
  // The number the system really assigned, needed to connect or listen there later.
  const auto port = side.get<network::tcp::TcpConnectionListener>()->port();
  ASSERT_TRUE(port.has_value());
  auto [host, server_end] = framework::create_channel_pair();
  side.flush(administration::AddAdministrator{framework::TakeOnce<administration::Channel>(std::move(server_end))});

  side.flush(StopServer{});
  clock->advance(Duration::from_millis(100));
  // This one step has to do the whole stop: close the listener and only then tell the
  // administrator, who may use the port as soon as the message arrives.
  side.flush(ServerLoopStep{});
  std::vector<std::string> seen;
  ASSERT_TRUE(receive_until<administration::on::ServerStopped>(*host, seen, std::chrono::seconds(10)));
  // The context still stands (the thread drops it after this step), yet the host may host on the port again.
  auto again = network::tcp::listen(network::tcp::SocketAddress::loopback(*port), network::tcp::kListenBacklog);
  EXPECT_TRUE(again.has_value()) << again.error().text;
  // The listener system is still installed but no longer holds a socket.
  EXPECT_FALSE(side.get<network::tcp::TcpConnectionListener>()->port().has_value());
}

TEST_F(ServerRoot, ARemoteClientIsToldItsPlayerOverLoopback) {
  side.flush(framework::InstallSystem::of<network::tcp::TcpListenerConfig>());
  side.get_mut<network::tcp::TcpListenerConfig>()->get_mut().address = 0x7F000001;  // loopback, port 0
  side.flush(framework::InstallSystem::of<network::tcp::TcpConnectionListener>());
  const auto port = side.get<network::tcp::TcpConnectionListener>()->port();
  ASSERT_TRUE(port.has_value());
  // Succeeds although nobody has accepted yet, since the system completes the connection and keeps
  // it in the listen backlog. That is why client and server can share one thread here.
  auto socket = network::tcp::connect(network::tcp::SocketAddress::loopback(*port), std::chrono::seconds(5));
  ASSERT_TRUE(socket.has_value());
  auto client = network::tcp::TcpMessageStream::connect_client(std::move(*socket));

  std::shared_ptr<const entity::player::on::PlayerEntered> entered;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Bytes on a real socket take real time to arrive, so the loop repeats ticks until the message
  // is there or ten seconds have passed.
  while (!entered && std::chrono::steady_clock::now() < end) {
    side.flush(timing::Tick{});  // the listener accepts on ticks; the tick flushes the peers
    auto received = client->receive();
    ASSERT_TRUE(received.has_value()) << received.error().text;
    // Stays null for other messages, and the loop then goes on with the next one.
    if (*received) entered = (*received)->message.get<entity::player::on::PlayerEntered>();
    if (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(entered, nullptr);
  // The entity the client was told must be one the server maps to a peer, not merely some entity.
  EXPECT_EQ(side.get<server_network::ServerNetwork>()->peer_of(entered->entity).has_value(), true);
}

// A client that connects and closes at once is accepted and lost in the same tick; it leaves no player behind.
TEST_F(ServerRoot, AClientThatClosesAtOnceLeavesNoPlayer) {
  side.flush(framework::InstallSystem::of<network::tcp::TcpListenerConfig>());
  side.get_mut<network::tcp::TcpListenerConfig>()->get_mut().address = 0x7F000001;  // loopback, port 0
  side.flush(framework::InstallSystem::of<network::tcp::TcpConnectionListener>());
  const auto port = side.get<network::tcp::TcpConnectionListener>()->port();
  ASSERT_TRUE(port.has_value());
  // The server's world already has entities such as the sky, so the comparison at the end is with
  // this count and not with zero.
  const std::size_t entities = side.get<game::world::EntityWorld>()->world().size();
  logging::Capture capture;
  {
    // The socket lives only in this block; leaving it closes the connection while it still waits
    // to be accepted.
    auto socket = network::tcp::connect(network::tcp::SocketAddress::loopback(*port), std::chrono::seconds(5));
    ASSERT_TRUE(socket.has_value());
  }  // closed before the server has seen it
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the log line of the acceptance. Without it the zero counts below could hold merely
  // because the server had not seen the client yet.
  while (!capture.contains("Received new TCP connection") && std::chrono::steady_clock::now() < end) {
    side.flush(timing::Tick{});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(capture.contains("Received new TCP connection"));
  // A few more ticks, so that a loss noticed only after the accepting tick is dealt with as well.
  for (int i = 0; i < 3; ++i) side.flush(timing::Tick{});
  EXPECT_EQ(side.get<framework::PeerPool>()->peer_count(), 0u);
  EXPECT_EQ(side.get<server_network::ServerNetwork>()->player_count(), 0u);
  EXPECT_EQ(side.get<game::world::EntityWorld>()->world().size(), entities);
}

TEST(ServerStore, AFailingStoreStopsTheServerInOrder) {
  // Shared with the backend that the factory creates, so faults can be set from here after the
  // server has taken the backend.
  auto disk = std::make_shared<velk::TestBackend::Disk>();
  framework::Context side;
  // The storage backend goes in before the server, so that its factory is in place when the server
  // opens its store.
  side.flush(framework::InstallSystem::of<ExitRequest>(), framework::InstallSystem::of<storage::WorldStorageBackend>(),
             framework::InstallSystem::of<hal::GpuDataContext>());
  side.get_mut<hal::GpuDataContext>()->set_context(kestrine::Context::create(),
                                                   voxel::compression_as::compression_as_provider(0));
  side.get_mut<storage::WorldStorageBackend>()->set_factory([disk] { return std::make_unique<velk::TestBackend>(disk); });
  side.flush(framework::InstallSystem::of<Server>());
  side.get_mut<Server>()->set_sleeper([](Duration) {});
  // Set only after the server is installed: opening the store has to succeed, so that the failure
  // comes while the server is running.
  disk->fail(velk::TestBackend::Op::Write);
  disk->fail(velk::TestBackend::Op::SyncData);
  // Gives the tick something to save; that is how the server comes upon the failing operations.
  side.get_mut<chunk::ChunkMap>()->load_chunk(
      {0, 0, 0}, side.get<hal::GpuDataContext>()->allocate<voxel::brick::BrickTree>(glm::uvec3(256)), true);
  logging::Capture capture;
  side.flush(timing::Tick{});
  EXPECT_TRUE(side.get<Server>()->stop_requested());
  // Only the beginning of the message is checked, as the rest depends on the backend's own error
  // text.
  EXPECT_TRUE(capture.contains("Fatal error encountered; aborting server: Error interacting with database: "));
  // The failed tick merely requests the stop; the exit is carried out by the loop step after it.
  side.flush(ServerLoopStep{});
  EXPECT_TRUE(side.get<ExitRequest>()->requested);
}

// ---- the server thread ----

TEST(ServerThread, StartsAddsTheHostsPlayerIgnoresPlayersAndStopsForTheAdministrator) {
  // Also collects what the server's thread logs, which the final check depends on.
  logging::Capture capture;
  auto [host, server_end] = framework::create_channel_pair();
  ServerStartParameters parameters;
  // The channel given at the start belongs to the administrator; players come in later through
  // AddPlayer messages on it.
  parameters.admin_stream = std::move(server_end);
  std::thread thread(run_server, std::move(parameters));
  // Whatever fails below, the server is asked to stop and joined: the test ends by itself.
  struct Joiner {
    framework::MessageStream& host;
    std::thread& thread;
    // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
    // joinable ends the process. Declared after the thread and the host's channel, this object is
    // destroyed before them, while both can still be used.
    ~Joiner() {
      (void)host.send(framework::Message::make(administration::notify::StopServer{}));
      (void)host.flush();
      // On the normal path the test has joined already, and a second join would be an error.
      if (thread.joinable()) thread.join();
    }
  } joiner{*host, thread};

  auto [player, player_server_end] = framework::create_channel_pair();
  ASSERT_TRUE(host->send(framework::Message::make(
                             administration::notify::AddPlayer{framework::TakeOnce(std::move(player_server_end))}))
                  .has_value());
  ASSERT_TRUE(host->flush().has_value());
  std::vector<std::string> seen;
  ASSERT_TRUE(receive_until<entity::player::on::PlayerEntered>(*player, seen, std::chrono::seconds(10)));
  // The player's first message must be the one that names its entity; anything sent before it
  // would appear in this list.
  EXPECT_THAT(seen, testing::ElementsAre("entity::player::on::PlayerEntered"));
  ASSERT_TRUE(receive_until<network::on::ChannelFlushed>(*player, seen, std::chrono::seconds(10)));

  // A player asking to stop is ignored: the server keeps flushing to it.
  ASSERT_TRUE(player->send(framework::Message::make(administration::notify::StopServer{})).has_value());
  ASSERT_TRUE(player->send(framework::Message::make(entity::player::notify::PlayerJump{})).has_value());
  ASSERT_TRUE(player->flush().has_value());
  // Two flushes later the server has run a whole tick since the player's messages reached it.
  for (int flush = 0; flush < 2; ++flush)
    ASSERT_TRUE(receive_until<network::on::ChannelFlushed>(*player, seen, std::chrono::seconds(10)))
        << "the server stopped flushing to the player";
  // A single look without waiting. An empty result is fine here; what must not be there is the
  // confirmation of a stop.
  auto told = host->receive();
  ASSERT_TRUE(told.has_value()) << told.error().text;  // the channel is open
  EXPECT_FALSE(told->has_value() && (*told)->message.is<administration::on::ServerStopped>());

  ASSERT_TRUE(host->send(framework::Message::make(administration::notify::StopServer{})).has_value());
  ASSERT_TRUE(host->flush().has_value());
  std::vector<std::string> host_seen;
  ASSERT_TRUE(receive_until<administration::on::ServerStopped>(*host, host_seen, std::chrono::seconds(10)));
  // Joined before the log is read, so that the thread has written its last line by then.
  thread.join();
  std::vector<std::string> server_lines;
  for (const auto& line : capture.lines())
    if (line.target == "server") server_lines.push_back(line.message);
  // Exactly one start and one stop: the player's request must not have left a second stop line.
  EXPECT_THAT(server_lines, testing::ElementsAre("Server started.", "Server stopped."));
}

}  // namespace
}  // namespace server
