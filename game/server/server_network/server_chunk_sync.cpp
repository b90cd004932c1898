#include "game/server/server_network/server_chunk_sync.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace network::chunk {

using voxel::compression_as::CELL_COUNT;
using voxel::compression_as::CompressedAsVolume;
using voxel::compression_as::CompressedBrickTreeInner;
using voxel::compression_as::CompressionAs;
using voxel::compression_as::Homogenous;
using voxel::compression_as::Sparse;
using voxel::compression_as::Unspecified;

namespace {

bool same_cell(const CompressedAsVolume& a, const CompressedAsVolume& b) {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<Unspecified>(a)) return true;
  if (const auto* h = std::get_if<Homogenous>(&a)) return h->value == std::get<Homogenous>(b).value;
  // Identity of the shared buffer: the compressed mirror rebuilds exactly the cells a write touched.
  return std::get<Sparse>(a).buffer == std::get<Sparse>(b).buffer;
}

}  // namespace

CompressedBrickTree chunk_delta(const CompressedBrickTree& recorded, const CompressedBrickTree& current) {
  CompressedBrickTreeInner delta = current.inner();
  const CompressedBrickTreeInner& old = recorded.inner();
  for (unsigned i = 0; i < CELL_COUNT; ++i) {
    if (!same_cell(delta.contents[i], old.contents[i])) continue;
    delta.contents[i] = Unspecified{};
    delta.mask &= ~(std::uint64_t{1} << i);
  }
  return CompressedBrickTree(std::move(delta));
}

std::vector<on::ChunksUpdated> split_chunk_updates(ChunkUpdates updates) {
  std::vector<on::ChunksUpdated> messages;
  on::ChunksUpdated current;
  std::uint64_t total = 0;
  for (ChunkUpdate& update : updates) {
    total += chunk_cost(update.tree);
    current.updates.push_back(std::move(update));
    if (total >= CHUNK_BATCH_LIMIT) {
      messages.push_back(std::move(current));
      current = {};
      total = 0;
    }
  }
  if (!current.updates.empty()) messages.push_back(std::move(current));
  return messages;
}

void ServerChunkSync::broadcast_chunk_changes(const server_network::SyncChunks&) {
  if (!changed_chunks_.empty()) {
    pending_.reserve(pending_.size() + changed_chunks_.size());
    kestrine::CommandBuffer buffer(kSourceMappingLabel);
    {
      auto chunks = deps_.get<::chunk::ChunkMap>();
      for (const glm::ivec3& position : changed_chunks_) {
        const ::chunk::LoadedChunk* loaded = chunks->find(position);
        // Stops with Kestrine's missing-format message when the object has no compressed mirror.
        pending_.push_back(
            {position, loaded == nullptr ? nullptr : voxel::compression_as::snapshot_compressed(buffer, loaded->tree)});
      }
      changed_chunks_.clear();
      noted_.clear();
      deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
    }
  }

  ChunkUpdates updates;
  // Chunks with a reading not yet ready: their later readings wait behind it.
  absl::flat_hash_set<::chunk::BlockKey> waiting;
  still_pending_.clear();
  for (PendingReading& pending : pending_) {
    const ::chunk::BlockKey key = position_key(pending.position);
    if (waiting.contains(key) || (pending.snapshot != nullptr && !pending.snapshot->ready())) {
      waiting.insert(key);
      still_pending_.push_back(std::move(pending));
      continue;
    }
    if (pending.snapshot == nullptr) {
      compressed_chunks_.erase(key);
      continue;
    }
    const CompressedBrickTree& current = pending.snapshot->tree();
    auto [it, inserted] = compressed_chunks_.try_emplace(key, current);
    if (inserted) continue;  // first sight: recorded, nothing to send
    CompressedBrickTree old = std::exchange(it->second, current);
    updates.push_back({pending.position, chunk_delta(old, current)});
  }
  std::swap(pending_, still_pending_);
  still_pending_.clear();
  if (updates.empty()) return;
  for (on::ChunksUpdated& message : split_chunk_updates(std::move(updates))) context_.raise(std::move(message));
}

bool ServerChunkSync::readings_ready() const {
  return std::all_of(pending_.begin(), pending_.end(),
                     [](const PendingReading& p) { return p.snapshot == nullptr || p.snapshot->ready(); });
}

void ServerChunkSync::send_provoking_radius(const entity::player::on::PlayerSpawned& spawned) const {
  const std::uint32_t radius = deps_.get<server::ServerSettings>()->get().provoking_radius;
  context_.raise(server_network::TargetedSetProvokingRadius{spawned.player, radius});
}

void ServerChunkSync::answer_chunk_request(const server_network::ChunksRequested& request) const {
  auto world = deps_.get<game::world::EntityWorld>();
  const ::ecs::World& entities = world->world();
  const auto* transform = entities.get<game::world::Transform>(request.player);
  if (transform == nullptr || !entities.has<game::world::Provoker>(request.player)) return;
  const glm::ivec3 player_chunk = chunk_of_position(transform->position);
  const std::uint32_t radius = deps_.get<server::ServerSettings>()->get().provoking_radius;

  const ChunkBatch batch = fill_chunk_batch(chunks_in_radius(request.chunks.masks, player_chunk, radius),
                                            compressed_chunks_);
  server_network::TargetedChunksResponse response{request.player, {}};
  response.message.updates.reserve(batch.size());
  for (const BatchEntry& entry : batch) response.message.updates.push_back({entry.position, entry.compressed});
  context_.raise(std::move(response));
}

}  // namespace network::chunk
