/*
 * Turns server messages and the local player's position into the contents of the client's chunk
 * map. A response creates chunks at once, whereas an update is only merged into the pending map
 * and waits for a sync that is not held. A sync applies pending updates, fits trees that have gone
 * quiet, requests missing chunks and then unloads distant ones. Voxel work is recorded into
 * command buffers and submitted, so its outcomes are looked at from a later sync. Until a radius
 * is set, both offset sets are empty and nothing is requested or loaded.
 */
#include "game/network/chunk/client_chunk_receiver.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <glm/gtc/type_precision.hpp>

#include "base/log.h"
#include "game/network/chunk/request_answer.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/brick/fit.h"
#include "game/world/components.h"

namespace network::chunk {

using voxel::brick::BrickTree;
using voxel::compression_as::CELL_COUNT;
using voxel::compression_as::CompressedBrickTreeInner;
using voxel::compression_as::decompress_to_brick_tree;
using voxel::compression_as::Unspecified;

namespace {

// Visits only the set mask bits, lowest first, since `m &= m - 1` clears the lowest one. With mask
// 0b101 and only cell 2 `Unspecified`, the result is 0b100.
std::uint64_t empty_carried_bits(const CompressedBrickTreeInner& inner) {
  std::uint64_t bits = 0;
  for (std::uint64_t m = inner.mask; m != 0; m &= m - 1) {
    const int i = __builtin_ctzll(m);
    if (std::holds_alternative<Unspecified>(inner.contents[static_cast<unsigned>(i)])) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

bool in_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Whether `offsets` around the player's chunk hold `position`; the difference is taken in 64 bits.
bool around(const ::chunk::ChunkMaskMap& offsets, const glm::ivec3& player, const glm::ivec3& position) {
  // A 32-bit subtraction could overflow: position -2147483648 with the player at 1 gives
  // -2147483649, which is rejected here before the narrowing cast.
  const glm::i64vec3 d = glm::i64vec3(position) - glm::i64vec3(player);
  return in_i32(d.x) && in_i32(d.y) && in_i32(d.z) && offsets.contains(glm::ivec3(d));
}

}  // namespace

// The copy shares its data with `tree` until `make_mut`, so the received message is not written.
// Only the mask changes; the contents of the dropped cells stay.
CompressedBrickTree without_empty_carried_cells(const CompressedBrickTree& tree) {
  const std::uint64_t empty = empty_carried_bits(tree.inner());
  if (empty == 0) return tree;
  CompressedBrickTree copy = tree;
  copy.make_mut().mask &= ~empty;
  return copy;
}

// Empty when no player was set, or when its entity has no `Transform`, as after a despawn. Callers
// treat these cases alike.
std::optional<glm::ivec3> ClientChunkReceiver::player_chunk() const {
  if (!local_player_) return std::nullopt;
  auto world = deps_.get<game::world::EntityWorld>();
  const auto* transform = world->world().get<game::world::Transform>(*local_player_);
  if (transform == nullptr) return std::nullopt;
  return chunk_of_position(transform->position);
}

// Only replaces the offsets, which are relative to the player's chunk; loaded chunks are compared
// with them at the next sync.
void ClientChunkReceiver::update_radius_sets(const ::chunk::on::SetProvokingRadius& event) {
  auto [request, keep] = ::chunk::regions_in_radius(event.radius);
  request_offsets_ = std::move(request);
  keep_offsets_ = std::move(keep);
}

void ClientChunkReceiver::receive_chunks(const on::ChunksResponse& response) {
  kestrine::CommandBuffer buffer(kDecompressReceivedLabel);
  Watch watch{"response", {}};
  const std::optional<glm::ivec3> player = player_chunk();
  {
    auto chunks = deps_.get_mut<::chunk::ChunkMap>();
    auto gpu = deps_.get<hal::GpuDataContext>();
    for (const ChunkUpdate& entry : response.updates) {
      if (!player) break;
      if (!around(request_offsets_, *player, entry.position)) continue;
      // `load_chunk` below enters the chunk into the map within this loop, so of two entries for
      // one position the first wins. Loaded chunks change through updates, never through a
      // response.
      if (chunks->contains(entry.position)) continue;
      kestrine::Object tree = gpu->allocate<BrickTree>(glm::uvec3(::chunk::kChunkSize));
      watch.outcomes.push_back(decompress_to_brick_tree(buffer, entry.tree, tree.view<BrickTree>()));
      chunks->load_chunk(entry.position, std::move(tree), false);
    }
    gpu->context().submit(std::move(buffer));
  }
  if (!watch.outcomes.empty()) watches_.push_back(std::move(watch));
  // Cleared even if no entry was loaded or there is no player; otherwise no further request would
  // ever be raised.
  request_in_flight_ = false;
}

void ClientChunkReceiver::merge_chunk_updates(const on::ChunksUpdated& updated) {
  // The server broadcasts every change of its world. An update for a chunk that is neither loaded nor in the keep
  // set around the player is not kept: it could only be applied after a response has loaded that chunk, and any
  // such response was built after the update and already holds it. So updates held back for a long time (or from
  // a server that never acknowledges our edits) cost no more than the chunks around the player.
  const std::optional<glm::ivec3> player = player_chunk();
  auto chunks = deps_.get<::chunk::ChunkMap>();
  for (const ChunkUpdate& entry : updated.updates) {
    if (!chunks->contains(entry.position) && !(player && around(keep_offsets_, *player, entry.position))) continue;
    // Must come before the merge: an empty cell with its bit set would otherwise overwrite a
    // pending cell that holds data.
    const CompressedBrickTree carried = without_empty_carried_cells(entry.tree);
    auto [it, inserted] = pending_updates_.try_emplace(position_key(entry.position), carried);
    if (inserted) continue;
    const CompressedBrickTreeInner& incoming = carried.inner();
    CompressedBrickTreeInner& pending = it->second.make_mut();
    // Later cells replace earlier ones and the others stay. Pending mask 0b1100 with incoming
    // 0b1000 replaces cell 3, keeps cell 2 and leaves the mask at 0b1100.
    for (std::uint64_t m = incoming.mask; m != 0; m &= m - 1) {
      const auto i = static_cast<unsigned>(__builtin_ctzll(m));
      pending.contents[i] = incoming.contents[i];
    }
    pending.mask |= incoming.mask;
  }
}

void ClientChunkReceiver::sync_chunks(const SyncChunks&) {
  ++syncs_;
  report_refusals();
  // Applying comes before fitting, so a chunk updated in this sync has an age of 0 and is not
  // fitted just before more edits arrive.
  if (!hold_chunk_updates.load(std::memory_order_relaxed) && !pending_updates_.empty()) apply_pending_updates();
  if (!last_update_.empty()) fit_settled_trees();

  const std::optional<glm::ivec3> player = player_chunk();
  if (!player) {
    unload_all_chunks();
    return;
  }
  ::chunk::ChunkMaskMap stale;
  {
    // This scope ends the shared borrow of the chunk map before the mutable one is taken for
    // unloading.
    auto chunks = deps_.get<::chunk::ChunkMap>();
    stale = chunks->loaded();
    stale.subtract(keep_offsets_.translated(*player));
    ::chunk::ChunkMaskMap missing = request_offsets_.translated(*player);
    missing.subtract(chunks->loaded());
    if (!request_in_flight_ && !missing.empty()) {
      context_.raise(on::RequestChunks{::chunk::RegionSet{std::move(missing)}});
      request_in_flight_ = true;
    }
  }
  if (stale.empty()) return;
  auto chunks = deps_.get_mut<::chunk::ChunkMap>();
  for (const auto& [key, mask] : stale) {
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const int i = __builtin_ctzll(bits);
      // A mask covers a block of 4 x 4 x 4 chunks whose lowest corner is the key, with x in the
      // lowest two bits, then y, then z. Bit 27 is offset (3, 2, 1), as 3 + 2 * 4 + 1 * 16 = 27.
      const glm::ivec3 c(key[0] + (i & 3), key[1] + ((i >> 2) & 3), key[2] + (i >> 4));
      chunks->unload_chunk(c);
      // A held update left here could later be applied over a newer copy of the chunk, if the
      // player came back and it was loaded again.
      pending_updates_.erase(position_key(c));
      last_update_.erase(position_key(c));
    }
  }
}

void ClientChunkReceiver::apply_pending_updates() {
  kestrine::CommandBuffer buffer(kApplyUpdatesLabel);
  Watch watch{"update", {}};
  {
    auto chunks = deps_.get<::chunk::ChunkMap>();
    for (auto& [key, data] : pending_updates_) {
      const glm::ivec3 position(key[0], key[1], key[2]);
      const ::chunk::LoadedChunk* loaded = chunks->find(position);
      if (loaded == nullptr) continue;  // not loaded: the update is lost
      // The value is moved out, which is fine because the whole map is cleared after the loop. An
      // entry with an empty mask still counts as an update: it restarts the wait for fitting and
      // raises `ChunkChanged`.
      watch.outcomes.push_back(decompress_to_brick_tree(buffer, std::move(data), loaded->tree.view<BrickTree>()));
      last_update_[key] = syncs_;
      context_.raise(::chunk::on::ChunkChanged{position});
    }
    pending_updates_.clear();
    deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
  }
  if (!watch.outcomes.empty()) watches_.push_back(std::move(watch));
}

void ClientChunkReceiver::fit_settled_trees() {
  // Keys are gathered first because the entries are erased below, which must not happen to the
  // entry a range loop stands on. A chunk last updated at sync 100 is settled at sync 160.
  std::vector<::chunk::BlockKey> settled;
  for (const auto& [key, sync] : last_update_) {
    if (syncs_ - sync >= kSyncsBeforeFitting) settled.push_back(key);
  }
  if (settled.empty()) return;
  kestrine::CommandBuffer buffer(kFitTreesLabel);
  {
    auto chunks = deps_.get<::chunk::ChunkMap>();
    for (const ::chunk::BlockKey& key : settled) {
      last_update_.erase(key);
      if (const ::chunk::LoadedChunk* loaded = chunks->find(glm::ivec3(key[0], key[1], key[2])))
        voxel::brick::fit_brick_tree(buffer, loaded->tree.view<BrickTree>());
    }
  }
  deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
}

void ClientChunkReceiver::unload_all_chunks() {
  // `request_in_flight_` is left alone: the response still to come clears it, even without a
  // player.
  pending_updates_.clear();
  last_update_.clear();
  auto chunks = deps_.get_mut<::chunk::ChunkMap>();
  // Positions are copied out first, since unloading changes the map being walked.
  std::vector<glm::ivec3> positions;
  positions.reserve(chunks->chunks().size());
  for (const auto& [key, loaded] : chunks->chunks()) positions.emplace_back(key[0], key[1], key[2]);
  for (const glm::ivec3& position : positions) chunks->unload_chunk(position);
}

void ClientChunkReceiver::report_refusals() {
  // Outcomes are read only once all those of a message have finished, so the counts in the warning
  // cover the whole message.
  auto done = [](const Watch& watch) {
    return std::all_of(watch.outcomes.begin(), watch.outcomes.end(), [](const auto& o) { return o->finished(); });
  };
  for (const Watch& watch : watches_) {
    if (!done(watch)) continue;
    std::size_t refused = 0;
    std::optional<voxel::compression_as::DecompressionError> first;
    for (const auto& outcome : watch.outcomes) {
      if (auto error = outcome->error()) {
        ++refused;
        if (!first) first = error;
      }
    }
    if (refused != 0)
      logging::warn(kLogTarget, "Refused compressed chunk data in a server {}: {} of {} chunks left as they were ({})",
                    watch.what, refused, watch.outcomes.size(), voxel::compression_as::display(*first));
  }
  std::erase_if(watches_, done);
}

}  // namespace network::chunk
