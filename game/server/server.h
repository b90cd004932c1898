#pragma once
// The root system of a server context. Installing it installs every system of the server through its
// dependencies; it sets the 25 ms tick, turns each loop step of the server thread into a tick (when due) or the
// stop, raises the phases of every tick in a fixed order, and turns fatal errors into an orderly stop. Ticks run on
// a fixed schedule: one that finishes late sleeps for zero and the next loop step ticks again at once (the tick
// timer skips ahead instead after a stall of over a second). Its constructor spawns the sky; the day and night
// cycle rewrites it on every tick, and every step of the world clock reaches the players as SetTime.
//
// One tick, as one batch: AdvanceWorldTime (with the SetTime it becomes), TimingCycleStart, "network read" (ReceiveFromPeers, PollTasks),
// "network send" (SendUpdates), "pool flush" (FlushPeers), TimingReport, AwaitNextTick (the server thread's own
// give-back of free memory when the process asked and there is time for it, then the sleep).

#include <functional>
#include <string>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "framework/task_executor.h"
#include "game/chunk/chunk_map.h"
#include "game/debug/debug_timing.h"
#include "game/entity/inanimate.h"
#include "game/modding/modding.h"
#include "game/network/ecs/component_sync_registry.h"
#include "game/server/administration/administration.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/memory_give_back.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/region_loader/region_loader.h"
#include "game/server/server_network/server_network.h"
#include "game/server/settings/server_settings.h"
#include "game/server/storage/world_storage.h"
#include "game/hal/platform/exit_request.h"
#include "game/timing/tick_timer.h"
#include "game/timing/world/world_clock.h"
#include "game/visual/day_night_cycle.h"
#include "game/world/entity_world.h"

namespace server {

inline constexpr const char* kLogTarget = "server";
inline constexpr timing::Duration kServerTickInterval{0, 25'000'000};
inline constexpr const char* kNoSkylight = "No skylight was present in scene.";

// Once per iteration of the server thread's loop.
struct ServerLoopStep {};
// The last member of every tick: sleeps until the next one is due. Before that, once the process asked for its free
// memory back (MemoryGiveBack), the server thread gives back its own when at least kGiveBackSlack is left before the
// next tick, within half of what is left.
struct AwaitNextTick {};
inline constexpr timing::Duration kGiveBackSlack = timing::Duration::from_millis(5);
// The first member of every tick: the world clock moves on.
using timing::world::on::AdvanceWorldTime;
// Raised only from the start batch when the world starts overcast.
struct ServerStartup {};
// A failure of the store or the region loader; the server stops in order.
using FatalServerError = storage::FatalServerError;
using StopServer = administration::notify::StopServer;
using ServerStopped = administration::on::ServerStopped;

// The server thread's exit: set by RequestExit, read by the loop.
using hal::ExitRequest;
using hal::RequestExit;

class Server {
 public:
  // The places of the chunk and entity synchronisation come with those systems.
  using Dependencies = framework::Dependencies<
      framework::Shared<timing::world::WorldTimeStep>, framework::Shared<timing::ClockSource>,
      framework::Shared<timing::TickTimer>,
      framework::Mutable<game::world::EntityWorld>, framework::Mutable<network::ecs::ComponentSyncRegistry>,
      framework::Shared<storage::WorldStorage>,
      framework::Shared<modding::Modding>, framework::Shared<region_loader::RegionLoader>,
      framework::Shared<server_network::ServerNetwork>, framework::Shared<generation_manager::GeneratorHolder>,
      framework::Shared<framework::PeerPool>, framework::Shared<framework::TaskExecutor>,
      framework::Shared<entity::EntitySystems>, framework::Shared<visual::DayNightCycle>,
      framework::Shared<debug::DebugTiming>,
      framework::Shared<region_loader::ChunkStreamer>, framework::Mutable<chunk::ChunkMap>, framework::Shared<administration::Administration>,
      framework::Shared<ServerSettings>, framework::Shared<ExitRequest>, framework::Shared<MemoryGiveBack>>;
  static constexpr auto handlers() {
    return framework::handlers(&Server::on_stop_server, &Server::on_server_startup, &Server::on_await_next_tick,
                               &Server::on_tick, &Server::on_loop_step, &Server::on_fatal_error);
  }
  using Sleeper = std::function<void(timing::Duration)>;

  Server(framework::ContextHandle context, Dependencies deps);

  void on_stop_server(const StopServer&) { stop_requested_ = true; }
  void on_server_startup(const ServerStartup&);
  void on_await_next_tick(const AwaitNextTick&);
  void on_tick(const timing::Tick&);
  void on_loop_step(const ServerLoopStep&);
  void on_fatal_error(const FatalServerError& error);

  bool stop_requested() const { return stop_requested_; }
  // Tests record the sleeps instead of sleeping.
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  Sleeper sleeper_;
  bool stop_requested_ = false;
};

}  // namespace server
