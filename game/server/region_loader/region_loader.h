#pragma once
// Streams regions of levels 8 to 10 to the players and keeps the coarse levels in step with terrain edits.
//
// A request (RegionRequest, one level and set of cells) is answered nearest first: each region is fetched
// (region_assembly.h) and answered in compressed form until about RESPONSE_BYTE_BUDGET bytes went out, and the
// missing ones are queued for generation by distance. Level-8 cells inside the player's own load range are never
// answered: the chunk replication sends those.
//
// The server thread never waits for the workers here (nor runs their work itself): a region held by a live tree (a
// loaded chunk, a modified chunk not yet stored, a coarse region rebuilt from its changed children) is read through
// a snapshot of its compressed mirror, and an answer holding one is raised on the first tick at which all of its
// snapshots are ready; a player has at most one such answer waiting, and its later requests wait behind it, so its
// answers keep their order. A rebuilt region stays in flight until it is stored (clean unless a child changed since
// it was submitted) and cached, once its snapshot is ready and within the tick's store budget (StoreBudget, the
// chunk streamer's allowance: the first a tick always, the rest at later ticks); requests meanwhile share it instead
// of rebuilding it. The store lives in memory and goes with the server: what is in flight when it stops is not
// stored, and a region not stored keeps its dirty bits.
// A region that changes while an answer holding it waits is taken out of that answer, so the RegionsDirty that
// tells of the change never reaches a player before the older state it would have made stale; the client asks for
// it again.
//
// A request comes from a peer, so its work is capped: cells farther than kMaxRequestDistance voxels are dropped,
// at most kMaxVisitedCells cells within reach are looked at, only the nearest kMaxRequestCells of them go on to the
// sort, at most kMaxQueuedPerRequest missing regions are queued and at most kMaxTreeAnswersPerRequest regions are
// read from live trees, and no further region is visited once kMaxRebuildsPerRequest regions were rebuilt
// (children included). Reads of live trees and rebuilds are also budgeted per tick over all requests
// (kMaxTreeAnswersPerTick, kMaxRebuildsPerTick), and the rebuilds not yet stored over all players
// (kMaxRebuildsInFlight), which bounds the work handed to the workers: once any of these is spent, later requests
// wait (one per player, the latest kept) and are answered first on the next tick in the order they came, so
// players that ask early in every tick cannot keep the others from ever being answered. The bytes answered
// are budgeted per tick too (kAnswerBytesPerTick), shared evenly: a request's answer holds at most an even part of
// it among the players that asked in the last tick or this one (the size of a live tree's region is learnt when its
// snapshot is ready, and counts then), and once it is spent later requests wait the same way, as do answers whose
// snapshots became ready. A request that names a region the player was sent in its last answer at that level (a
// peer asking again for what it was just sent) waits for the tick's send step and is answered after every other.
// The rest of a request waits for the client's next request.
//
// Upkeep: generated regions enter the cache; once idle for over a second the cache gives back one entry per tick;
// every tick the changed chunks set their bits in the "SavedRegionDirtiness" bytes of the level-9 and level-10
// regions above them, and RegionsDirty tells the players which regions went stale. Store failures stop the server
// (FatalServerError); what a failing request wrote is not committed.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include <glm/vec3.hpp>

