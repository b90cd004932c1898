#pragma once
// Where the data of one region comes from during a region request. A chunk (level 8) is taken live from the chunk
// map, from the streamer's modified chunks not yet stored, from the region cache or from "SavedChunk". A coarser
// region comes from the regions already rebuilt for this request, the cache or "SavedRegion"; when its
// "SavedRegionDirtiness" byte names changed children, it is rebuilt first: its last state is decompressed into a new
// tree and each changed child, fetched the same way, is downscaled into its octant (children before parents, so a
// dirty level-9 child is rebuilt and listed before its level-10 parent). Octants of clean or missing children keep
// the last state.
//
// fetch_region only records and submits Kestrine commands; the caller reads rebuilt regions back through their
// compressed mirror, stores them once that is ready and releases them. Until then a rebuilt region is in flight: a
// later request takes it from there rather than rebuilding it again, unless a child changed since it was submitted
// (it is then Busy until stored, and rebuilt at a later request).

#include <memory>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "base/result.h"
#include "game/chunk/chunk_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/network/codec/region_key.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/region_loader/region_cache.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"
#include "game/voxel/compression_as/compression_as.h"
#include "kestrine/kestrine.h"
#include "tarnlock/lib.h"
#include "velk/page_store/errors.h"

namespace region_loader {

// Voxels per region edge at every level: each level holds its region in one 256-cubed brick tree.
inline constexpr std::uint32_t REGION_EXTENT = 256;
inline constexpr char kRebuildBufferLabel[] = "Update dirty region buffer";
inline constexpr char kScratchTreeLabel[] = "Region bricktree";

// The region exists nowhere yet.
struct Missing {};
// The region's compressed form (a shared handle).
struct Compressed {
  voxel::compression_as::CompressedBrickTree data;
};
// A Kestrine object whose BrickTree holds the region: a loaded chunk, a modified chunk not yet stored, or a region
// rebuilt during this request.
struct Tree {
  kestrine::Object object;
};
// The region's rebuild is in flight and one of its children changed after it was submitted: neither answered nor
// rebuilt again until that rebuild is stored.
struct Busy {};
using RegionData = std::variant<Missing, Compressed, Tree, Busy>;

// The regions rebuilt while one request is served, in the order they were rebuilt.
using RebuiltRegions = absl::InlinedVector<std::pair<chunk::RegionKey, kestrine::Object>, 16>;
void push_downscaled_region(RebuiltRegions& rebuilt, const chunk::RegionKey& key, kestrine::Object object);

// A region rebuilt by an earlier request whose compressed form is not stored yet.
struct RebuildInFlight {
  kestrine::Object object;
  std::shared_ptr<const voxel::compression_as::CompressedSnapshot> snapshot;
  bool stale = false;  // a child changed after the rebuild was submitted: stored still dirty, never answered
};
using RebuildsInFlight = absl::flat_hash_map<chunk::RegionKey, RebuildInFlight>;

struct RegionLookup {
  RegionCache& region_cache;
  const chunk::ChunkMap& chunk_map;
  const ChunkStreamer& chunk_streamer;
  const hal::GpuDataContext& gpu;
  const tarnlock::TarnlockRead& read;
  const RebuildsInFlight& in_flight;
  RebuiltRegions rebuilt_regions;
};

// The key's region. Store failures and stored values that do not decode are errors; commands already submitted for
// earlier rebuilds still run.
base::Result<RegionData, velk::TarnlockError> fetch_region(RegionLookup& lookup, const chunk::RegionKey& key);

}  // namespace region_loader
