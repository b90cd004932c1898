#pragma once
// Keeps the loaded chunks in step with what the players provoke. Every tick it unloads the chunks nobody keeps
// (modified ones wait in `unsaved_chunks`), stores a batch of those into "SavedChunk", and loads provoked chunks
// nearest first: back from `unsaved_chunks`, from the store, or else from world generation, whose level-8 results it
// loads as they arrive. Store failures stop the server in order (FatalServerError).
//
// Storing never holds a tick: each tick submits a reading of the compressed form of every waiting chunk that has
// none, and stores a batch of those whose reading is ready, in order, within a time and a byte budget (at least one
// a tick); the rest wait for a later tick. A chunk leaves `unsaved_chunks` (where the region loader still finds it)
// only once it is in the store, so nothing is lost on the way; one whose reading is ready but that the batch or the
// budget leaves waiting lets its tree go (kTreesLetGoPerTick a tick, the longest to wait first) and is kept as its
// compressed form, so a backlog holds what it would put in the store, not whole trees. A batch is `chunks_per_tick`
// chunks, or an eighth of the backlog when that is more, so a player who unloads modified chunks faster than one
// batch per tick cannot grow the backlog for ever. A limit of 0 pauses streaming (unloading goes on; nothing is read
// or stored). A new provoking radius only changes what the provoker keeps: the streamer, its backlog and the
// readings it waits for carry on as they were.
//
// The store lives in memory and all players share it: while it holds more than `ServerSettings::max_store_bytes`
// (its pages in use after the tick's commit, storage::StoreSize::in_use) terrain edits are refused, so modified
// chunks stop appearing, instead of the store growing until memory runs out; once it holds less again (a chunk
// stored anew in fewer pages frees the rest) they are taken again. The streamer also hands the terrain manager
// `ServerSettings::new_chunks_per_minute`, each player's budget of newly modified chunks, so no one player fills it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <glm/vec3.hpp>

#include "base/result.h"
#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/chunk/terrain/terrain_manager.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/region_loader/region_provoker.h"
#include "game/server/settings/server_settings.h"
#include "game/server/storage/world_storage.h"
#include "game/timing/frame_time.h"
#include "game/voxel/compression_as/compression_as.h"
#include "kestrine/kestrine.h"
#include "velk/page_store/errors.h"

namespace region_loader {

struct StreamedChunk {
  // The tree; none once the reading is ready and the chunk still waits (the reading then holds the chunk).
  kestrine::Object chunk;
  bool modified = false;
  glm::ivec3 position{0};
  // The reading of its compressed form submitted for storing, if any.
  std::shared_ptr<const voxel::compression_as::CompressedSnapshot> reading;
};

// How long one tick may spend putting ready chunks into the store, and how many compressed bytes it may put there
// (the commit that writes them out costs about as much again); the first ready chunk of a tick is always stored.
// The region loader stores its rebuilt regions within the same allowance of its own.
inline constexpr std::chrono::microseconds kStoreTimeBudget{8000};
inline constexpr std::uint64_t kStoreBytesPerTick = std::uint64_t{2} << 20;

// The trees of waiting chunks whose reading is ready that one tick lets go (each reclaimed at the context's next
// submission, a fraction of a millisecond for a large one).
inline constexpr std::size_t kTreesLetGoPerTick = 8;

// One tick's allowance for putting ready compressed trees into the store: what is left waits for a later tick. The
// time counted is the time spent storing (serialising and inserting), so a tick may store in several steps.
class StoreBudget {
 public:
  StoreBudget(std::chrono::microseconds time, std::uint64_t bytes) : time_(time), bytes_(bytes) {}
  // Whether the next store waits: never before the first of the tick.
  bool spent() const { return any_stored_ && (bytes_spent_ > bytes_ || time_spent_ > time_); }
  // Counts one store begun at `start`: the time until now and the tree's compressed bytes.
  void count(std::chrono::steady_clock::time_point start, const voxel::compression_as::CompressedBrickTree& tree);

 private:
  std::chrono::microseconds time_;
  std::uint64_t bytes_;
  std::chrono::steady_clock::duration time_spent_{};
  std::uint64_t bytes_spent_ = 0;
  bool any_stored_ = false;
};

// The streamer's own set in the generation queue: the provoked chunks it found neither loaded nor stored this tick,
// wanted as the server's, so they come before the players' turns.
inline constexpr std::uint64_t kStreamerWants = generation_manager::GenerationQueue::kServer;

// The chunks one batch stores: the limit, or an eighth of the backlog when larger; never more than the backlog.
std::size_t store_batch_size(std::uint32_t chunks_per_tick, std::size_t backlog);

class ChunkStreamer {
 public:
  using Dependencies = framework::Dependencies<
      framework::Shared<server::ServerSettings>, framework::Mutable<storage::DatabaseHandle>,
      framework::Shared<storage::DatabaseReadHandle>, framework::Mutable<generation_manager::GenerationQueue>,
      framework::Shared<hal::GpuDataContext>, framework::Mutable<chunk::ChunkMap>, framework::Mutable<RegionProvoker>,
      framework::Mutable<chunk::TerrainManager>>;
  static constexpr auto handlers() {
    return framework::handlers(&ChunkStreamer::on_tick, &ChunkStreamer::on_regions_generated);
  }

  ChunkStreamer(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  void on_tick(const timing::Tick&);
  void on_regions_generated(const generation_manager::RegionsGenerated& generated);
  base::Result<void, velk::TarnlockError> stream_chunks();

  const std::vector<StreamedChunk>& unsaved_chunks() const { return unsaved_chunks_; }
  // Whether every reading submitted for storing is ready (to be stored at the next tick).
  bool readings_ready() const;
  void set_store_time_budget(std::chrono::microseconds budget) { store_time_budget_ = budget; }
  void set_store_byte_budget(std::uint64_t bytes) { store_byte_budget_ = bytes; }

 private:
  void unload_unprovoked();
  // Stores at most a batch (store_batch_size) of the waiting chunks whose reading is ready, in order, within the
  // budget, and lets a few trees of the other ready ones go; then submits a reading of each chunk still waiting that
  // has none.
  base::Result<void, velk::TarnlockError> store(std::uint32_t limit);
  base::Result<void, velk::TarnlockError> load(std::uint32_t limit);

  framework::ContextHandle context_;
  Dependencies deps_;
  std::vector<StreamedChunk> unsaved_chunks_;
  std::chrono::microseconds store_time_budget_ = kStoreTimeBudget;
  std::uint64_t store_byte_budget_ = kStoreBytesPerTick;
};

}  // namespace region_loader
