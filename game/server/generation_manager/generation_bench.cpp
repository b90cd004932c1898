// Regions generated per second by the managers, on a pool of 4 workers, beside plain tree copies of the same count.
#include <benchmark/benchmark.h>

#include <vector>

#include "game/lab/builtin_model.h"
#include "game/lab/scene/scene.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/generation_manager/map_manager.h"
#include "game/server/generation_manager/sphere_manager.h"
#include "game/server/generation_manager/test_support.h"
#include "game/voxel/brick/copy.h"

namespace generation_manager {
namespace {

using testing::key;
using testing::ServerFixture;
using voxel::brick::BrickTree;

constexpr int kRegionsPerTick = 64;

// Waits until every object's tree has been written by all commands submitted so far.
void wait_all(const ServerFixture& f, const std::vector<kestrine::Object>& objects) {
  kestrine::CommandBuffer buffer("Wait");
  std::vector<kestrine::Mapping<BrickTree>> mappings;
  for (const auto& object : objects)
    mappings.push_back(buffer.map_format(kestrine::ViewDescriptor<BrickTree>::read(object.view<BrickTree>())));
  f.kestrine().submit(std::move(buffer));
  for (const auto& mapping : mappings) benchmark::DoNotOptimize(f.kestrine().wait_mapping(mapping)->node_count());
}

// 64 level-8 keys around the cube (a 4 x 4 x 4 block of regions), so most regions cross its surface.
std::vector<RegionKey> block_keys() {
  std::vector<RegionKey> keys;
  for (int i = 0; i < kRegionsPerTick; ++i)
    keys.push_back(key((i % 4 - 2) * 256, (i / 4 % 4 - 2) * 256, (i / 16 - 2) * 256));
  return keys;
}

void BM_SphereManagerTick(benchmark::State& state) {
  ServerFixture f(4);
  f.server.flush(framework::InstallSystem::of<GeneratorHolder>(),
                 InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator::Sphere{300.0f})});
  const auto keys = block_keys();
  for (auto _ : state) {
    for (const auto& k : keys) f.push(0, k);
    f.tick();
    std::vector<kestrine::Object> objects;
    for (const auto& region : f.server.get<testing::RegionsRecorder>()->events.back().regions)
      objects.push_back(region.object);
    wait_all(f, objects);
  }
  state.SetItemsProcessed(state.iterations() * kRegionsPerTick);
}
BENCHMARK(BM_SphereManagerTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same number of plain copies into new region objects of one region that holds a corner of the
// same cube (three of its faces).
void BM_CopyBrickTreeBaseline(benchmark::State& state) {
  ServerFixture f(4);
  kestrine::Object source = allocate_region(*f.server.get<hal::GpuDataContext>());
  {
    kestrine::CommandBuffer fill("Fill source");
    fill.record("Fill", {kestrine::ViewDescriptor<BrickTree>::write(source.view<BrickTree>(), {{0, 0, 0}, {256, 256, 256}})},
                [view = source.view<BrickTree>()](kestrine::CommandContext ctx) {
                  voxel::sdf::build_from_sdf(*ctx.view_mut(view), voxel::sdf::CubeShape{glm::vec3(300.0f)},
                                             glm::ivec3(256, 256, 256), {{glm::vec3(1.0f), kSphereInside, 0, 1}, 0});
                });
    f.kestrine().submit(std::move(fill));
  }
  for (auto _ : state) {
    kestrine::CommandBuffer buffer("Copies");
    std::vector<kestrine::Object> objects;
    for (int i = 0; i < kRegionsPerTick; ++i) {
      objects.push_back(allocate_region(*f.server.get<hal::GpuDataContext>()));
      voxel::brick::copy_brick_tree(buffer, source.view<BrickTree>(), objects.back().view<BrickTree>());
    }
    f.kestrine().submit(std::move(buffer));
    wait_all(f, objects);
  }
  state.SetItemsProcessed(state.iterations() * kRegionsPerTick);
}
BENCHMARK(BM_CopyBrickTreeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The built-in world's 160 level-8 regions through the map manager, batch after batch.
void BM_MapManagerBuiltinWorld(benchmark::State& state) {
  ServerFixture f(4);
  f.server.flush(framework::InstallSystem::of<server::ServerSettings>(),
                 framework::InstallSystem::of<GeneratorHolder>(),
                 InitializeTerrainGenerator{GeneratorSlot(TerrainGenerator(lab::load_builtin_model()))});
  const auto keys = lab::grid_keys(8);
  for (auto _ : state) {
    for (const auto& k : keys) f.push(0, k);
    const std::size_t before = f.events().size();
    std::size_t announced = 0;
    while (announced < keys.size()) {
      f.tick();
      announced = 0;
      for (std::size_t e = before; e < f.events().size(); ++e) announced += f.events()[e].regions.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_MapManagerBuiltinWorld)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace generation_manager
