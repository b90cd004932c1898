#pragma once
// What every generation manager does per key: allocate the region's tree through the server's data context, and
// refuse keys whose box would leave the 32-bit coordinate range (those are announced with an empty tree).

#include <atomic>
#include <cstdint>

#include "game/hal/data_context/gpu_data_context.h"
#include "game/network/codec/region_key.h"
#include "game/server/settings/server_settings.h"
#include "game/voxel/brick/brick_tree.h"
#include "kestrine/kestrine.h"

namespace generation_manager {

inline constexpr const char* kLogTarget = "generation_manager";

// A new, empty 256-cubed BrickTree object with the context's derived formats.
inline kestrine::Object allocate_region(const hal::GpuDataContext& gpu) {
  return gpu.allocate<voxel::brick::BrickTree>(voxel::brick::REGION_EXTENTS);
}

// The regions a manager starts per tick: the generation budget and its extra, added as the u32 counts wrap.
inline std::uint32_t generation_budget(const server::ServerSettingsState& settings) {
  return settings.generation_budget + settings.generation_budget_extra;
}

// Whether [key, key + 2^lod) fits the signed 32-bit range on every axis.
constexpr bool region_box_fits(const chunk::RegionKey& key) {
  if (key.lod >= 32) return false;
  const std::int64_t edge = std::int64_t{1} << key.lod;
  constexpr std::int64_t end = std::int64_t{1} << 31;
  return key.x + edge < end && key.y + edge < end && key.z + edge < end;
}

// Logs the first key out of range that one manager meets; later ones pass silently, so a flood of them cannot
// flood the log.
class OutOfRangeLog {
 public:
  void note(const chunk::RegionKey& key);

 private:
  bool logged_ = false;
};

}  // namespace generation_manager