#include "base/result.h"
#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/region_loader/chunk_streamer.h"
#include "game/server/region_loader/region_assembly.h"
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
// Rebuilds submitted and not yet stored, over all players: the workers may fall behind the per-tick budget, and each
// rebuild holds trees of its own until it is stored.
inline constexpr std::size_t kMaxRebuildsInFlight = 2 * kMaxRebuildsPerTick;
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
                               &RegionLoader::forget_gone_players, &RegionLoader::answer_at_send);
  }

  RegionLoader(framework::ContextHandle context, Dependencies deps);

  void on_regions_generated(const generation_manager::RegionsGenerated& generated);
  void on_chunk_changed(const chunk::on::ChunkChanged& changed) { changed_chunks.push_back(changed.position); }
  void trim_region_cache(const timing::Tick&);
  void on_region_request(const RegionRequest& request);
  void record_dirty_regions(const timing::Tick&);
  // Renews the tick's budgets, raises the answers whose snapshots are ready and answers the requests that waited
  // for the budgets (those asking again excepted).
  void renew_tick_budgets(const timing::Tick&);
  // At the tick's send step: raises the answers that became ready and answers the waiting requests, those asking
  // again last.
  void answer_at_send(const server_network::SendUpdates&);
  // The regions players who left had asked for leave the generation queue, unless someone else wants them.
  void forget_gone_players(const timing::Tick&);

  base::Result<void, velk::TarnlockError> answer_region_request(const RegionRequest& request);
  bool tick_budget_spent() const;
  void answer_or_stop(const RegionRequest& request);
  // Whether the request names a region of the player's last answer at its level.
  bool asks_again(const RegionRequest& request) const;
  bool answer_waits(ecs::Entity player) const;
  // Stores the rebuilt regions whose snapshots are ready, within the tick's store budget, and raises the waiting
  // answers that are ready, in order, while the tick's bytes last.
  void take_ready();

  // A region of an answer: its data, or the snapshot of a live tree's compressed mirror that will hold it.
  struct AnswerRegion {
    chunk::RegionKey key;
    voxel::compression_as::CompressedBrickTree data;
    std::shared_ptr<const voxel::compression_as::CompressedSnapshot> snapshot;
  };
  struct PendingAnswer {
    ecs::Entity player;
    std::uint8_t level = 0;
    std::uint64_t byte_budget = 0;
    std::vector<AnswerRegion> regions;  // in the order answered
  };
  struct WaitingRequest {
    RegionRequest request;
    bool again = false;  // it names a region of the player's last answer at its level
  };

  std::vector<glm::ivec3> changed_chunks;
  std::vector<kestrine::Mapping<voxel::compression_as::CompressionAs>> pending_mappings;
  timing::Instant last_active;
  RegionCache region_cache{REGION_CACHE_CAPACITY};
  std::size_t tree_answers_this_tick = 0;
  std::size_t rebuilds_this_tick = 0;
  std::uint64_t answer_bytes_this_tick = 0;
  std::vector<ecs::Entity> askers_this_tick;  // players whose requests came this tick
  std::size_t askers_last_tick = 0;
  std::vector<WaitingRequest> waiting_requests;  // in the order they came, at most one per player
  std::vector<PendingAnswer> pending_answers;    // waiting for snapshots, at most one per player
  RebuildsInFlight rebuilds_in_flight;
  // The allowance for storing ready rebuilds, renewed every tick.
  std::chrono::microseconds store_time_budget = kStoreTimeBudget;
  std::uint64_t store_byte_budget = kStoreBytesPerTick;
  StoreBudget store_budget{store_time_budget, store_byte_budget};
  // The keys of each player's last answer, per level.
  absl::flat_hash_map<ecs::Entity, std::array<std::vector<chunk::RegionKey>, 3>> last_answered;

 private:
  base::Result<void, velk::TarnlockError> mark_dirty();
  base::Result<void, velk::TarnlockError> store_ready_rebuilds();
  // Raises the answer with the data of its snapshots, within its byte budget.
  void raise_answer(PendingAnswer answer);
  // Answers the waiting requests in order while the tick's budgets last, skipping players whose answer waits.
  void answer_waiting(bool again);
  // The instant of the next tick.
  timing::Instant next_tick() const;

  framework::ContextHandle context_;
  Dependencies deps_;
};

// What a region adds to a reply's estimated size: the fixed cost and its sparse cells' compressed bytes.
std::uint64_t answered_cost(const voxel::compression_as::CompressedBrickTree& data);

// The requested cells of one level as corners with their Chebyshev distance to `player` (wrapping 32-bit
// arithmetic, compared unsigned), nearest first, equal distances in the set's order; the caps above applied. Blocks
// not keyed by their first cell are ignored.
std::vector<chunk::ChunkMaskMap::ScaledCell> requested_cells(const chunk::ChunkMaskMap& set, std::uint8_t level,
                                                            const glm::ivec3& player);

}  // namespace region_loader
