#pragma once
// Generation mode 1: a flat world, at most the generation budget of regions a tick. Regions whose top lies above height 0 stay empty, the layer just below height 0
// gets a copy of the surface volume (soil with a grass top at local y 255) and every deeper region a copy of the
// deep volume (stone). Both volumes are built and submitted when the manager is constructed, so every later copy
// reads them filled.

#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/generation_manager/region.h"
#include "game/server/settings/server_settings.h"
#include "game/timing/frame_time.h"
#include "game/voxel/brick/brick_tree.h"
#include "kestrine/kestrine.h"

namespace generation_manager {

// The voxels of the flat world's two volumes.
inline constexpr std::uint32_t kFlatSoil = 0x0100'0357u;
inline constexpr std::uint32_t kFlatStone = 0x0100'0888u;

class FlatGenerationManager {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<GenerationQueue>, framework::Shared<hal::GpuDataContext>,
                              framework::Shared<server::ServerSettings>>;
  static constexpr auto handlers() {
    return framework::handlers(&FlatGenerationManager::on_tick, &FlatGenerationManager::update_budget);
  }

  FlatGenerationManager(framework::ContextHandle context, Dependencies deps);

  void on_tick(const timing::Tick&);
  void update_budget(const server::ServerSettingsChanged&) {
    budget_ = generation_budget(deps_.get<server::ServerSettings>()->get());
  }
  std::uint32_t budget() const { return budget_; }

  const kestrine::View<voxel::brick::BrickTree>& deep_volume() const { return deep_volume_; }
  const kestrine::View<voxel::brick::BrickTree>& surface_volume() const { return surface_volume_; }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  kestrine::View<voxel::brick::BrickTree> deep_volume_;
  kestrine::View<voxel::brick::BrickTree> surface_volume_;
  OutOfRangeLog out_of_range_;
  std::uint32_t budget_ = 0;
};

}  // namespace generation_manager
