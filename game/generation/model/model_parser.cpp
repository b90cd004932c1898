/*
 * Opens a model in one of three formats and answers which colour word lies at a position. `parse`
 * picks the reader by format and wraps its result, with its range, in a shared immutable parser.
 * `sample` serves the whole model, while `sampler` builds a ModelSampler for one range that drops
 * the .vox instances outside it and, when many remain, indexes them in a grid. Both paths try
 * instances in scene order and take the first non-zero colour index, so they must keep the same
 * order to agree inside the range.
 */
#include "game/generation/model/model_parser.h"

#include <algorithm>

namespace generation::map {

ModelResult<std::shared_ptr<const ModelParser>> ModelParser::parse(ModelFormat format,
                                                                   std::span<const std::uint8_t> bytes) {
  switch (format) {
    case ModelFormat::magicavoxel: {
      VoxScene scene = BR_TRY(read_vox(bytes));
      // The range is copied out first because the scene is moved away in the next statement.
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
  // Reached only with a ModelFormat value outside the three enumerators.
  base::fatal("internal error: entered unreachable code");
}

std::uint32_t ModelParser::sample(const world::IVec3& p) const {
  if (const VoxScene* scene = std::get_if<VoxScene>(&model_)) {
    for (const VoxInstance& instance : scene->instances) {
      // Index 0 means this instance has no voxel here, so the search goes on to the next one.
      // Where instances overlap, the earlier one in the scene wins.
      if (const std::uint8_t index = instance.sample(scene->models, p)) return scene->colours[index];
    }
    return 0;
  }
  if (const VxlMap* map = std::get_if<VxlMap>(&model_)) return map->sample(p);
  return std::get<PaletteVolume>(model_).sample(p);
}

ModelSampler ModelParser::sampler(const world::GvoxRegionRange& range) const {
  // The sampler keeps a pointer to this parser and pointers into its scene, so the parser must
  // outlive it.
  ModelSampler sampler(*this);
  if (const VoxScene* scene = std::get_if<VoxScene>(&model_)) {
    for (const VoxInstance& instance : scene->instances) {
      if (instance.overlaps(range)) sampler.instances_.push_back(&instance);
    }
    // Runs after the list is complete, since the grid stores positions within `instances_`.
    sampler.index_instances(range);
  }
  return sampler;
}

void ModelSampler::index_instances(const world::GvoxRegionRange& range) {
  constexpr std::uint64_t kGrid = 16;
  constexpr std::size_t kFewInstances = 8;
  constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 20;  // 4 MB of lists per copy at most
  // Leaving `cell_start_` empty is the signal for operator() to walk the plain list.
  if (instances_.size() < kFewInstances) return;
  for (int i = 0; i < 3; ++i) {
    // Rounded up so that at most 16 cells cover the axis: an extent of 100 gives cells of 7 voxels
    // and 15 of them.
    cell_size_[i] = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (range.extent[i] + kGrid - 1) / kGrid));
    cells_[i] = static_cast<std::uint32_t>((std::uint64_t{range.extent[i]} + cell_size_[i] - 1) / cell_size_[i]);
    grid_origin_[i] = range.offset[i];
  }
  // The cells each instance overlaps, per axis, first and last; instances that are too many for the budget keep the
  // plain walk.
  std::vector<std::array<std::uint32_t, 6>> spans(instances_.size());
  std::uint64_t entries = 0;
  for (std::size_t k = 0; k < instances_.size(); ++k) {
    std::uint64_t count = 1;
    for (int i = 0; i < 3; ++i) {
      // Begin and end are clipped to the range and made relative to it. `sampler` admits only
      // overlapping instances, so end is greater than begin and `end - 1` cannot go below zero.
      const std::int64_t begin = std::max<std::int64_t>(instances_[k]->min[i], range.offset[i]) - range.offset[i];
      const std::int64_t end = std::min<std::int64_t>(std::int64_t{instances_[k]->min[i]} + instances_[k]->extent[i],
                                                      std::int64_t{range.offset[i]} + range.extent[i]) -
                               range.offset[i];
      spans[k][i] = static_cast<std::uint32_t>(begin / cell_size_[i]);
      spans[k][3 + i] = static_cast<std::uint32_t>((end - 1) / cell_size_[i]);
      count *= spans[k][3 + i] - spans[k][i] + 1;
    }
    entries += count;
    if (entries > kMaxEntries) return;
  }
  const auto cell_index = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (std::size_t{z} * cells_[1] + y) * cells_[0] + x;
  };
  cell_start_.assign(std::size_t{cells_[0]} * cells_[1] * cells_[2] + 1, 0);
  const auto each_cell = [&](const std::array<std::uint32_t, 6>& span, auto visit) {
    for (std::uint32_t z = span[2]; z <= span[5]; ++z) {
      for (std::uint32_t y = span[1]; y <= span[4]; ++y) {
        for (std::uint32_t x = span[0]; x <= span[3]; ++x) visit(cell_index(x, y, z));
      }
    }
  };
  // A counting sort: each cell's count goes one slot to the right, so that the running sum turns
  // counts 2, 0, 3 into starts 0, 2, 2, 5.
  for (const auto& span : spans) each_cell(span, [&](std::size_t cell) { ++cell_start_[cell + 1]; });
  for (std::size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
  cell_instances_.resize(entries);
  // A write cursor per cell, kept apart so that `cell_start_` stays intact for lookups.
  std::vector<std::uint32_t> filled(cell_start_.begin(), cell_start_.end() - 1);
  // Visiting instances in ascending order keeps scene order within each cell's list.
  for (std::size_t k = 0; k < spans.size(); ++k) {
    each_cell(spans[k], [&](std::size_t cell) { cell_instances_[filled[cell]++] = static_cast<std::uint32_t>(k); });
  }
}

std::uint32_t ModelSampler::operator()(const world::IVec3& p) const {
  if (const VoxScene* scene = std::get_if<VoxScene>(&parser_->model_)) {
    if (!cell_start_.empty()) {
      std::uint32_t cell[3];
      bool inside = true;
      for (int i = 0; i < 3; ++i) {
        const std::int64_t d = std::int64_t{p[i]} - grid_origin_[i];
        // Once one axis fails, `inside` stays false for the rest, and the position falls through
        // to the plain walk below.
        inside = inside && d >= 0 && d / cell_size_[i] < cells_[i];
        cell[i] = inside ? static_cast<std::uint32_t>(d / cell_size_[i]) : 0;
      }
      if (inside) {
        const std::size_t c = (std::size_t{cell[2]} * cells_[1] + cell[1]) * cells_[0] + cell[0];
        for (std::uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
          if (const std::uint8_t index = instances_[cell_instances_[k]]->sample(scene->models, p)) {
            return scene->colours[index];
          }
        }
        // Any listed instance covering this position overlaps its cell, so the cell's list was
        // complete and the plain walk could find nothing more.
        return 0;
      }
    }
    for (const VoxInstance* instance : instances_) {
      if (const std::uint8_t index = instance->sample(scene->models, p)) return scene->colours[index];
    }
    return 0;
  }
  return parser_->sample(p);
}

}  // namespace generation::map
