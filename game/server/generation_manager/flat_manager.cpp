#include "game/server/generation_manager/flat_manager.h"

#include "game/server/generation_manager/region.h"
#include "game/voxel/brick/copy.h"
#include "game/voxel/sdf/commands.h"

namespace generation_manager {
namespace {

using voxel::brick::BrickTree;
using voxel::sdf::CubeShape;
using voxel::sdf::SdfImage3d;

// Fills `volume` from a box wide enough to cover the whole region sideways: the region's voxel (i, j, k) is sampled
// at origin + (i, j, k) + 0.5.
void fill_volume(kestrine::CommandBuffer& buffer, const hal::GpuDataContext& gpu,
                 const kestrine::View<BrickTree>& volume, glm::vec3 half_extent, glm::ivec3 origin,
                 const voxel::sdf::SdfFillMaterial& material) {
  kestrine::Object shape =
      gpu.context().allocate<SdfImage3d<CubeShape>>(glm::ivec3(voxel::brick::REGION_EXTENT), "Flat volume shape");
  const auto shape_view = shape.view<SdfImage3d<CubeShape>>();
  voxel::sdf::set_sdf(buffer, shape_view, CubeShape{half_extent});
  voxel::sdf::copy_brick_reader(buffer, shape_view, volume, origin, material, 0);
}

}  // namespace

FlatGenerationManager::FlatGenerationManager(framework::ContextHandle context, Dependencies deps)
    : context_(std::move(context)), deps_(deps) {
  budget_ = generation_budget(deps_.get<server::ServerSettings>()->get());
  auto gpu = deps_.get<hal::GpuDataContext>();
  kestrine::CommandBuffer buffer("Generate flat volumes");
  deep_volume_ = allocate_region(*gpu).view<BrickTree>();
  surface_volume_ = allocate_region(*gpu).view<BrickTree>();
  constexpr float kWide = 65536.0f;
  // Deep: solid throughout, far from any face, so it stays one root of uniform cells.
  fill_volume(buffer, *gpu, deep_volume_, glm::vec3(kWide), glm::ivec3(0),
              {glm::vec3(0.5f), kFlatStone, 0, 1});
  // Surface: the box's top face between local y 255 and 256 (1023.5 < 1024 < 1024.5), its bottom far below.
  fill_volume(buffer, *gpu, surface_volume_, glm::vec3(kWide, 1024.0f, kWide), glm::ivec3(0, 768, 0),
              {glm::vec3(0.3f, 0.6f, 0.2f), kFlatSoil, 0, 1});
  gpu->context().submit(std::move(buffer));
}

void FlatGenerationManager::on_tick(const timing::Tick&) {
  kestrine::CommandBuffer buffer("Flat generation command buffer");
  std::vector<GeneratedRegion> regions;
  for (std::uint32_t taken = 0; taken < budget_; ++taken) {
    const std::optional<RegionKey> key = deps_.get_mut<GenerationQueue>()->pop();
    if (!key) break;
    auto gpu = deps_.get<hal::GpuDataContext>();
    kestrine::Object object = allocate_region(*gpu);
    // The height just above the region, wrapping like the keys' own arithmetic. A region at the top of the range
    // would wrap below 0 and be filled as deep ground: such keys stay empty.
    const auto top = static_cast<std::int32_t>(static_cast<std::uint32_t>(key->y) + (1u << (key->lod % 32)));
    if (!region_box_fits(*key)) {
      out_of_range_.note(*key);
    } else if (top <= 0) {
      voxel::brick::copy_brick_tree(buffer, top < 0 ? deep_volume_ : surface_volume_, object.view<BrickTree>());
    }
    regions.push_back({std::move(object), *key});
  }
  if (regions.empty()) return;  // the buffer is dropped unsubmitted
  deps_.get<hal::GpuDataContext>()->context().submit(std::move(buffer));
  context_.raise(RegionsGenerated{std::move(regions)});
}

}  // namespace generation_manager
