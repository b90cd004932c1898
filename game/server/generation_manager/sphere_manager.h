#pragma once
// Generation mode 2: the "blank cube" world, an axis-aligned cube of half-extent h about the world origin. Each tick
// takes at most the generation budget of queued regions, fills each by one "Copy brick reader" command from a shared
// shape object and announces them on the same tick.
//
// A region of level L >= 8 has tree voxels 2^(L-8) world units wide, so it samples a shape scaled down by that
// factor: voxel (i, j, k) of key (x, y, z, L) is classified at (x, y, z) / 2^(L-8) + (i, j, k) + 0.5 in that frame,
// and every level shows the same cube. One shape object per level, made on first use. Level 8 is sampled exactly
// at the key's position plus (i, j, k) + 0.5.

#include <array>
#include <optional>

#include "framework/context.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/server/generation_manager/generation_queue.h"
#include "game/server/generation_manager/generator_holder.h"
#include "game/server/generation_manager/region.h"
#include "game/server/settings/server_settings.h"
#include "game/timing/frame_time.h"
#include "game/voxel/sdf/image.h"
#include "game/voxel/sdf/sample.h"
#include "kestrine/kestrine.h"

namespace generation_manager {

// The words the cube is written with: white, substance 1; surface voxels carry their normal and bit 31.
inline constexpr std::uint32_t kSphereInside = 0x0100'0FFFu;

class SphereGenerationManager {
 public:
  using Dependencies =
      framework::Dependencies<framework::Mutable<GenerationQueue>, framework::Shared<GeneratorHolder>,
                              framework::Shared<hal::GpuDataContext>, framework::Shared<server::ServerSettings>>;
  static constexpr auto handlers() {
    return framework::handlers(&SphereGenerationManager::on_tick, &SphereGenerationManager::update_budget);
  }
  using Volume = kestrine::View<voxel::sdf::SdfImage3d<voxel::sdf::CubeShape>>;

  // Stops with "Terrain generator was not set to correct mode." unless the holder holds a Sphere generator.
  SphereGenerationManager(framework::ContextHandle context, Dependencies deps);

  void on_tick(const timing::Tick&);
  void update_budget(const server::ServerSettingsChanged&) {
    budget_ = generation_budget(deps_.get<server::ServerSettings>()->get());
  }
  std::uint32_t budget() const { return budget_; }

  float half_extent() const { return half_extent_; }
  // The shape of level-8 regions (and of the few finer keys, which are sampled like level 8).
  const Volume& volume() const { return *volumes_[0]; }

 private:
  // The shape object of regions whose voxels are 2^shift units wide; made, and its "Set SDF" recorded into
  // `buffer`, on first use.
  const Volume& volume_for(unsigned shift, kestrine::CommandBuffer& buffer);

  framework::ContextHandle context_;
  Dependencies deps_;
  float half_extent_ = 0.0f;
  std::array<std::optional<Volume>, 24> volumes_;  // by shift, 0 (level 8) to 23 (level 31)
  OutOfRangeLog out_of_range_;
  std::uint32_t budget_ = 0;
};

}  // namespace generation_manager
