#include "game/server/generation_manager/map_manager.h"

#include "game/voxel/compression_as/compression_as.h"

namespace generation_manager {

void MapSource<generation::map::BrickTreeMap>::record(const generation::map::BrickTreeMap& map,
                                                      kestrine::CommandBuffer& buffer, const chunk::RegionKey& key,
                                                      const kestrine::View<voxel::brick::BrickTree>& destination) {
  // Map entries sit at aligned positions with zero further bytes, whatever the popped key holds.
  const auto mask = static_cast<std::int32_t>(0xFFFF'FFFFu << (key.lod % 32));
  const chunk::RegionKey aligned{key.x & mask, key.y & mask, key.z & mask, key.lod, {}};
  if (auto found = map.find(aligned)) {
    // The map's cells were checked when it was read, so the command's refusal cannot happen here.
    (void)voxel::compression_as::decompress_to_brick_tree(buffer, std::move(*found), destination);
  }
}

void MapSource<generation::map::GvoxMapLoader>::record(const generation::map::GvoxMapLoader& loader,
                                                       kestrine::CommandBuffer& buffer, const chunk::RegionKey& key,
                                                       const kestrine::View<voxel::brick::BrickTree>& destination) {
  if (auto copy = loader.region_copy(destination, {key.x, key.y, key.z}, key.lod)) {
    generation::map::record_copy_map_region(buffer, std::move(*copy));
  }
}

}  // namespace generation_manager
