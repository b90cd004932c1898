#include "game/server/server.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/fatal.h"
#include "base/log.h"
#include "base/memory.h"
#include "game/network/tcp/listener.h"
#include "game/server/server_network/events.h"
#include "game/visual/sky.h"

namespace server {

Server::Server(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps), sleeper_([](timing::Duration duration) {
        if (duration.is_zero()) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(duration.as_nanos())));
        }
      }) {
  // The same lists and order as every client's, so wire indices agree.
  deps_.get_mut<network::ecs::ComponentSyncRegistry>()->lists_mut() = network::ecs::build_synchronizer_lists();
  context_.raise(timing::SetTickInterval{kServerTickInterval});
  auto world = deps_.get_mut<game::world::EntityWorld>();
  visual::spawn_sky(world->world_mut());
}

// Full cloud cover on the first entity with a SkyboxDayCycle.
void Server::on_server_startup(const ServerStartup&) {
  auto world = deps_.get_mut<game::world::EntityWorld>();
  ecs::World& entities = world->world_mut();
  std::optional<ecs::Entity> sky;
  entities.for_each<const game::world::SkyboxDayCycle&>([&](ecs::Entity entity, const game::world::SkyboxDayCycle&) {
    if (!sky) sky = entity;
  });
  if (!sky) base::fatal(kNoSkylight);
  game::world::SkyboxClouds clouds = visual::start_clouds();
  clouds.density = 1.0f;
  entities.insert(*sky, clouds);
}

void Server::on_fatal_error(const FatalServerError& error) {
  logging::error(kLogTarget, "Fatal error encountered; aborting server: {}", error.text);
  stop_requested_ = true;
}

void Server::on_loop_step(const ServerLoopStep&) {
  if (stop_requested_) {
    // The batch also writes the notice out: no later tick flushes the peers, and the host waits for it. The port is
    // freed first: a host told of the stop may open the same port again before this context is gone.
    context_.raise(framework::EventBatch(network::tcp::CloseTcpListener{}, ServerStopped{},
                                         framework::Deferred(framework::FlushPeers{})));
    context_.raise(RequestExit{});
    logging::info(kLogTarget, "Server stopped.");
    return;
  }
  auto timer = deps_.get<timing::TickTimer>();
  const timing::Instant now = deps_.get<timing::ClockSource>()->now();
  if (timer->last() + timer->interval() < now) context_.raise(timing::UpdateTimers{});
}

void Server::on_tick(const timing::Tick&) {
  // The world clock's step in a batch of its own: the WorldTimeChanged it raises (and the SetTime to every player)
  // is then handled before the network phases and goes out with this tick's flush, not behind the whole tick.
  context_.raise(framework::EventBatch(
      framework::EventBatch(AdvanceWorldTime{}), debug::TimingCycleStart{}, debug::TimingSpan{"network read"},
      framework::EventBatch(framework::ReceiveFromPeers{}, framework::PollTasks{}), debug::TimingSpan{"network send"},
      framework::EventBatch(server_network::SendUpdates{}),
      debug::TimingSpan{"pool flush"}, framework::FlushPeers{}, debug::TimingReport{false},
      framework::EventBatch(AwaitNextTick{})));
}

void Server::on_await_next_tick(const AwaitNextTick&) {
  auto timer = deps_.get<timing::TickTimer>();
  const auto clock = deps_.get<timing::ClockSource>();
  const timing::Instant deadline = timer->last() + timer->interval();
  timing::Instant now = clock->now();
  // What this thread freed stays with it until it collects, wherever it was freed; nobody else can give it back.
  if (deadline > now && deadline - now >= kGiveBackSlack) {
    base::give_back_if_asked(std::chrono::nanoseconds(static_cast<std::int64_t>((deadline - now).as_nanos() / 2)));
    now = clock->now();
  }
  sleeper_(deadline > now ? deadline - now : timing::Duration::zero());
}

}  // namespace server
