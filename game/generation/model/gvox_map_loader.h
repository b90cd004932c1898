#pragma once
// The world source for voxel model files. The main menu makes one loader from the chosen file (the file is decoded
// there, once; a file that cannot be read is the ModelError the menu shows), the generator carries it to the server,
// and the map generation manager records one "Copy map region" command per region:
//
//   auto loader = generation::map::GvoxMapLoader::create(ModelFormat::magicavoxel, *bytes, swap_yz, scale_shift);
//   if (!loader) show(display(loader.error()));
//   ...
//   if (auto copy = loader->region_copy(tree_object.view<BrickTree>(), key_position, key_lod)) {
//     generation::map::record_copy_map_region(buffer, std::move(*copy));
//   } else {
//     // the region's box leaves the 32-bit range: announce it empty
//   }
//
// Copy commands of different regions run at the same time on the worker pool; they share the immutable decoded
// model and nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "game/generation/model/model_error.h"
#include "game/generation/model/model_parser.h"
#include "game/voxel/brick/brick_tree.h"
#include "game/world/bounding_box.h"
#include "kestrine/kestrine.h"

namespace generation::map {

// The values one "Copy map region" command captures.
struct CopyMapRegion {
  world::IAxisAlignedBoundingBox destination_box;  // world units; empty below level 8
  world::GvoxRegionRange model_range;              // the same box in model voxels, y and z exchanged when swapped
  std::shared_ptr<const ModelParser> parser;
  world::IAxisAlignedBoundingBox extent;  // the loader's model extent, carried along
  bool swap_yz = false;
  std::uint8_t scale_shift = 0;
  kestrine::View<voxel::brick::BrickTree> destination;
  world::IVec3 destination_offset{};  // subtracted from the destination box's minimum to place the tree
  std::uint8_t lod_shift = 0;         // one tree voxel spans 2^lod_shift world units
};

struct GvoxMapLoader {
  std::shared_ptr<const ModelParser> parser;
  // The model's extent in model voxels, neither swapped nor scaled.
  world::IAxisAlignedBoundingBox extent;
  bool swap_yz = false;          // model y is world z, model z is world y
  std::uint8_t scale_shift = 0;  // one model voxel spans 2^scale_shift world voxels per axis (0 to 5)

  // Decodes the file on the caller's thread.
  static ModelResult<GvoxMapLoader> create(ModelFormat format, std::span<const std::uint8_t> bytes, bool swap_yz,
                                           std::uint8_t scale_shift);

  // The decoded model, shared.
  std::shared_ptr<const ModelParser> open_parser() const { return parser; }

  // The command values for the region of level `lod` at `position` written into `destination` (a fresh tree of
  // 256^3 voxels). Nothing when the region's box would leave the 32-bit range or the level is above 30.
  std::optional<CopyMapRegion> region_copy(const kestrine::View<voxel::brick::BrickTree>& destination,
                                           const world::IVec3& position, std::uint8_t lod) const;

  // The body of "Copy map region": writes the model's voxels inside the destination box into the tree. A failure is
  // logged ("Failed to load map region ..."); the tree keeps what was written. The command context is released
  // exactly once, before anything is logged.
  static void copy_region(CopyMapRegion values, kestrine::CommandContext context);
};

// Records "Copy map region" with a write view over the whole destination tree.
void record_copy_map_region(kestrine::CommandBuffer& buffer, CopyMapRegion values);

// The write behind copy_region, on a tree the caller holds.
ModelResult<void> write_model_region(voxel::brick::BrickTree& tree, const CopyMapRegion& values);

}  // namespace generation::map
