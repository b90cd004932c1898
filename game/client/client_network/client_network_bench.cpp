// One session step of a connected client with N replicated entities moving between snapshots: the snapshot of the
// local player, the blend of every entity's Transform, the re-application of the local player's state and the chunk
// step (no chunks loaded). N = 0 is the step's fixed cost. Per-entity time in `per_entity`.

#include <benchmark/benchmark.h>

#include "framework/context.h"
#include "framework/peer_pool.h"
#include "game/client/client_network/server_link.h"
#include "game/network/ecs/client_network_setup.h"
#include "game/world/components.h"

namespace client_network {
namespace {

using game::world::Transform;
using game::world::Velocity;

void BM_SessionStep(benchmark::State& state) {
  const auto entities = static_cast<int>(state.range(0));
  framework::Context context;
  context.flush(framework::InstallSystem::of<network::ecs::ClientNetworkSetup>(),
                framework::InstallSystem::of<ServerLink>());
  auto [ours, theirs] = framework::create_channel_pair();
  context.get_mut<ServerLink>()->connect(context.get<framework::PeerPool>()->add_peer(std::move(ours)));
  const ecs::Entity player{0, 1};
  context.get_mut<client::state::GameContext>()->set_player(player);
  {
    auto world = context.get_mut<game::world::EntityWorld>();
    world->world_mut().spawn_at(player, Transform{{512, 61440, 512}}, Velocity{}, game::world::Player{});
    for (int i = 0; i < entities; ++i)
      world->world_mut().spawn(Transform{{i * 256, 64, i}}, Velocity{{1.0f, 0.0f, 0.0f}, {}});
  }
  // A snapshot received: every entity starts a blend.
  context.flush(network::ecs::EntitySnapshotReceived{});
  for (auto _ : state) context.flush(client::state::SessionStep{});
  state.counters["per_entity"] = benchmark::Counter(static_cast<double>(state.iterations()) * (entities + 1),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SessionStep)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace client_network
