/*
 * Keeps a map from region key to brick tree in step with the regions the renderer's requests want,
 * at several levels of detail. Each frame it drops released regions, takes finest-level ones from
 * loaded chunks, then asks the server for what is still missing, one request at a time. Replies
 * are decompressed on the GPU into new trees, and dirty notices drop regions so that they are
 * fetched again. A bit in loaded_ must match an entry in regions_, and server_copies_ marks the
 * finest-level entries that came from the server.
 */
#include "game/chunk/visual/visual_region_loader.h"

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/log.h"
#include "game/voxel/brick/brick_tree.h"

namespace chunk {
namespace {

constexpr const char* kLogTarget = "chunk::visual";

std::uint8_t level_of(std::size_t level_index) { return static_cast<std::uint8_t>(kFinestVisualLevel + level_index); }

// Keys hold the region's minimum corner, the position times 2^level: at level 8, (2, -1, 0)
// becomes (512, -256, 0). The shift is done unsigned because coordinates may be negative;
// position_of shifts back with the sign kept.
RegionKey key_of(const glm::ivec3& position, std::uint8_t level) {
  auto shift = [level](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << level); };
  return RegionKey{shift(position.x), shift(position.y), shift(position.z), level, {}};
}

glm::ivec3 position_of(const RegionKey& key) { return glm::ivec3(key.x, key.y, key.z) >> static_cast<int>(key.lod); }

std::string describe(const RegionKey& key) {
  return fmt::format("({}, {}, {}) at level {}", key.x, key.y, key.z, key.lod);
}

// Visits every set cell of the block `key` within `mask`.
template <class F>
void for_each_bit(const BlockKey& key, std::uint64_t mask, F&& visit) {
  // Each round clears the lowest set bit. The bit index packs x in bits 0 and 1, y in 2 and 3, z
  // in 4 and 5: bit 27 is cell (3, 2, 1) of the block.
  for (; mask != 0; mask &= mask - 1) {
    const int i = __builtin_ctzll(mask);
    visit(glm::ivec3(key[0] + (i & 3), key[1] + ((i >> 2) & 3), key[2] + (i >> 4)));
  }
}

// Whether a key from the server may touch the loader's state; a bad one is skipped with a warning.
bool sound_key(const RegionKey& key) {
  // Callers check this before they turn the key's level into an array index.
  if (auto fault = region_key_fault(key)) {
    logging::warn(kLogTarget, "Skipped visual region {} from the server: {}", describe(key), *fault);
    return false;
  }
  return true;
}

}  // namespace

// The order counts: adopting before requesting marks regions a local chunk can supply as loaded,
// so the server is not asked for them.
void VisualRegionLoader::on_frame_tick(const timing::FrameTick&) {
  report_decompressions();
  release();
  adopt();
  request();
}

// Set arithmetic block by block on whole masks, so a frame in which nothing changes allocates nothing.
void VisualRegionLoader::release() {
  std::shared_lock lock(requests_mutex_);
  for (std::size_t b = 0; b < kVisualLevels; ++b) {
    const std::uint8_t level = level_of(b);
    for (const auto& [block, released] : requests_[b].released) {
      const std::uint64_t held = loaded_[b].mask(block);
      // Released cells may never have been held, or were dropped in an earlier frame. With
      // released 0110 and held 0011, 0010 is dropped and 0001 stays.
      const std::uint64_t drop = released & held;
      if (drop == 0) continue;
      loaded_[b].insert_or_assign(block, held & ~drop);
      // A bit left here would let adopt put the region back into regions_ without its loaded_ bit.
      if (b == 0) server_copies_.insert_or_assign(block, server_copies_.mask(block) & ~drop);
      for_each_bit(block, drop, [&](const glm::ivec3& position) {
        if (regions_.erase(key_of(position, level)) == 0) base::fatal(kRegionNotLoaded);
      });
    }
  }
}

