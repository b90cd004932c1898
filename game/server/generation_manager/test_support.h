#pragma once
// A server context for the generation tests: the server's data context with the compressed mirror, served by a
// worker pool, a recorder of every RegionsGenerated, and reading a region's tree back.

#include <memory>
#include <vector>

#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/timing/frame_time.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compression_as.h"
#include "kestrine/kestrine.h"

namespace generation_manager::testing {

// Keeps every announcement it sees, in order.
class RegionsRecorder {
 public:
  static constexpr auto handlers() { return framework::handlers(&RegionsRecorder::on_regions_generated); }
  void on_regions_generated(const RegionsGenerated& event) { events.push_back(event); }
  std::vector<RegionsGenerated> events;
};

inline RegionKey key(int x, int y, int z, std::uint8_t lod = 8, std::uint8_t extra = 0) {
  RegionKey k{x, y, z, lod, {}};
  k.reserved[2] = extra;
  return k;
}

class ServerFixture {
 public:
  explicit ServerFixture(std::size_t workers = 2) {
    pool_.add_context(kestrine_);
    pool_.start(workers);
    server.flush(framework::InstallSystem::of<hal::GpuDataContext>(), framework::InstallSystem::of<GenerationQueue>(),
                 framework::InstallSystem::of<RegionsRecorder>());
    server.get_mut<hal::GpuDataContext>()->set_context(kestrine_, voxel::compression_as::compression_as_provider(0));
  }

  const kestrine::Context& kestrine() const { return kestrine_; }
  void push(std::uint32_t priority, const RegionKey& k) { server.get_mut<GenerationQueue>()->push(priority, k); }
  void tick() { server.flush(timing::Tick{}); }
  const std::vector<RegionsGenerated>& events() const { return server.get<RegionsRecorder>()->events; }

  // The tree once every command submitted so far that writes it has run.
  voxel::brick::BrickTree read(const kestrine::Object& object) const {
    kestrine::CommandBuffer buffer("Read back");
    auto mapping = buffer.map_format(
        kestrine::ViewDescriptor<voxel::brick::BrickTree>::read(object.view<voxel::brick::BrickTree>()));
    kestrine_.submit(std::move(buffer));
    voxel::brick::BrickTree copy;
    {
      auto tree = kestrine_.wait_mapping(mapping);
      copy = *tree;
    }
    return copy;
  }

  // Dropped in reverse: the systems (holding objects) first, then the pool's workers, then the Kestrine context.
 private:
  kestrine::Context kestrine_ = kestrine::Context::create();
  kestrine::WorkerPool pool_;

 public:
  framework::Context server;
};

}  // namespace generation_manager::testing
