#pragma once
// The server's side of chunk replication. It notes every chunk loaded, unloaded or changed; once per tick
// (SyncChunks) it reads back the compressed form of each noted chunk through Kestrine, records it, and tells every
// player which root cells changed since the last record (ChunksUpdated, holding only those cells). The same records
// answer the players' chunk requests (ChunksRequested), nearest first and about CHUNK_BATCH_LIMIT bytes at most,
// and every joining player is told the provoking radius.
//
// Answers are budgeted per tick over all players (kChunkAnswerBytesPerTick): requests wait, one per player, in the
// order they came, and each tick answers them in that order, the budget shared evenly among those waiting (each
// answer holds at least one chunk); what the budget does not reach waits, in order, for the next tick. A request
// whose nearest chunk the player was sent in its last answer (a peer asking again for what it was just sent) gets
// its turn after the others. A sound client asks only for chunks it lacks, so its requests go on to complete.
//
// A chunk is recorded, without sending anything, at the first tick at which it is noted and loaded; later ticks
// send deltas against the record; the first tick at which it is noted and not loaded forgets it. The compressed form
// is read by a command the tick submits and is taken on the first tick at which it is ready: the server thread never
// waits for it (nor runs the edits and the recompression itself). Other chunks' ready readings do not wait behind
// one that is not. A chunk has at most one reading at a time: noted again while one is read, it is read anew once
// that one is taken, and that later reading covers every change since (its delta is against the record), so its
// updates keep their order and what waits follows the chunks changed, not the edits made. Each tick takes ready
// readings in the order they were made, within kChunkUpdateBytesPerTick of updates and kReadingsLookedAtPerTick
// readings looked at; the rest wait for a later tick. Cells are compared without touching bytes: a `Sparse` cell is
// unchanged only when it is the very same shared buffer (the compressed mirror rebuilds only the cells a write
// touched), a `Homogenous` one when its word is the same.

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <glm/vec3.hpp>

#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/entity/player.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/network/chunk/request_answer.h"
#include "game/network/codec/messages.h"
#include "game/server/server_network/events.h"
#include "game/server/settings/server_settings.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/world/entity_world.h"
#include "kestrine/kestrine.h"

namespace network::chunk {

inline constexpr char kSourceMappingLabel[] = "Chunk synchronization source mapping";
// Chunk answers of one tick over all players, in estimated bytes (chunk_cost): many players asking every tick for
// everything around them cost the tick this much, not a batch each.
inline constexpr std::uint64_t kChunkAnswerBytesPerTick = 2 * CHUNK_BATCH_LIMIT;
// Chunk updates of one tick, in estimated bytes (chunk_cost), sent to every player: edits faster than this wait, one
// reading per chunk, for the next ticks.
inline constexpr std::uint64_t kChunkUpdateBytesPerTick = 2 * CHUNK_BATCH_LIMIT;
// The readings one tick looks at (ready or not), in the order they were made.
inline constexpr std::size_t kReadingsLookedAtPerTick = 1024;

// The delta of a chunk's new compressed form against its recorded one: cells equal to the recorded ones become
// `Unspecified` with their mask bits clear; the others keep the new cell (sharing its buffer).
CompressedBrickTree chunk_delta(const CompressedBrickTree& recorded, const CompressedBrickTree& current);

// A tick's updates split into messages of about CHUNK_BATCH_LIMIT bytes each (a client refuses very large frames),
// in order: a message is closed once its running total reaches the limit.
std::vector<on::ChunksUpdated> split_chunk_updates(ChunkUpdates updates);

class ServerChunkSync {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<game::world::EntityWorld>, framework::Shared<server::ServerSettings>,
                              framework::Shared<hal::GpuDataContext>, framework::Shared<::chunk::ChunkMap>>;
  static constexpr auto handlers() {
    return framework::handlers(&ServerChunkSync::broadcast_chunk_changes, &ServerChunkSync::mark_chunk_loaded,
                               &ServerChunkSync::mark_chunk_unloaded, &ServerChunkSync::mark_chunk_changed,
                               &ServerChunkSync::send_provoking_radius, &ServerChunkSync::answer_chunk_request);
  }

  ServerChunkSync(framework::ContextHandle context, Dependencies deps) : context_(std::move(context)), deps_(deps) {}

  void mark_chunk_loaded(const ::chunk::on::ChunkLoaded& event) { note(event.position); }
  void mark_chunk_unloaded(const ::chunk::on::ChunkUnloaded& event) { note(event.position); }
  void mark_chunk_changed(const ::chunk::on::ChunkChanged& event) { note(event.position); }
  // Also answers the waiting requests, within the tick's budget.
  void broadcast_chunk_changes(const server_network::SyncChunks&);
  void send_provoking_radius(const entity::player::on::PlayerSpawned& spawned) const;
  // The request waits for the tick's answers, replacing one of the same player that still waits (in its place).
  void answer_chunk_request(const server_network::ChunksRequested& request);
  std::size_t waiting_requests() const { return waiting_.size(); }

  // The recorded compressed form of a chunk, or null.
  const CompressedBrickTree* recorded(const glm::ivec3& position) const {
    auto it = compressed_chunks_.find(position_key(position));
    return it == compressed_chunks_.end() ? nullptr : &it->second;
  }
  const CompressedChunks& compressed_chunks() const { return compressed_chunks_; }
  const std::vector<glm::ivec3>& changed_chunks() const { return changed_chunks_; }
  // Readings submitted and not yet taken (at most one per chunk), and whether all of them are ready.
  std::size_t pending_readings() const { return pending_.size(); }
  bool readings_ready() const;

 private:
  // A noted chunk's reading: its compressed form once the command ran.
  struct PendingReading {
    glm::ivec3 position{0};
    std::shared_ptr<const voxel::compression_as::CompressedSnapshot> snapshot;
  };

  // Keeps the order of first report; the set beside it keeps mass loads from scanning the list per report.
  void note(const glm::ivec3& position) {
    if (noted_.insert(position_key(position)).second) changed_chunks_.push_back(position);
  }

  void broadcast();
  // Submits a reading of each noted chunk that has none; a chunk that has one is noted again once it is taken.
  void read_noted_chunks();
  void answer_waiting_requests();

  std::vector<server_network::ChunksRequested> waiting_;  // in the order they came, one per player
  // The chunks of each player's last answer.
  absl::flat_hash_map<ecs::Entity, absl::flat_hash_set<::chunk::BlockKey>> last_answered_;
  std::vector<glm::ivec3> changed_chunks_;
  absl::flat_hash_set<::chunk::BlockKey> noted_;
  std::vector<PendingReading> pending_;  // in the order submitted, one per chunk
  // The chunks in pending_, each with whether it was noted again since its reading was submitted.
  absl::flat_hash_map<::chunk::BlockKey, bool> reading_;
  framework::ContextHandle context_;
  Dependencies deps_;
  CompressedChunks compressed_chunks_;
};

}  // namespace network::chunk
