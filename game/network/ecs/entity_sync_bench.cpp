// The server's entity synchronisation over 10,000 entities with 16 players among them: change detection of an
// unchanged world, the full pass alone, and three ticks of sync runs of which one has the full pass. Per-entity
// time and the bytes one full pass puts on the wire per entity (one shared message goes to every player;
// `bytes_all_players` is what 16 players receive).

#include <benchmark/benchmark.h>

#include <memory>

#include "game/network/codec/messages.h"
#include "game/network/codec/payload_encoder.h"
#include "game/network/ecs/server_entity_sync.h"

namespace network::ecs {
namespace {

using namespace game::world;

constexpr int kPlayers = 16;

void populate(::ecs::World& world, int entities) {
  world.spawn(Skybox{}, SkyboxClouds{}, SkyboxFog{}, Transform{});
  for (int i = 0; i < kPlayers; ++i)
    world.spawn(Transform{{i * 256, 0, 0}}, Velocity{{1, 0, 0}, {}}, Player{}, Collider::kNone);
  for (int i = kPlayers + 1; i < entities; ++i)
    world.spawn(Transform{{i * 256, 64, i}}, Velocity{}, InanimateObject{}, Collider::kNone, game::voxel::VoxelVolume{});
}

void per_entity(benchmark::State& state, double entities) {
  state.counters["per_entity"] =
      benchmark::Counter(entities, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChangeDetectionUnchanged(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ::ecs::World world;
  populate(world, n);
  const SynchronizerLists lists = build_synchronizer_lists();
  TrackingStore current, previous;
  std::uint64_t tick = 1;
  detect_changes(lists, tick, previous, world, current);
  for (auto _ : state) {
    current.swap(previous);
    detect_changes(lists, ++tick, previous, world, current);
    previous.clear();
  }
  per_entity(state, n);
}
BENCHMARK(BM_ChangeDetectionUnchanged)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The full pass alone: a record per entity, the delta components written into them, the list made shareable.
void BM_FullPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ::ecs::World world;
  populate(world, n);
  const SynchronizerLists lists = build_synchronizer_lists();
  RecordCollection records;
  for (auto _ : state) {
    records.reset(world.size());
    world.for_each_entity([&](::ecs::Entity e) { records.push(e, 1, RecordKind::Delta); });
    std::uint32_t index = 0;
    for (const auto& s : lists.delta_synchronizers) s->write_all(index++, records, world);
    RecordList list = RecordList::shared(records.take());
    benchmark::DoNotOptimize(list);
  }
  per_entity(state, n);
}
BENCHMARK(BM_FullPass)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Three ticks on schedule, as the server makes them: three sync runs of which one has the full pass.
void BM_ThreeTicksWithOneFullPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto clock = std::make_shared<timing::ManualClock>();
  framework::Context side;
  side.flush(framework::InstallSystem::of<timing::ClockSource>());
  side.get_mut<timing::ClockSource>()->set_clock(clock);
  side.flush(framework::InstallSystem::of<ServerEntitySync>(), timing::SetTickInterval{{0, 25'000'000}});
  side.get_mut<ComponentSyncRegistry>()->lists_mut() = build_synchronizer_lists();
  populate(side.get_mut<EntityWorld>()->world_mut(), n);
  side.run();
  const auto run = [&] {
    clock->advance({0, 25'000'000});
    side.flush(timing::UpdateTimers{}, SyncEntities{});
  };
  run();  // the first run sends every tracked entity whole
  for (auto _ : state) {
    run();
    run();
    run();
  }
  per_entity(state, n);

  // The bytes of one full pass, as every player receives it.
  on::SynchronizeEntities message;
  {
    ::ecs::World& world = side.get_mut<EntityWorld>()->world_mut();
    RecordCollection records;
    records.reset(world.size());
    world.for_each_entity([&](::ecs::Entity e) { records.push(e, 1, RecordKind::Delta); });
    const SynchronizerLists lists = build_synchronizer_lists();
    std::uint32_t index = 0;
    for (const auto& s : lists.delta_synchronizers) s->write_all(index++, records, world);
    message.records = RecordList::shared(records.take());
  }
  std::vector<std::uint8_t> payload;
  codec::VectorSink sink(payload);
  codec::PayloadEncoder encoder(sink);
  codec::encode_payload(encoder, codec::Message(message));
  encoder.flush();
  state.counters["bytes_per_entity"] = static_cast<double>(payload.size()) / n;
  state.counters["bytes_all_players"] = static_cast<double>(payload.size()) * kPlayers;
}
BENCHMARK(BM_ThreeTicksWithOneFullPass)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace network::ecs
