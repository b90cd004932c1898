#pragma once
// Test and benchmark support: filling a chunk's brick-tree object with the shared terrain chunk through a command of
// its own context, as a generator would, so edits meet rock and air.

#include <utility>

#include "game/voxel/brick/brick_tree.h"
#include "game/voxel/testing/trees.h"
#include "game/world/bounding_box.h"
#include "kestrine/kestrine.h"

namespace chunk::testkit {

// The terrain chunk, built once per process.
inline const voxel::brick::BrickTree& terrain() {
  static const voxel::brick::BrickTree tree = voxel::testkit::terrain_chunk();
  return tree;
}

// Records and submits, in `context`, one command that copies the terrain chunk into `tree`.
inline void submit_terrain_write(const kestrine::Context& context, const kestrine::Object& tree) {
  using voxel::brick::BrickTree;
  const auto view = tree.view<BrickTree>();
  kestrine::CommandBuffer buffer("Write command buffer");
  buffer.record("Write tree",
                {kestrine::ViewDescriptor<BrickTree>::write(
                    view, world::IAxisAlignedBoundingBox(glm::ivec3(0), glm::ivec3(256)))},
                [view](kestrine::CommandContext context) { context.view_mut(view)->copy_from(terrain()); });
  context.submit(std::move(buffer));
}

}  // namespace chunk::testkit
