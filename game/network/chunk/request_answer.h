#pragma once
// Choosing what answers one player's chunk request: the requested chunks near the player (Chebyshev distance in
// chunks of at most radius / 256 + 1), nearest first, then filled into one batch until about CHUNK_BATCH_LIMIT
// bytes of compressed data are taken. The request comes from a peer: every coordinate sum and distance is taken in
// 64 bits, blocks whose keys are not multiples of 4 are re-keyed so no chunk is named twice, and a block lying
// wholly outside the radius is passed over without visiting its bits, so a huge or far request costs one step per
// block.

#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <glm/vec3.hpp>

#include "game/chunk/chunk_mask_map.h"
#include "game/voxel/compression_as/compressed_brick_tree.h"

namespace network::chunk {

using voxel::compression_as::CompressedBrickTree;

// The bound on the running total of one batch of chunk data, in bytes. The chunk that carries the total past it is
// still sent, so a batch is at most this plus one chunk.
inline constexpr std::uint64_t CHUNK_BATCH_LIMIT = 0x100000;

struct ChunkCandidate {
  std::uint32_t distance = 0;  // Chebyshev distance in chunks from the player's chunk
  glm::ivec3 position{0};
  bool operator==(const ChunkCandidate&) const = default;
};
using ChunkCandidates = absl::InlinedVector<ChunkCandidate, 4>;

// The chunk of a fixed-point position (8 fractional bits): a floor division by 65536.
inline glm::ivec3 chunk_of_position(const glm::ivec3& position) { return position >> 16; }

// The largest Chebyshev distance in chunks that a radius in voxels admits.
inline std::uint64_t admitted_distance(std::uint32_t radius) { return std::uint64_t{radius} / 256 + 1; }

// The requested chunks within the radius of `player_chunk`, sorted by distance (stable: equal distances keep their
// visiting order). Each chunk appears once, however the request names it.
ChunkCandidates chunks_in_radius(const ::chunk::ChunkMaskMap& requested, const glm::ivec3& player_chunk,
                                 std::uint32_t radius);

// A chunk's estimated size on the wire: 512 plus the byte length of every `Sparse` cell's buffer.
std::uint64_t chunk_cost(const CompressedBrickTree& tree);

struct BatchEntry {
  CompressedBrickTree compressed;
  glm::ivec3 position{0};
};
using ChunkBatch = absl::InlinedVector<BatchEntry, 4>;

// The last recorded compressed form of every chunk the server has seen loaded, by chunk position.
using CompressedChunks = absl::flat_hash_map<::chunk::BlockKey, CompressedBrickTree>;
inline ::chunk::BlockKey position_key(const glm::ivec3& p) { return {p.x, p.y, p.z}; }

// The batch of the sorted candidates: candidates missing from `recorded` are skipped and cost nothing; a running
// total above `limit` (CHUNK_BATCH_LIMIT unless a smaller share is given) before a found chunk ends the batch, so a
// batch holds at least one found chunk.
ChunkBatch fill_chunk_batch(const ChunkCandidates& candidates, const CompressedChunks& recorded,
                            std::uint64_t limit = CHUNK_BATCH_LIMIT);

}  // namespace network::chunk
