#pragma once
// Which chunks the world's provoking entities (players) want loaded, recomputed every tick: `provoked_chunks`, the
// provoked chunks not yet loaded, nearest first; and `unprovoked_chunks`, the loaded chunks outside the slightly
// larger keep range of every provoker. Every provoker costs two whole-mask moves and two subtractions. The chunk
// streamer works from these; a new provoking radius rebuilds the offset maps in place (and is announced again),
// leaving the systems that depend on this one as they are.

#include <cstdint>

#include <absl/container/inlined_vector.h>
#include <glm/vec3.hpp>

#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/chunk/chunk_mask_map.h"
#include "game/server/settings/server_settings.h"
#include "game/timing/frame_time.h"
#include "game/world/entity_world.h"

namespace region_loader {

struct ProvokedChunk {
  std::uint32_t distance = 0;  // Chebyshev distance in chunks to the provoker it was measured from
  glm::ivec3 position{0};
  bool operator==(const ProvokedChunk&) const = default;
};
using ProvokedChunks = absl::InlinedVector<ProvokedChunk, 16>;

// The chunk of a fixed-point position (8 fractional bits): the floor of the voxel coordinate divided by 256.
glm::ivec3 chunk_of(const glm::ivec3& position);

class RegionProvoker {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<server::ServerSettings>, framework::Shared<game::world::EntityWorld>,
                              framework::Shared<chunk::ChunkMap>>;
  static constexpr auto handlers() {
    return framework::handlers(&RegionProvoker::on_settings_changed, &RegionProvoker::on_tick);
  }

  // Announces the radius to the players and builds the offset maps from it.
  RegionProvoker(framework::ContextHandle context, Dependencies deps);

  void on_settings_changed(const server::ServerSettingsChanged&);
  void on_tick(const timing::Tick&);

  chunk::ChunkMaskMap load_offsets;
  chunk::ChunkMaskMap keep_offsets;
  chunk::ChunkMaskMap unprovoked_chunks;
  ProvokedChunks provoked_chunks;
  std::uint32_t radius = 0;

 private:
  // Announces the radius to the players and builds the offset maps from it.
  void use_radius(std::uint32_t new_radius);

  framework::ContextHandle context_;
  Dependencies deps_;
};

}  // namespace region_loader
