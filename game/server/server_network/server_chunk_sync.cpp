/*
 * Keeps a compressed copy of each chunk it has read and sends players what changed. On SyncChunks,
 * noted chunks are snapshotted through the GPU; snapshots that are ready, perhaps ticks later, are
 * compared with the recorded tree, replace it, and go out as deltas. The same recorded trees then
 * answer the players' waiting requests. Both halves work within a byte budget per tick and leave
 * the rest, in order, for the next one.
 */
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

// May call equal cells different but not the reverse: a sparse cell rewritten with the same voxels
// has a new buffer and is sent again.
bool same_cell(const CompressedAsVolume& a, const CompressedAsVolume& b) {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<Unspecified>(a)) return true;
  if (const auto* h = std::get_if<Homogenous>(&a)) return h->value == std::get<Homogenous>(b).value;
  // Identity of the shared buffer: the compressed mirror rebuilds exactly the cells a write touched.
  return std::get<Sparse>(a).buffer == std::get<Sparse>(b).buffer;
}

}  // namespace

// Starts from the current tree and blanks the cells that did not change, clearing their mask bits:
// if only cell 5 is the same, the mask loses the bit 32. The recorded tree is left as it is.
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

// The limit closes a message after the update that reaches it, so a message can exceed it by part
// of one update. With a limit of 100, costs 60, 60 and 30 give one message of 120 and one of 30.
// Order is kept, and no updates give no messages.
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

// Broadcasting comes first, so the answers are filled from the trees it has just recorded.
void ServerChunkSync::broadcast_chunk_changes(const server_network::SyncChunks&) {
  broadcast();
  answer_waiting_requests();
}

void ServerChunkSync::read_noted_chunks() {
  if (changed_chunks_.empty()) return;
  kestrine::CommandBuffer buffer(kSourceMappingLabel);
  bool recorded = false;
  {
    auto chunks = deps_.get<::chunk::ChunkMap>();
    for (const glm::ivec3& position : changed_chunks_) {
      const ::chunk::BlockKey key = position_key(position);
      // A chunk has at most one reading under way. Noted again meanwhile, it is only flagged, and
      // broadcast notes it anew when the reading ends. A chunk unloaded during its reading takes
      // this way too and is forgotten on the following pass.
      if (auto reading = reading_.find(key); reading != reading_.end()) {
        reading->second = true;
        continue;
      }
      const ::chunk::LoadedChunk* loaded = chunks->find(position);
      if (loaded == nullptr) {
        compressed_chunks_.erase(key);  // nothing of it is being read: forgotten now
        continue;
      }
      // Stops with Kestrine's missing-format message when the object has no compressed mirror.
      pending_.push_back({position, voxel::compression_as::snapshot_compressed(buffer, loaded->tree)});
      reading_.emplace(key, false);
      recorded = true;
    }
  }
  // Cleared before broadcast goes through the finished readings, so what it notes there waits for
  // the next tick.
  changed_chunks_.clear();
  noted_.clear();
  if (recorded) deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
}

void ServerChunkSync::broadcast() {
  read_noted_chunks();

  ChunkUpdates updates;
  std::uint64_t bytes = 0;
  const std::size_t looked_at = std::min(pending_.size(), kReadingsLookedAtPerTick);
  std::size_t kept = 0;
  std::size_t i = 0;
  // The budget is checked before each reading, so the last one taken may overshoot it. Readings
  // not reached stay in pending_.
  for (; i < looked_at && bytes < kChunkUpdateBytesPerTick; ++i) {
    PendingReading& pending = pending_[i];
    if (!pending.snapshot->ready()) {
      // Closes the gaps left by finished readings; the test avoids moving an entry onto itself.
      if (kept != i) pending_[kept] = std::move(pending);
      ++kept;
      continue;
    }
    const ::chunk::BlockKey key = position_key(pending.position);
    // Always found: a key enters reading_ together with its entry in pending_ and leaves it here,
    // as that entry is used up.
    const auto reading = reading_.find(key);
    if (reading->second) note(pending.position);  // noted while this was read: read again at the next tick
    reading_.erase(reading);
    const CompressedBrickTree& current = pending.snapshot->tree();
    auto [it, inserted] = compressed_chunks_.try_emplace(key, current);
    if (inserted) continue;  // first sight: recorded, nothing to send
    CompressedBrickTree old = std::exchange(it->second, current);
    updates.push_back({pending.position, chunk_delta(old, current)});
    bytes += chunk_cost(updates.back().tree);
  }
  // Those not looked at keep their place behind the ones that waited.
  if (kept != i) {
    // With five readings, three looked at and only the second ready, kept is 2 and i is 3: the
    // last two move to places 2 and 3, and one slot is erased.
    pending_.erase(std::move(pending_.begin() + static_cast<std::ptrdiff_t>(i), pending_.end(),
                             pending_.begin() + static_cast<std::ptrdiff_t>(kept)),
                   pending_.end());
  }
  if (updates.empty()) return;
  for (on::ChunksUpdated& message : split_chunk_updates(std::move(updates))) context_.raise(std::move(message));
}

