#pragma once
// Generation modes 3 and 4: regions copied out of a prepared map. Each tick takes at most `budget` keys as one
// batch, records one fill command per region into one buffer and submits it; the batch is announced at the start of
// the first tick at which every command of it has ended, and only then is the next batch taken. So at most one batch
// is in flight and at most `budget` regions are started per tick.
//
// The source type decides the one step per region (record_region): MapGenerationManager<BrickTreeMap> decompresses
// the map's entry for the region's aligned key, or records nothing (an empty region) when the map lacks it;
// MapGenerationManager<GvoxMapLoader> copies the region out of a voxel model file.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "framework/context.h"
#include "game/generation/bricktree_map/bricktree_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/generation_manager/region.h"
#include "game/server/settings/server_settings.h"
#include "game/timing/frame_time.h"
#include "game/voxel/brick/brick_tree.h"
#include "kestrine/kestrine.h"

namespace generation_manager {

// The batch submitted and not yet announced; never empty.
struct PendingBatch {
  std::vector<GeneratedRegion> regions;  // in pop order, keys as popped
  kestrine::Submission submission;
};

// The source a map manager copies from, and its step per region. `Map` is the manager's copy of the generator's
// source; `record` records at most one command filling `destination` for `key`.
template <class Map>
struct MapSource;

template <>
struct MapSource<generation::map::BrickTreeMap> {
  static const generation::map::BrickTreeMap* from(const TerrainGenerator& generator) {
    return generator.get_if<generation::map::BrickTreeMap>();
  }
  static void record(const generation::map::BrickTreeMap& map, kestrine::CommandBuffer& buffer,
                     const chunk::RegionKey& key, const kestrine::View<voxel::brick::BrickTree>& destination);
};

template <>
struct MapSource<generation::map::GvoxMapLoader> {
  static const generation::map::GvoxMapLoader* from(const TerrainGenerator& generator) {
    return generator.get_if<generation::map::GvoxMapLoader>();
  }
  // One "Copy map region" per key; it writes nothing where the model has no voxels.
  static void record(const generation::map::GvoxMapLoader& loader, kestrine::CommandBuffer& buffer,
                     const chunk::RegionKey& key, const kestrine::View<voxel::brick::BrickTree>& destination);
};

template <class Map>
class MapGenerationManager {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<server::ServerSettings>, framework::Mutable<GenerationQueue>,
                              framework::Shared<GeneratorHolder>, framework::Shared<hal::GpuDataContext>>;
  static constexpr auto handlers() {
    return framework::handlers(&MapGenerationManager::update_budget, &MapGenerationManager::on_tick);
  }

  // Copies the source out of the holder (which keeps its own); stops with "Terrain generator was not set to correct
  // mode." when the holder's generator is of another variant.
  MapGenerationManager(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps) {
    {
      auto holder = deps_.get<GeneratorHolder>();
      const Map* source = MapSource<Map>::from(holder->generator());
      if (source == nullptr) base::fatal(kWrongGenerator);
      source_ = *source;
    }
    read_budget();
  }

  void update_budget(const server::ServerSettingsChanged&) { read_budget(); }

  void on_tick(const timing::Tick&) {
    if (pending_) {
      const bool complete = deps_.get<hal::GpuDataContext>()->context().is_complete(pending_->submission);
      if (!complete) return;
      PendingBatch done = std::move(*pending_);
      pending_.reset();
      context_.raise(RegionsGenerated{std::move(done.regions)});
    }
    kestrine::CommandBuffer buffer("Map generation");
    std::vector<GeneratedRegion> regions;
    for (std::uint32_t taken = 0; taken < budget_; ++taken) {
      std::optional<chunk::RegionKey> key = deps_.get_mut<GenerationQueue>()->pop();
      if (!key) break;
      kestrine::Object object = allocate_region(*deps_.get<hal::GpuDataContext>());
      if (region_box_fits(*key)) {
        MapSource<Map>::record(source_, buffer, *key, object.template view<voxel::brick::BrickTree>());
      } else {
        out_of_range_.note(*key);
      }
      regions.push_back({std::move(object), *key});
    }
    if (regions.empty()) return;
    // Submitted even without commands (none of the regions in the map): such a submission is complete at once.
    kestrine::Submission submission = deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
    pending_ = PendingBatch{std::move(regions), submission};
  }

  std::uint32_t budget() const { return budget_; }
  const Map& source() const { return source_; }
  const std::optional<PendingBatch>& pending() const { return pending_; }

 private:
  void read_budget() {
    budget_ = generation_budget(deps_.get<server::ServerSettings>()->get());
  }

  framework::ContextHandle context_;
  Dependencies deps_;
  Map source_;
  std::uint32_t budget_ = 0;
  std::optional<PendingBatch> pending_;
  OutOfRangeLog out_of_range_;
};

}  // namespace generation_manager
