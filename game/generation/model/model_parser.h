#pragma once
// An opened voxel model: the file decoded once into an immutable, sparse form that every region copy shares.
// `sample` gives the colour word at a model position (red bits 0-7, green 8-15, blue 16-23, bits 24-31 all set for a
// present voxel, so that black stays visible); 0 means no voxel.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "game/generation/model/byte_reader.h"
#include "game/generation/model/palette_reader.h"
#include "game/generation/model/vox_reader.h"
#include "game/generation/model/vxl_reader.h"
#include "game/world/bounding_box.h"

namespace generation::map {

// The main menu's three model formats: MagicaVoxel .vox, Ace of Spades .vxl (a 512 x 512 x 64 map without header)
// and the gvox palette format.
enum class ModelFormat : std::uint8_t { magicavoxel, voxlap, gvox_palette };

class ModelSampler;

class ModelParser {
 public:
  // Decodes the whole file. Malformed input of any kind is a ModelError; memory stays within a small multiple of the
  // file's size (plus a fixed 6 MB for a .vxl map's columns).
  static ModelResult<std::shared_ptr<const ModelParser>> parse(ModelFormat format, std::span<const std::uint8_t> bytes);

  ModelFormat format() const { return static_cast<ModelFormat>(model_.index()); }
  // The box the model may hold voxels in: its offset and extent. Offset + extent always fits in 32 bits.
  const world::GvoxRegionRange& range() const { return range_; }
  std::uint32_t sample(const world::IVec3& p) const;
  // A sampler for positions inside `range` only, which skips the parts of the model that lie elsewhere.
  ModelSampler sampler(const world::GvoxRegionRange& range) const;
  // The decoded .vxl map, which also answers for whole boxes of voxels; nothing for the other formats.
  const VxlMap* vxl_map() const { return std::get_if<VxlMap>(&model_); }

 private:
  friend class ModelSampler;
  using Model = std::variant<VoxScene, VxlMap, PaletteVolume>;  // in ModelFormat's order
  ModelParser(Model model, world::GvoxRegionRange range) : model_(std::move(model)), range_(range) {}

  Model model_;
  world::GvoxRegionRange range_;
};

class ModelSampler {
 public:
  std::uint32_t operator()(const world::IVec3& p) const;

 private:
  friend class ModelParser;
  explicit ModelSampler(const ModelParser& parser) : parser_(&parser) {}

  void index_instances(const world::GvoxRegionRange& range);

  const ModelParser* parser_;
  std::vector<const VoxInstance*> instances_;  // .vox: the instances that overlap the range, in scene order
  // With many instances, a grid of at most 16^3 cells over the range lists for each cell the instances that overlap
  // it, in scene order, so that a sample tests only those instead of every instance of the range.
  world::IVec3 grid_origin_{};
  std::array<std::uint32_t, 3> cell_size_{};
  std::array<std::uint32_t, 3> cells_{};
  std::vector<std::uint32_t> cell_start_;      // where each cell's list starts in cell_instances_, then the end
  std::vector<std::uint32_t> cell_instances_;  // indices into instances_
};

}  // namespace generation::map
