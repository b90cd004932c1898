/*
 * Turns the cells a request names into a list sorted by distance, then pairs that list with
 * recorded trees until a byte limit is passed. The functions share no state and meet only through
 * ChunkCandidates, so its order matters: fill_chunk_batch takes candidates as they come and stops
 * early, which favours near chunks only if the list is sorted. Within the search,
 * for_each_near_cell does a coarse pass by block and the take lambda makes the exact cut.
 */
#include "game/network/chunk/request_answer.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <glm/common.hpp>
#include <glm/gtc/type_precision.hpp>

namespace network::chunk {

namespace {

using voxel::compression_as::Sparse;

// Chebyshev distance along one axis from `p` to the nearest of the four cells starting at `low`.
std::int64_t block_axis_distance(std::int64_t low, std::int64_t p) {
  if (p < low) return low - p;
  if (p > low + 3) return p - (low + 3);
  return 0;
}

bool in_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Visits every set cell of blocks that can hold a cell within `limit` of `p`, in 64-bit coordinates.
template <class F>
void for_each_near_cell(const ::chunk::ChunkMaskMap& set, const glm::i64vec3& p, std::uint64_t limit, F&& visit) {
  const auto far = static_cast<std::int64_t>(limit);
  for (const auto& [key, mask] : set) {
    const glm::i64vec3 low(key[0], key[1], key[2]);
    // A block that merely touches the radius is walked whole, so callers must filter: with p at 0
    // and limit 1, the block at 0 still yields cells 2 and 3.
    if (block_axis_distance(low.x, p.x) > far || block_axis_distance(low.y, p.y) > far ||
        block_axis_distance(low.z, p.z) > far)
      continue;
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const int i = __builtin_ctzll(bits);
      // Bits run x first, then y, then z: bit 21 is 1 + 4 + 16, the cell at (1, 1, 1).
      visit(low + glm::i64vec3(i & 3, (i >> 2) & 3, i >> 4));
    }
  }
}

}  // namespace

ChunkCandidates chunks_in_radius(const ::chunk::ChunkMaskMap& requested, const glm::ivec3& player_chunk,
                                 std::uint32_t radius) {
  const std::uint64_t limit = admitted_distance(radius);
  const glm::i64vec3 p(player_chunk);
  ChunkCandidates candidates;
  auto take = [&](const glm::i64vec3& c) {
    const glm::i64vec3 d = glm::abs(c - p);
    const auto distance = static_cast<std::uint64_t>(std::max({d.x, d.y, d.z}));
    if (distance > limit || !in_i32(c.x) || !in_i32(c.y) || !in_i32(c.z)) return;
    candidates.push_back({static_cast<std::uint32_t>(distance), glm::ivec3(c)});
  };

  // The OR keeps a low bit set in any of the three coordinates, negative ones too: -4 passes, -2
  // does not.
  const bool aligned = std::all_of(requested.begin(), requested.end(), [](const auto& block) {
    return ((block.first[0] | block.first[1] | block.first[2]) & 3) == 0;
  });
  if (aligned) {
    for_each_near_cell(requested, p, limit, take);
  } else {
    // A sound client sends block-aligned keys; re-keying merges overlapping blocks so each chunk is named once.
    ::chunk::ChunkMaskMap rekeyed;
    for_each_near_cell(requested, p, limit, [&](const glm::i64vec3& c) {
      // Cells outside the 32-bit range must be dropped before the narrowing, which would wrap them
      // to the opposite end.
      if (in_i32(c.x) && in_i32(c.y) && in_i32(c.z)) rekeyed.set_chunk(glm::ivec3(c), true);
    });
    for_each_near_cell(rekeyed, p, limit, take);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ChunkCandidate& a, const ChunkCandidate& b) { return a.distance < b.distance; });
  return candidates;
}

std::uint64_t chunk_cost(const CompressedBrickTree& tree) {
  // The base cost also bounds the number of entries: chunks without sparse data reach the default
  // limit after 2048, so a batch ends at 2049.
  std::uint64_t cost = 512;
  for (const auto& cell : tree.inner().contents) {
    if (const auto* sparse = std::get_if<Sparse>(&cell); sparse != nullptr && sparse->buffer != nullptr)
      cost += sparse->buffer->size();
  }
  return cost;
}

ChunkBatch fill_chunk_batch(const ChunkCandidates& candidates, const CompressedChunks& recorded,
                            std::uint64_t limit) {
  ChunkBatch batch;
  std::uint64_t total = 0;
  for (const ChunkCandidate& candidate : candidates) {
    auto it = recorded.find(position_key(candidate.position));
    if (it == recorded.end()) continue;
    if (total > limit) break;
    total += chunk_cost(it->second);
    batch.push_back({it->second, candidate.position});
  }
  return batch;
}

}  // namespace network::chunk
