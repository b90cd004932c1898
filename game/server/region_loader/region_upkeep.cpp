// The region loader's upkeep: generated regions into the cache, the idle cache's trimming, and the dirtiness of the
// coarse regions above changed chunks.
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "game/network/codec/messages.h"
#include "game/server/region_loader/region_loader.h"
#include "game/server/storage/records.h"
#include "tarnlock/lib.h"

namespace region_loader {

using voxel::compression_as::CompressionAs;

void RegionLoader::on_regions_generated(const generation_manager::RegionsGenerated& generated) {
  last_active = next_tick();
  const kestrine::Context& data = deps_.get<hal::GpuDataContext>()->context();
  {
    // One submission for all of them: their compression runs in parallel before the first wait.
    kestrine::CommandBuffer buffer(kMapLoadedRegionsLabel);
    for (const generation_manager::GeneratedRegion& region : generated.regions)
      pending_mappings.push_back(
          buffer.map_format(kestrine::ViewDescriptor<CompressionAs>::read(region.object.view<CompressionAs>())));
    data.submit(std::move(buffer));
  }
  std::vector<kestrine::Mapping<CompressionAs>> mappings = std::exchange(pending_mappings, {});
  for (std::size_t i = 0; i < mappings.size(); ++i)
    region_cache.put(generated.regions[i].key, data.wait_mapping(mappings[i])->tree);
}

void RegionLoader::trim_region_cache(const timing::Tick&) {
  const timing::Instant last_tick = deps_.get<timing::TickTimer>()->last();
  if (last_tick.saturating_since(last_active) > kCacheIdleTime) region_cache.evict_least_recent();
}

void RegionLoader::forget_gone_players(const timing::Tick&) {
  auto queue = deps_.get_mut<generation_manager::GenerationQueue>();
  auto world = deps_.get<game::world::EntityWorld>();
  for (const std::uint64_t who : queue->wanting()) {
    if (who == kStreamerWants) continue;
    if (!world->world().has<game::world::Provoker>(ecs::Entity::from_bits(who))) queue->forget(who);
  }
}

void RegionLoader::record_dirty_regions(const timing::Tick&) {
  if (changed_chunks.empty()) return;
  auto marked = mark_dirty();
  if (!marked) context_.raise(storage::FatalServerError{velk::display(marked.error())});
}

base::Result<void, velk::TarnlockError> RegionLoader::mark_dirty() {
  auto database = deps_.get_mut<storage::DatabaseHandle>();
  auto write = tarnlock::Tarnlock::begin_write(database->database);
  if (!write) return base::Err(std::move(write).error());
  const std::vector<glm::ivec3> changed = std::exchange(changed_chunks, {});
  std::vector<chunk::RegionKey> dirty;  // in the order first seen
  absl::flat_hash_set<chunk::RegionKey> listed;
  absl::flat_hash_set<chunk::RegionKey> touched;  // every key above a changed chunk, listed or already dirty
  auto list = [&](const chunk::RegionKey& key) {
    if (listed.insert(key).second) dirty.push_back(key);
  };
  for (const glm::ivec3& position : changed) {
    chunk::RegionKey key = chunk::RegionKey::of_chunk(position);
    list(key);
    touched.insert(key);
    region_cache.remove(key);
    for (int step = 0; step < 2; ++step) {
      const unsigned level = key.lod;
      const unsigned octant = ((key.x >> level) & 1) + 2 * ((key.y >> level) & 1) + 4 * ((key.z >> level) & 1);
      const std::int32_t parent_mask = static_cast<std::int32_t>(~((2u << level) - 1));
      const chunk::RegionKey parent{key.x & parent_mask, key.y & parent_mask, key.z & parent_mask,
                                    static_cast<std::uint8_t>(level + 1), {}};
      const storage::RegionKeyBytes bytes = parent.to_bytes();
      const std::optional<std::uint8_t> old = BR_TRY(write->get<storage::SavedRegionDirtiness>(bytes));
      const std::uint8_t was = old.value_or(0);
      BR_TRY(write->insert<storage::SavedRegionDirtiness>(bytes, static_cast<std::uint8_t>(was | (1u << octant))));
      if (was == 0) list(parent);
      touched.insert(parent);
      key = parent;
    }
  }
  BR_TRY(std::move(*write).commit());
  // A rebuild under way missed this change: stored still dirty. An answer still waiting would carry the state
  // from before it after the RegionsDirty that tells of it; the region leaves it and the client asks again.
  for (auto& [key, rebuild] : rebuilds_in_flight)
    if (touched.contains(key)) rebuild.stale = true;
  for (PendingAnswer& answer : pending_answers)
    std::erase_if(answer.regions, [&](const AnswerRegion& region) { return touched.contains(region.key); });
  context_.raise(::chunk::on::RegionsDirty{std::move(dirty)});
  return {};
}

}  // namespace region_loader
