/*
 * Resolves a region key to its voxel data, trying the sources in a fixed order and stopping at the
 * first hit. Keys at the lowest level go to fetch_chunk; coarser ones are looked up as rebuilt, in
 * flight, cached or stored. When the last state has dirty children, rebuild calls back into
 * fetch_region for each of them, so the recursion descends only along dirty branches. Every level
 * that finishes appends its tree to the shared rebuilt_regions list, which later lookups through
 * the same RegionLookup consult first.
 */
#include "game/server/region_loader/region_assembly.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/fatal.h"
#include "game/server/storage/records.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/voxel/downscale/command.h"

namespace region_loader {

using voxel::brick::BrickTree;
using voxel::compression_as::CompressedBrickTree;

void push_downscaled_region(RebuiltRegions& rebuilt, const chunk::RegionKey& key, kestrine::Object object) {
  rebuilt.emplace_back(key, std::move(object));
}

namespace {

base::Result<RegionData, velk::TarnlockError> fetch_chunk(RegionLookup& lookup, const chunk::RegionKey& key) {
  // The shift rounds toward negative infinity: 300 gives 1 and -1 gives -1, where dividing by 256
  // would give 0 and land in the wrong chunk.
  const glm::ivec3 position(key.x >> 8, key.y >> 8, key.z >> 8);
  if (const chunk::LoadedChunk* loaded = lookup.chunk_map.find(position)) return RegionData(Tree{loaded->tree});
  const auto& unsaved = lookup.chunk_streamer.unsaved_chunks();
  auto waiting = std::find_if(unsaved.begin(), unsaved.end(),
                              [&](const StreamedChunk& chunk) { return chunk.position == position; });
  if (waiting != unsaved.end()) {
    // An entry without a live object is answered from the compressed tree of its reading instead.
    if (waiting->chunk) return RegionData(Tree{waiting->chunk});
    return RegionData(Compressed{waiting->reading->tree()});
  }
  if (std::optional<CompressedBrickTree> cached = lookup.region_cache.get(key))
    return RegionData(Compressed{std::move(*cached)});
  std::optional<CompressedBrickTree> stored = BR_TRY(lookup.read.get<storage::SavedChunk>(storage::chunk_key(position)));
  if (!stored) return RegionData(Missing{});
  return RegionData(Compressed{std::move(*stored)});
}

// Records the rebuild of a region whose children in `dirty_children` changed since `last_state` was built.
base::Result<RegionData, velk::TarnlockError> rebuild(RegionLookup& lookup, const chunk::RegionKey& key,
                                                     const CompressedBrickTree& last_state,
                                                     std::uint8_t dirty_children) {
  kestrine::CommandBuffer buffer(kRebuildBufferLabel);
  kestrine::Object destination = lookup.gpu.allocate<BrickTree>(glm::uvec3(REGION_EXTENT));
  voxel::compression_as::decompress_to_brick_tree(buffer, last_state, destination.view<BrickTree>());
  voxel::downscale::Readers sources;
  for (unsigned octant = 0; octant < 8; ++octant) {
    // Bit n stands for octant n: a byte of 5 (binary 101) visits octants 0 and 2 only.
    if ((dirty_children & (1u << octant)) == 0) continue;
    // An error drops the buffer unsubmitted, and the sources with it.
    RegionData child = BR_TRY(fetch_region(lookup, key.child(octant)));
    // Built without it, the region would be stored clean with the child's change left out.
    if (std::holds_alternative<Busy>(child)) return RegionData(Busy{});
    // A Missing child matches neither branch and leaves its source slot unset.
    if (Tree* tree = std::get_if<Tree>(&child)) {
      sources[octant] = voxel::downscale::brick_tree_format_of(tree->object);
    } else if (Compressed* compressed = std::get_if<Compressed>(&child)) {
      // Scratch trees carry no derived formats: nothing would ever read their compressed mirror.
      kestrine::Object scratch =
          lookup.gpu.context().allocate<BrickTree>(glm::uvec3(REGION_EXTENT), std::string(kScratchTreeLabel));
      voxel::compression_as::decompress_to_brick_tree(buffer, std::move(compressed->data), scratch.view<BrickTree>());
      sources[octant] = scratch.view<BrickTree>();
    }
  }
  voxel::downscale::record_downscale(buffer, std::move(sources), voxel::downscale::brick_tree_format_of(destination));
  // The push comes after the loop's recursive fetches, which is what puts children ahead of their
  // parent in the list.
  push_downscaled_region(lookup.rebuilt_regions, key, destination);
  // Nested rebuilds submitted their buffers inside the loop, so a child's tree is written by work
  // submitted before the downscale that reads it.
  lookup.gpu.context().submit(std::move(buffer));
  return RegionData(Tree{std::move(destination)});
}

}  // namespace

base::Result<RegionData, velk::TarnlockError> fetch_region(RegionLookup& lookup, const chunk::RegionKey& key) {
  BR_ASSERT(key.lod >= chunk::kMinRegionLevel && key.lod < 32, "Region level below a chunk.");
  if (key.lod == chunk::kMinRegionLevel) return fetch_chunk(lookup, key);

  auto rebuilt = std::find_if(lookup.rebuilt_regions.begin(), lookup.rebuilt_regions.end(),
                              [&](const auto& entry) { return entry.first.to_bytes() == key.to_bytes(); });
  if (rebuilt != lookup.rebuilt_regions.end()) return RegionData(Tree{rebuilt->second});
  // A stale entry's Busy travels up through every rebuild that needs this region.
  if (auto in_flight = lookup.in_flight.find(key); in_flight != lookup.in_flight.end())
    return in_flight->second.stale ? RegionData(Busy{}) : RegionData(Tree{in_flight->second.object});

  const storage::RegionKeyBytes bytes = key.to_bytes();
  std::optional<CompressedBrickTree> data = lookup.region_cache.get(key);
  if (!data) {
    data = BR_TRY(lookup.read.get<storage::SavedRegion>(bytes));
    if (!data) return RegionData(Missing{});
  }
  // Dirtiness is read from the store even on a cache hit, because cached data may predate a
  // child's change.
  const std::optional<std::uint8_t> dirty = BR_TRY(lookup.read.get<storage::SavedRegionDirtiness>(bytes));
  if (!dirty || *dirty == 0) return RegionData(Compressed{std::move(*data)});
  return rebuild(lookup, key, *data, *dirty);
}

}  // namespace region_loader
