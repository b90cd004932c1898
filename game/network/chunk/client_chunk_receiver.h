#pragma once
// The client's side of chunk replication: keeps the client's chunk map filled with the chunks around the local
// player. Every SyncChunks it applies the server's merged chunk updates (unless the client link holds them while
// the player's own edits are unacknowledged), unloads the chunks that left the keep set around the player's chunk,
// and asks for the missing chunks of the request set, one RequestChunks in flight at a time. ChunksResponse entries
// are decompressed into new chunk objects on the worker pool; ChunksUpdated entries merge per chunk until applied,
// kept only for chunks that are loaded or lie in the keep set around the player. A chunk whose updates stop (none
// for kSyncsBeforeFitting syncs) has its tree fitted to its nodes on the worker pool, once: applying an update
// keeps room in the tree for the next one (voxel::brick::BrickTree::reclaim), worth keeping only while they come.
//
// Everything here comes from the server, so it is checked: a response entry is loaded only when it lies in the
// request set around the player and is not loaded yet; positions are compared in 64 bits; compressed cells go
// through the validating decompression, so a refused value leaves its chunk as it was (a new chunk stays empty)
// and is logged once per message; a mask bit over an `Unspecified` cell carries nothing and is dropped.
//
// A request has no time-out: a live server answers every request of a live player, with an empty response if need
// be. Should an answer never come, no further request is sent, while updates and unloading go on.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <glm/vec3.hpp>

#include "ecs/entity.h"
#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/network/chunk/events.h"
#include "game/network/codec/messages.h"
#include "game/voxel/compression_as/compression_as.h"
#include "game/world/entity_world.h"

namespace network::chunk {

inline constexpr const char* kLogTarget = "network::chunk";
inline constexpr char kDecompressReceivedLabel[] = "Decompress received chunks";
inline constexpr char kApplyUpdatesLabel[] = "Apply chunk updates";
inline constexpr char kFitTreesLabel[] = "Fit updated chunks";
// About a second of frames: a held edit button updates its chunks every few frames.
inline constexpr std::uint64_t kSyncsBeforeFitting = 60;

using voxel::compression_as::CompressedBrickTree;

// `tree` without the mask bits of its `Unspecified` cells (shared unchanged when it has none).
CompressedBrickTree without_empty_carried_cells(const CompressedBrickTree& tree);

class ClientChunkReceiver {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<game::world::EntityWorld>, framework::Mutable<::chunk::ChunkMap>,
                              framework::Shared<hal::GpuDataContext>>;
  static constexpr auto handlers() {
    return framework::handlers(&ClientChunkReceiver::sync_chunks, &ClientChunkReceiver::set_provoking_entity,
                               &ClientChunkReceiver::update_radius_sets, &ClientChunkReceiver::receive_chunks,
                               &ClientChunkReceiver::merge_chunk_updates);
  }
  using PendingUpdates = absl::flat_hash_map<::chunk::BlockKey, CompressedBrickTree>;

  ClientChunkReceiver(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps) {}

  void sync_chunks(const SyncChunks&);
  void set_provoking_entity(const SetProvokingEntity& event) { local_player_ = event.entity; }
  void update_radius_sets(const ::chunk::on::SetProvokingRadius& event);
  void receive_chunks(const on::ChunksResponse& response);
  void merge_chunk_updates(const on::ChunksUpdated& updated);

  // Written by the client link through its shared borrow: while true, SyncChunks leaves the pending updates
  // unapplied (the player's own edits are not yet acknowledged by the server).
  mutable std::atomic<bool> hold_chunk_updates{false};

  const ::chunk::ChunkMaskMap& request_offsets() const { return request_offsets_; }
  const ::chunk::ChunkMaskMap& keep_offsets() const { return keep_offsets_; }
  const PendingUpdates& pending_updates() const { return pending_updates_; }
  bool request_in_flight() const { return request_in_flight_; }
  // Loaded chunks updated since their tree was last fitted.
  std::size_t unfitted_chunks() const { return last_update_.size(); }

 private:
  // The decompressions recorded for one message, watched until they have run so a refusal is logged once.
  struct Watch {
    const char* what = "";
    std::vector<std::shared_ptr<const voxel::compression_as::DecompressionOutcome>> outcomes;
  };

  std::optional<glm::ivec3> player_chunk() const;
  void apply_pending_updates();
  void fit_settled_trees();
  void unload_all_chunks();
  void report_refusals();

  ::chunk::ChunkMaskMap request_offsets_;
  ::chunk::ChunkMaskMap keep_offsets_;
  PendingUpdates pending_updates_;
  // The sync that last applied an update to each loaded chunk not fitted since.
  absl::flat_hash_map<::chunk::BlockKey, std::uint64_t> last_update_;
  std::uint64_t syncs_ = 0;
  std::optional<ecs::Entity> local_player_;
  framework::ContextHandle context_;
  Dependencies deps_;
  bool request_in_flight_ = false;
  std::vector<Watch> watches_;
};

}  // namespace network::chunk
