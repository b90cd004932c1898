/*
 * Holds the loaded chunks twice, as handles by position and as a bit set of positions, and changes
 * both in the same call so they agree. The event is raised after both are updated; a repeated load
 * or an unload of an absent chunk ends the process.
 */
#include "game/chunk/chunk_map.h"

#include "base/fatal.h"

namespace chunk {

void ChunkMap::load_chunk(const glm::ivec3& position, kestrine::Object tree, bool modified) {
  const auto [it, inserted] = chunks_.try_emplace(key(position), LoadedChunk{std::move(tree), modified});
  if (!inserted) base::fatal(kChunkAlreadyLoaded);
  loaded_.set_chunk(position, true);
  context_.raise(on::ChunkLoaded{position});
}

LoadedChunk ChunkMap::unload_chunk(const glm::ivec3& position) {
  auto it = chunks_.find(key(position));
  if (it == chunks_.end()) base::fatal(kChunkNotLoaded);
  // Moved out first, since the erase destroys the entry.
  LoadedChunk chunk = std::move(it->second);
  chunks_.erase(it);
  if (!loaded_.set_chunk(position, false)) base::fatal(kChunkNotLoaded);
  context_.raise(on::ChunkUnloaded{position});
  return chunk;
}

const LoadedChunk* ChunkMap::find(const glm::ivec3& position) const {
  auto it = chunks_.find(key(position));
  return it == chunks_.end() ? nullptr : &it->second;
}

LoadedChunk* ChunkMap::find(const glm::ivec3& position) {
  auto it = chunks_.find(key(position));
  return it == chunks_.end() ? nullptr : &it->second;
}

}  // namespace chunk
