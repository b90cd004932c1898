#pragma once
// Streams regions of levels 8 to 10 to the players and keeps the coarse levels in step with terrain edits.
//
// A request (RegionRequest, one level and set of cells) is answered nearest first: each region is fetched
// (region_assembly.h), answered in compressed form until about RESPONSE_BYTE_BUDGET bytes went out, and the missing
// ones are queued for generation by distance; coarse regions rebuilt on the way are stored clean at the end of the
// request, in one write transaction. Level-8 cells inside the player's own load range are never answered: the chunk
// replication sends those.
//
// A request comes from a peer, so its work is capped: cells farther than kMaxRequestDistance voxels are dropped,
// at most kMaxVisitedCells cells within reach are looked at, only the nearest kMaxRequestCells of them go on to the
// sort, at most kMaxQueuedPerRequest missing regions are queued and at most kMaxTreeAnswersPerRequest regions are
// read back from live trees (each a blocking wait on the workers), and no further region is visited once
// kMaxRebuildsPerRequest regions were rebuilt (children included). Read-backs and rebuilds are also budgeted per
// tick over all requests (kMaxTreeAnswersPerTick, kMaxRebuildsPerTick): once either is spent, later requests wait
// (one per player, the latest kept) and are answered first on the next tick in the order they came, so players that
// ask early in every tick cannot keep the others from ever being answered. The bytes answered are budgeted per tick
// too (kAnswerBytesPerTick), shared evenly: a request's answer holds at most an even part of it among the players
// that asked in the last tick or this one, and once it is spent later requests wait the same way. The rest of a
// request waits for the client's next request.
//
// Upkeep: generated regions enter the cache; once idle for over a second the cache gives back one entry per tick;
// every tick the changed chunks set their bits in the "SavedRegionDirtiness" bytes of the level-9 and level-10
// regions above them, and RegionsDirty tells the players which regions went stale. Store failures stop the server
// (FatalServerError); what a failing request wrote is not committed.

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/region_loader/region_cache.h"
#include "game/server/region_loader/region_provoker.h"
#include "game/server/server_network/events.h"
#include "game/server/storage/world_storage.h"
#include "game/timing/frame_time.h"
#include "game/timing/tick_timer.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/world/entity_world.h"
#include "kestrine/kestrine.h"
#include "velk/page_store/errors.h"

namespace region_loader {

inline constexpr std::size_t REGION_CACHE_CAPACITY = 256;
inline constexpr std::uint64_t RESPONSE_BYTE_BUDGET = 0x200000;
inline constexpr std::uint64_t REGION_FIXED_COST = 512;

inline constexpr std::uint32_t kMaxRequestDistance = 16384;
inline constexpr std::size_t kMaxRequestCells = 4096;
// A client's window holds at most 15 x 15 x 15 cells a level; a request naming more cells within reach than this
// comes from no sound client, and the walk over it stops here.
inline constexpr std::size_t kMaxVisitedCells = 4 * kMaxRequestCells;
inline constexpr std::size_t kMaxQueuedPerRequest = 64;
inline constexpr std::size_t kMaxTreeAnswersPerRequest = 64;
inline constexpr std::size_t kMaxRebuildsPerRequest = 8;
// The same two blocking costs summed over every request of one tick: each player may send a request per level every
// tick, so only a budget for the whole tick keeps many players from holding the server thread between them.
inline constexpr std::size_t kMaxTreeAnswersPerTick = kMaxTreeAnswersPerRequest;
inline constexpr std::size_t kMaxRebuildsPerTick = kMaxRebuildsPerRequest;
// Bytes of region answers in one tick over all players.
inline constexpr std::uint64_t kAnswerBytesPerTick = 2 * RESPONSE_BYTE_BUDGET;

inline constexpr char kMapCompressionLabel[] = "Map compression AS";
inline constexpr char kMapLoadedRegionsLabel[] = "Map loaded regions";

// The cache gives entries back only after the loader was idle for longer than this.
inline constexpr timing::Duration kCacheIdleTime = timing::Duration::from_secs(1);

using server_network::PlayerRegionsLoaded;
using server_network::RegionRequest;

class RegionLoader {
 public:
  using Dependencies = framework::Dependencies<
      framework::Shared<timing::TickTimer>, framework::Shared<game::world::EntityWorld>,
      framework::Mutable<storage::DatabaseHandle>, framework::Mutable<generation_manager::GenerationQueue>,
      framework::Shared<hal::GpuDataContext>, framework::Shared<ChunkStreamer>, framework::Shared<chunk::ChunkMap>,
      framework::Shared<RegionProvoker>>;
  static constexpr auto handlers() {
    return framework::handlers(&RegionLoader::on_regions_generated, &RegionLoader::on_chunk_changed,
                               &RegionLoader::trim_region_cache, &RegionLoader::on_region_request,
                               &RegionLoader::record_dirty_regions, &RegionLoader::renew_tick_budgets,
                               &RegionLoader::forget_gone_players);
  }

  RegionLoader(framework::ContextHandle context, Dependencies deps);

  void on_regions_generated(const generation_manager::RegionsGenerated& generated);
  void on_chunk_changed(const chunk::on::ChunkChanged& changed) { changed_chunks.push_back(changed.position); }
  void trim_region_cache(const timing::Tick&);
  void on_region_request(const RegionRequest& request);
  void record_dirty_regions(const timing::Tick&);
  // Renews the tick's budgets and answers the requests that waited for them.
  void renew_tick_budgets(const timing::Tick&);
  // The regions players who left had asked for leave the generation queue, unless someone else wants them.
  void forget_gone_players(const timing::Tick&);

  base::Result<void, velk::TarnlockError> answer_region_request(const RegionRequest& request);
  bool tick_budget_spent() const;
  void answer_or_stop(const RegionRequest& request);

  std::vector<glm::ivec3> changed_chunks;
  std::vector<kestrine::Mapping<voxel::compression_as::CompressionAs>> pending_mappings;
  timing::Instant last_active;
  RegionCache region_cache{REGION_CACHE_CAPACITY};
  std::size_t tree_answers_this_tick = 0;
  std::size_t rebuilds_this_tick = 0;
  std::uint64_t answer_bytes_this_tick = 0;
  std::vector<ecs::Entity> askers_this_tick;  // players whose requests came this tick
  std::size_t askers_last_tick = 0;
  std::vector<RegionRequest> waiting_requests;  // in the order they came, at most one per player

 private:
  base::Result<void, velk::TarnlockError> mark_dirty();
  // The instant of the next tick.
  timing::Instant next_tick() const;

  framework::ContextHandle context_;
  Dependencies deps_;
};

// The data of an object's compressed mirror, read back through its own command buffer and a blocking wait.
voxel::compression_as::CompressedBrickTree read_back_compressed(const kestrine::Context& context,
                                                                const kestrine::Object& object);

// What a region adds to a reply's estimated size: the fixed cost and its sparse cells' compressed bytes.
std::uint64_t answered_cost(const voxel::compression_as::CompressedBrickTree& data);

// The requested cells of one level as corners with their Chebyshev distance to `player` (wrapping 32-bit
// arithmetic, compared unsigned), nearest first, equal distances in the set's order; the caps above applied. Blocks
// not keyed by their first cell are ignored.
std::vector<chunk::ChunkMaskMap::ScaledCell> requested_cells(const chunk::ChunkMaskMap& set, std::uint8_t level,
                                                            const glm::ivec3& player);

}  // namespace region_loader
