#pragma once
// The chunks one side holds: for each loaded chunk position a shared handle to the Kestrine object with its brick
// tree and whether terrain edits changed it, and the same positions as a ChunkMaskMap. Loading and unloading are
// announced with ChunkLoaded and ChunkUnloaded.

#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <glm/vec3.hpp>

#include "framework/context.h"
#include "game/chunk/chunk_mask_map.h"
#include "kestrine/kestrine.h"

namespace chunk {

// Voxels per chunk edge; the chunk holding voxel v is v >> 8.
inline constexpr int kChunkShift = 8;
inline constexpr std::int32_t kChunkSize = 256;

inline glm::ivec3 chunk_of_voxel(const glm::ivec3& voxel) { return voxel >> kChunkShift; }

namespace on {
struct ChunkLoaded {
  glm::ivec3 position;
};
struct ChunkUnloaded {
  glm::ivec3 position;
};
// A loaded chunk whose voxels changed (terrain edits, chunk updates from the server).
struct ChunkChanged {
  glm::ivec3 position;
};
}  // namespace on

inline constexpr const char* kChunkAlreadyLoaded = "Chunk was already loaded.";
inline constexpr const char* kChunkNotLoaded = "Chunk was not loaded.";

struct LoadedChunk {
  kestrine::Object tree;  // format BrickTree, extent 256 x 256 x 256
  bool modified = false;  // a terrain edit changed it; the server stores only modified chunks back
};

class ChunkMap {
 public:
  using Chunks = absl::flat_hash_map<BlockKey, LoadedChunk>;

  explicit ChunkMap(framework::ContextHandle context) : context_(std::move(context)) {}

  // Stops with "Chunk was already loaded." when the position is loaded: callers facing outside input (a chunk
  // from a remote server) check first.
  void load_chunk(const glm::ivec3& position, kestrine::Object tree, bool modified);
  // Stops with "Chunk was not loaded." when the position is not loaded.
  LoadedChunk unload_chunk(const glm::ivec3& position);

  const LoadedChunk* find(const glm::ivec3& position) const;
  LoadedChunk* find(const glm::ivec3& position);
  bool contains(const glm::ivec3& position) const { return find(position) != nullptr; }
  const Chunks& chunks() const { return chunks_; }
  const ChunkMaskMap& loaded() const { return loaded_; }

 private:
  static BlockKey key(const glm::ivec3& p) { return {p.x, p.y, p.z}; }

  framework::ContextHandle context_;
  Chunks chunks_;
  ChunkMaskMap loaded_;
};

}  // namespace chunk
