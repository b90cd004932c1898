#include "game/generation/model/gvox_map_loader.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"
#include "game/voxel/brick/region_write.h"

namespace generation::map {
namespace {

constexpr std::string_view kLogTarget = "generation::map";

world::IAxisAlignedBoundingBox box_of(const world::GvoxRegionRange& range) {
  const world::IVec3 min(range.offset[0], range.offset[1], range.offset[2]);
  return world::IAxisAlignedBoundingBox(
      min, world::IVec3(static_cast<std::int32_t>(std::int64_t{min.x} + range.extent[0]),
                        static_cast<std::int32_t>(std::int64_t{min.y} + range.extent[1]),
                        static_cast<std::int32_t>(std::int64_t{min.z} + range.extent[2])));
}

// The overlap of two ranges in model voxels; an empty overlap has zero extent.
world::GvoxRegionRange overlap(const world::GvoxRegionRange& a, const world::GvoxRegionRange& b) {
  world::GvoxRegionRange out;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(a.offset[i], b.offset[i]);
    const std::int64_t hi =
        std::min<std::int64_t>(std::int64_t{a.offset[i]} + a.extent[i], std::int64_t{b.offset[i]} + b.extent[i]);
    if (lo >= hi) return {};
    out.offset[i] = static_cast<std::int32_t>(lo);
    out.extent[i] = static_cast<std::uint32_t>(hi - lo);
  }
  return out;
}

// A .vxl map as the region write's model: its columns' bits answer for whole boxes of voxels, so that cells of
// ground or air are written whole at every scale, x1 included. Single voxels come through the sampler, whose call
// is out of line: sampling inlined at every call site costs scaled copies more than the call does.
struct VxlModel {
  const ModelSampler& sampler;
  const VxlMap& map;
  voxel::brick::SampleResult operator()(const world::IVec3& p) const { return sampler(p); }
  std::optional<std::uint32_t> uniform_word(const world::IVec3& lo, const world::IVec3& hi) const {
    return map.uniform_word(lo, hi);
  }
  bool all_solid(const world::IVec3& lo, const world::IVec3& hi) const { return map.all_solid(lo, hi); }
};

}  // namespace

ModelResult<GvoxMapLoader> GvoxMapLoader::create(ModelFormat format, std::span<const std::uint8_t> bytes, bool swap_yz,
                                                 std::uint8_t scale_shift) {
  BR_ASSERT(scale_shift <= 5, "The model scale shift must be between 0 and 5.");
  std::shared_ptr<const ModelParser> parser = BR_TRY(ModelParser::parse(format, bytes));
  const world::IAxisAlignedBoundingBox extent = box_of(parser->range());
  return GvoxMapLoader{std::move(parser), extent, swap_yz, scale_shift};
}

std::optional<CopyMapRegion> GvoxMapLoader::region_copy(const kestrine::View<voxel::brick::BrickTree>& destination,
                                                        const world::IVec3& position, std::uint8_t lod) const {
  if (lod > 30) return std::nullopt;
  // Below level 8 a tree voxel would be smaller than a world voxel: the box is empty and nothing is copied.
  const std::uint32_t shift = lod >= 8 ? lod - 8u : 0u;
  const std::int64_t size = lod >= 8 ? std::int64_t{voxel::brick::REGION_EXTENT} << shift : 0;
  std::int64_t max[3];
  for (int i = 0; i < 3; ++i) {
    max[i] = position[i] + size;
    if (max[i] > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  CopyMapRegion copy;
  copy.destination_box = world::IAxisAlignedBoundingBox(
      position, world::IVec3(static_cast<std::int32_t>(max[0]), static_cast<std::int32_t>(max[1]),
                             static_cast<std::int32_t>(max[2])));
  if (!copy.destination_box.is_empty()) {
    for (int i = 0; i < 3; ++i) {
      copy.model_range.offset[i] = position[i] >> scale_shift;
      copy.model_range.extent[i] = static_cast<std::uint32_t>(size >> scale_shift);
    }
    if (swap_yz) {
      std::swap(copy.model_range.offset[1], copy.model_range.offset[2]);
      std::swap(copy.model_range.extent[1], copy.model_range.extent[2]);
    }
  }
  copy.parser = open_parser();
  copy.extent = extent;
  copy.swap_yz = swap_yz;
  copy.scale_shift = scale_shift;
  copy.destination = destination;
  copy.lod_shift = static_cast<std::uint8_t>(shift);
  return copy;
}

ModelResult<void> write_model_region(voxel::brick::BrickTree& tree, const CopyMapRegion& values) {
  const voxel::brick::ImportSettings settings{values.swap_yz, values.scale_shift, values.lod_shift};
  // A range past the 32-bit end is refused here, before any voxel is touched.
  auto region_box = world::IAxisAlignedBoundingBox::from_gvox_region(values.model_range, settings.swap_yz,
                                                                     settings.scale_shift);
  if (!region_box) return base::Err(ModelError::from_gvox(std::move(region_box).error()));
  // One region, the requested range. Only its overlap with the model's own range can hold voxels; every position
  // outside that samples empty, so writing the overlap gives the same voxels and normals for less work.
  const world::GvoxRegionRange range = overlap(values.model_range, values.parser->range());
  if (range.extent[0] == 0) return {};
  const auto write = [&](auto& model) {
    return voxel::brick::write_map_region(tree, range, voxel::brick::MapRegionKind::loaded_region,
                                          values.destination_box, values.destination_offset, settings, model);
  };
  const ModelSampler sampler = values.parser->sampler(range);
  voxel::brick::WriteResult written;
  if (const VxlMap* map = values.parser->vxl_map()) {
    VxlModel model{sampler, *map};
    written = write(model);
  } else {
    auto model = [&sampler](const world::IVec3& p) -> voxel::brick::SampleResult { return sampler(p); };
    written = write(model);
  }
  if (!written) return base::Err(ModelError::from_gvox(std::move(written).error()));
  return {};
}

void GvoxMapLoader::copy_region(CopyMapRegion values, kestrine::CommandContext context) {
  ModelResult<void> outcome = [&]() -> ModelResult<void> {
    const kestrine::RefMut<voxel::brick::BrickTree> tree = context.view_mut(values.destination);
    return write_model_region(*tree, values);
  }();
  context.release();
  if (!outcome) {
    logging::error(kLogTarget, "Failed to load map region {}: {}", world::to_string(values.destination_box),
                   display(outcome.error()));
  }
}

void record_copy_map_region(kestrine::CommandBuffer& buffer, CopyMapRegion values) {
  const world::IAxisAlignedBoundingBox whole(world::IVec3(0), world::IVec3(voxel::brick::REGION_EXTENT));
  auto write = kestrine::ViewDescriptor<voxel::brick::BrickTree>::write(values.destination, whole);
  buffer.record("Copy map region", {write}, [values = std::move(values)](kestrine::CommandContext context) mutable {
    GvoxMapLoader::copy_region(std::move(values), std::move(context));
  });
}

}  // namespace generation::map