// True when nothing is pending. Chunks noted but not yet snapshotted do not count.
bool ServerChunkSync::readings_ready() const {
  return std::all_of(pending_.begin(), pending_.end(), [](const PendingReading& p) { return p.snapshot->ready(); });
}

// The radius goes to all players only when it is announced, so one who spawns later has to be told
// separately.
void ServerChunkSync::send_provoking_radius(const entity::player::on::PlayerSpawned& spawned) const {
  const std::uint32_t radius = deps_.get<server::ServerSettings>()->get().provoking_radius;
  context_.raise(server_network::TargetedSetProvokingRadius{spawned.player, radius});
}

void ServerChunkSync::answer_chunk_request(const server_network::ChunksRequested& request) {
  auto same = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const server_network::ChunksRequested& r) { return r.player == request.player; });
  if (same != waiting_.end()) {
    // A newer request replaces the player's older one but keeps its place in the queue.
    same->chunks = request.chunks;
  } else {
    waiting_.push_back(request);
  }
}

void ServerChunkSync::answer_waiting_requests() {
  // With no request waiting, the pass still runs while last_answered_ has entries, to drop those
  // of players who are gone.
  if (waiting_.empty() && last_answered_.empty()) return;
  struct Turn {
    std::size_t index = 0;  // in waiting_
    ChunkCandidates candidates;
    bool again = false;  // its nearest recorded chunk was in the player's last answer
  };
  std::vector<Turn> turns;
  std::vector<bool> done(waiting_.size(), false);
  {
    auto world = deps_.get<game::world::EntityWorld>();
    const ::ecs::World& entities = world->world();
    const std::uint32_t radius = deps_.get<server::ServerSettings>()->get().provoking_radius;
    absl::erase_if(last_answered_,
                   [&](const auto& entry) { return !entities.has<game::world::Provoker>(entry.first); });
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const server_network::ChunksRequested& request = waiting_[i];
      const auto* transform = entities.get<game::world::Transform>(request.player);
      if (transform == nullptr || !entities.has<game::world::Provoker>(request.player)) {
        done[i] = true;  // gone, or no longer a player: nobody to answer
        continue;
      }
      Turn turn{i, chunks_in_radius(request.chunks.masks, chunk_of_position(transform->position), radius), false};
      if (auto last = last_answered_.find(request.player); last != last_answered_.end()) {
        for (const ChunkCandidate& candidate : turn.candidates) {
          const ::chunk::BlockKey key = position_key(candidate.position);
          // Chunks without a recorded tree cannot be sent, so the first candidate that has one
          // decides alone.
          if (!compressed_chunks_.contains(key)) continue;
          turn.again = last->second.contains(key);
          break;
        }
      }
      turns.push_back(std::move(turn));
    }
  }
  // Requests in the order they came, those asking again for what they were just sent after all the others.
  std::stable_partition(turns.begin(), turns.end(), [](const Turn& t) { return !t.again; });

  std::uint64_t left = kChunkAnswerBytesPerTick;
  for (std::size_t t = 0; t < turns.size() && left > 0; ++t) {
    // An even share of what is left, so a cheap answer leaves more for those after it: 300 for
    // three players gives 100, and if only 40 is used, the next share is 260 / 2 = 130, all capped
    // by the batch limit. The floor of 1 covers a division that rounds to 0.
    const std::uint64_t share =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(CHUNK_BATCH_LIMIT, left / (turns.size() - t)));
    const server_network::ChunksRequested& request = waiting_[turns[t].index];
    const ChunkBatch batch = fill_chunk_batch(turns[t].candidates, compressed_chunks_, share);
    server_network::TargetedChunksResponse response{request.player, {}};
    response.message.updates.reserve(batch.size());
    absl::flat_hash_set<::chunk::BlockKey>& answered = last_answered_[request.player];
    // Holds only the latest answer; an empty batch leaves it empty, and the response is still
    // raised.
    answered.clear();
    std::uint64_t cost = 0;
    for (const BatchEntry& entry : batch) {
      cost += chunk_cost(entry.compressed);
      answered.insert(position_key(entry.position));
      response.message.updates.push_back({entry.position, entry.compressed});
    }
    // An answer may cost more than is left; the min keeps the unsigned value from wrapping.
    left -= std::min(left, cost);
    done[turns[t].index] = true;
    context_.raise(std::move(response));
  }
  // Requests the budget did not reach stay for the next tick in their order. This waits until the
  // end because each turn refers to waiting_ by index.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < waiting_.size(); ++i)
    if (!done[i]) waiting_[kept++] = std::move(waiting_[i]);
  waiting_.resize(kept);
}

}  // namespace network::chunk