void VisualRegionLoader::adopt() {
  const auto chunks = deps_.get<ChunkMap>();
  std::shared_lock lock(requests_mutex_);
  const ChunkMaskMap& wanted = requests_[0].wanted;
  bool added = false;
  const auto take_chunk = [&](const glm::ivec3& position) {
    const LoadedChunk* chunk = chunks->find(position);
    if (chunk == nullptr || !chunk->tree) base::fatal(kFailedToGetChunk);
    regions_.insert_or_assign(key_of(position, kFinestVisualLevel), chunk->tree);
    added = true;
  };
  for (const auto& [block, want] : wanted) {
    // Wanted, present as a chunk and not yet held. Server copies count as held, so they need the
    // separate pass below.
    const std::uint64_t candidates = want & chunks->loaded().mask(block) & ~loaded_[0].mask(block);
    if (candidates == 0) continue;
    loaded_[0].insert_or_assign(block, loaded_[0].mask(block) | candidates);
    for_each_bit(block, candidates, take_chunk);
  }
  // Server copies of level-8 regions whose chunk has arrived since: the chunk's object replaces them.
  if (!server_copies_.empty()) {
    // Collected first, so that server_copies_ is not changed while it is being walked.
    std::vector<std::pair<BlockKey, std::uint64_t>> replaced;
    for (const auto& [block, copies] : server_copies_) {
      const std::uint64_t now_loaded = copies & chunks->loaded().mask(block);
      if (now_loaded != 0) replaced.emplace_back(block, now_loaded);
    }
    for (const auto& [block, bits] : replaced) {
      server_copies_.insert_or_assign(block, server_copies_.mask(block) & ~bits);
      for_each_bit(block, bits, take_chunk);
    }
  }
  if (added) context_.raise(on::VisualRegionsAdded{});
}

void VisualRegionLoader::request() {
  // Cleared when a reply arrives, even an empty one. Until then missing regions would be requested
  // again each frame.
  if (awaiting_regions_) return;
  std::shared_lock lock(requests_mutex_);
  for (std::size_t b = 0; b < kVisualLevels; ++b) {
    ChunkMaskMap missing;
    for (const auto& [block, want] : requests_[b].wanted) {
      missing.insert_or_assign(block, want & ~loaded_[b].mask(block));
    }
    if (missing.empty()) continue;
    context_.raise(on::RequestRegions{level_of(b), RegionSet{std::move(missing)}});
    awaiting_regions_ = true;
    // Coarser levels wait until no finer one has anything missing.
    return;
  }
}

void VisualRegionLoader::on_regions_loaded(const on::RegionsLoaded& loaded) {
  if (loaded.regions.empty()) {
    awaiting_regions_ = false;
    return;
  }
  const auto data = deps_.get<hal::GpuDataContext>();
  kestrine::CommandBuffer buffer(kDecompressLabel);
  bool recorded = false;
  {
    std::shared_lock lock(requests_mutex_);
    for (const auto& [key, compressed] : loaded.regions) {
      if (!sound_key(key)) continue;
      const std::size_t b = key.lod - kFinestVisualLevel;
      const glm::ivec3 position = position_of(key);
      // Let go of since it was asked for: keeping it would hold memory nobody frees.
      if (!requests_[b].wanted.contains(position)) continue;
      // set_chunk marks the cell and returns whether it was set before. A chunk adopted while the
      // request was under way keeps its place, and the server's copy is ignored.
      if (loaded_[b].set_chunk(position, true)) continue;  // already held
      const kestrine::Object tree = data->allocate<voxel::brick::BrickTree>(voxel::brick::REGION_EXTENTS);
      // The region is published below before its decompression has finished; report_decompressions
      // picks up the outcome in a later frame.
      pending_.push_back({key, voxel::compression_as::decompress_to_brick_tree(
                                   buffer, compressed, tree.view<voxel::brick::BrickTree>())});
      recorded = true;
      regions_.insert_or_assign(key, tree);
      if (b == 0) server_copies_.set_chunk(position, true);
    }
  }
  if (recorded) data->context().submit(std::move(buffer));
  context_.raise(on::VisualRegionsAdded{});
  awaiting_regions_ = false;
}

void VisualRegionLoader::on_regions_dirty(const on::RegionsDirty& dirty) {
  bool dropped = false;
  for (const RegionKey& key : dirty.regions) {
    if (!sound_key(key)) continue;
    const std::size_t b = key.lod - kFinestVisualLevel;
    const glm::ivec3 position = position_of(key);
    // With the bit cleared, a region still wanted is adopted or requested again on a later tick.
    if (!loaded_[b].set_chunk(position, false)) continue;
    if (b == 0) server_copies_.set_chunk(position, false);
    regions_.erase(key);
    dropped = true;
  }
  if (dropped) context_.raise(on::VisualRegionsDropped{});
}

void VisualRegionLoader::report_decompressions() {
  for (std::size_t i = 0; i < pending_.size();) {
    const PendingDecompression& pending = pending_[i];
    if (!pending.outcome->finished()) {
      ++i;
      continue;
    }
    if (auto error = pending.outcome->error()) {
      logging::warn(kLogTarget, "Visual region {} could not be decompressed and stays empty: {}",
                    describe(pending.key), voxel::compression_as::display(*error));
    }
    // The last entry fills the gap, so i stays put to examine it next. The order of pending_ is
    // not kept.
    pending_[i] = std::move(pending_.back());
    pending_.pop_back();
  }
}

}  // namespace chunk
