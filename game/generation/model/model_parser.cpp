#include "game/generation/model/model_parser.h"

namespace generation::map {

ModelResult<std::shared_ptr<const ModelParser>> ModelParser::parse(ModelFormat format,
                                                                   std::span<const std::uint8_t> bytes) {
  switch (format) {
    case ModelFormat::magicavoxel: {
      VoxScene scene = BR_TRY(read_vox(bytes));
      const world::GvoxRegionRange range = scene.range;
      return std::shared_ptr<const ModelParser>(new ModelParser(Model(std::move(scene)), range));
    }
    case ModelFormat::voxlap: {
      VxlMap map = BR_TRY(read_vxl(bytes));
      const world::GvoxRegionRange range = map.range();
      return std::shared_ptr<const ModelParser>(new ModelParser(Model(std::move(map)), range));
    }
    case ModelFormat::gvox_palette: {
      PaletteVolume volume = BR_TRY(read_palette_volume(bytes));
      const world::GvoxRegionRange range = volume.range();
      return std::shared_ptr<const ModelParser>(new ModelParser(Model(std::move(volume)), range));
    }
  }
  base::fatal("internal error: entered unreachable code");
}

std::uint32_t ModelParser::sample(const world::IVec3& p) const {
  if (const VoxScene* scene = std::get_if<VoxScene>(&model_)) {
    for (const VoxInstance& instance : scene->instances) {
      if (const std::uint8_t index = instance.sample(scene->models, p)) return scene->colours[index];
    }
    return 0;
  }
  if (const VxlMap* map = std::get_if<VxlMap>(&model_)) return map->sample(p);
  return std::get<PaletteVolume>(model_).sample(p);
}

ModelSampler ModelParser::sampler(const world::GvoxRegionRange& range) const {
  ModelSampler sampler(*this);
  if (const VoxScene* scene = std::get_if<VoxScene>(&model_)) {
    for (const VoxInstance& instance : scene->instances) {
      if (instance.overlaps(range)) sampler.instances_.push_back(&instance);
    }
  }
  return sampler;
}

std::uint32_t ModelSampler::operator()(const world::IVec3& p) const {
  if (const VoxScene* scene = std::get_if<VoxScene>(&parser_->model_)) {
    for (const VoxInstance* instance : instances_) {
      if (const std::uint8_t index = instance->sample(scene->models, p)) return scene->colours[index];
    }
    return 0;
  }
  return parser_->sample(p);
}

}  // namespace generation::map
