#include "game/server/region_loader/region_provoker.h"

#include <algorithm>
#include <tuple>

#include "game/network/codec/messages.h"
#include "game/world/components.h"

namespace region_loader {

glm::ivec3 chunk_of(const glm::ivec3& position) { return {position.x >> 16, position.y >> 16, position.z >> 16}; }

namespace {

std::uint32_t chebyshev(const glm::ivec3& a, const glm::ivec3& b) {
  auto distance = [](std::int32_t p, std::int32_t q) {
    const std::uint32_t difference = static_cast<std::uint32_t>(p) - static_cast<std::uint32_t>(q);
    return static_cast<std::int32_t>(difference) < 0 ? 0u - difference : difference;
  };
  return std::max({distance(a.x, b.x), distance(a.y, b.y), distance(a.z, b.z)});
}

}  // namespace

RegionProvoker::RegionProvoker(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  use_radius(deps_.get<server::ServerSettings>()->get().provoking_radius);
}

void RegionProvoker::use_radius(std::uint32_t new_radius) {
  radius = new_radius;
  context_.raise(chunk::on::SetProvokingRadius{radius});
  std::tie(load_offsets, keep_offsets) = chunk::regions_in_radius(radius);
}

// Rebuilt in place rather than through a framework reset: a reset also rebuilds every system that depends on this
// one, up to the server root, which would spawn a second sky and drop the stop request, the streamer's unstored
// chunks and the region loader's dirty records. The results describe the last tick and are replaced by the next.
void RegionProvoker::on_settings_changed(const server::ServerSettingsChanged&) {
  const std::uint32_t new_radius = deps_.get<server::ServerSettings>()->get().provoking_radius;
  if (new_radius == radius) return;
  use_radius(new_radius);
}

void RegionProvoker::on_tick(const timing::Tick&) {
  auto chunks = deps_.get<chunk::ChunkMap>();
  auto world = deps_.get<game::world::EntityWorld>();
  const chunk::ChunkMaskMap& loaded = chunks->loaded();
  chunk::ChunkMaskMap unprovoked = loaded;
  ProvokedChunks provoked;
  world->world().for_each<const game::world::Provoker&, const game::world::Transform&>(
      [&](const game::world::Provoker&, const game::world::Transform& transform) {
        const glm::ivec3 center = chunk_of(transform.position);
        unprovoked.subtract(keep_offsets.translated(center));
        chunk::ChunkMaskMap wanted = load_offsets.translated(center);
        wanted.subtract(loaded);
        wanted.for_each_cell([&](const glm::ivec3& cell) { provoked.push_back({chebyshev(cell, center), cell}); });
      });
  std::stable_sort(provoked.begin(), provoked.end(), [](const ProvokedChunk& a, const ProvokedChunk& b) {
    return std::tie(a.position.z, a.position.y, a.position.x) < std::tie(b.position.z, b.position.y, b.position.x);
  });
  provoked.erase(std::unique(provoked.begin(), provoked.end(),
                             [](const ProvokedChunk& a, const ProvokedChunk& b) { return a.position == b.position; }),
                 provoked.end());
  std::stable_sort(provoked.begin(), provoked.end(),
                   [](const ProvokedChunk& a, const ProvokedChunk& b) { return a.distance < b.distance; });
  provoked_chunks = std::move(provoked);
  unprovoked_chunks = std::move(unprovoked);
}

}  // namespace region_loader
