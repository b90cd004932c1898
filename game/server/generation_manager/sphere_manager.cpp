/*
 * Turns queued region keys into brick trees by copying from cached cube shapes, one per scale. The
 * constructor reads the cube size and budget and submits the unscaled shape. Each tick then pops
 * keys, records shape fills and copies into one command buffer, submits it once and raises one
 * event for the whole batch.
 */
#include "game/server/generation_manager/sphere_manager.h"

#include <algorithm>

#include "base/fatal.h"
#include "game/voxel/sdf/commands.h"

namespace generation_manager {
namespace {

using voxel::brick::BrickTree;
using voxel::sdf::CubeShape;
using voxel::sdf::SdfImage3d;

constexpr voxel::sdf::SdfFillMaterial kSphereMaterial{glm::vec3(1.0f), kSphereInside, 0, 1};

}  // namespace

SphereGenerationManager::SphereGenerationManager(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  budget_ = generation_budget(deps_.get<server::ServerSettings>()->get());
  {
    auto holder = deps_.get<GeneratorHolder>();
    const auto* sphere = holder->generator().get_if<TerrainGenerator::Sphere>();
    if (sphere == nullptr) base::fatal(kWrongGenerator);
    half_extent_ = sphere->half_extent;
  }
  kestrine::CommandBuffer buffer("Generate sphere volume");
  // Slot 0 must exist from construction on, because volume() dereferences it without a check.
  volume_for(0, buffer);
  deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
}

const SphereGenerationManager::Volume& SphereGenerationManager::volume_for(unsigned shift,
                                                                           kestrine::CommandBuffer& buffer) {
  std::optional<Volume>& slot = volumes_[shift];
  if (!slot) {
    auto gpu = deps_.get<hal::GpuDataContext>();
    kestrine::Object object = gpu->context().allocate<SdfImage3d<CubeShape>>(
        glm::ivec3(voxel::brick::REGION_EXTENT), "Sphere volume");
    slot = object.view<SdfImage3d<CubeShape>>();
    // Exact: a power-of-two scale only changes the exponent.
    const float h = half_extent_ / static_cast<float>(std::uint32_t{1} << shift);
    voxel::sdf::set_sdf(buffer, *slot, CubeShape{glm::vec3(h)});
  }
  return *slot;
}

void SphereGenerationManager::on_tick(const timing::Tick&) {
  kestrine::CommandBuffer buffer("Flat generation command buffer");
  std::vector<GeneratedRegion> regions;
  for (std::uint32_t taken = 0; taken < budget_; ++taken) {
    const std::optional<RegionKey> key = deps_.get_mut<GenerationQueue>()->pop();
    if (!key) break;
    kestrine::Object object = allocate_region(*deps_.get<hal::GpuDataContext>());
    if (region_box_fits(*key)) {
      // Level 10 gives shift 2, so x = -1024 samples from -256; level 31 gives 23, the last slot,
      // and region_box_fits has already refused higher levels.
      const unsigned shift = key->lod > 8 ? key->lod - 8u : 0u;
      const glm::ivec3 origin(key->x >> shift, key->y >> shift, key->z >> shift);
      // volume_for runs while the arguments are evaluated, so a new shape's fill is recorded ahead
      // of the copy that reads it.
      voxel::sdf::copy_brick_reader(buffer, volume_for(shift, buffer), object.view<BrickTree>(), origin,
                                    kSphereMaterial, 0);
    } else {
      out_of_range_.note(*key);
    }
    regions.push_back({std::move(object), *key});
  }
  // No regions means no recorded commands, so dropping the buffer loses nothing.
  if (regions.empty()) return;
  deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
  context_.raise(RegionsGenerated{std::move(regions)});
}

}  // namespace generation_manager
