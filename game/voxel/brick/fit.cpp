/*
 * Records one job that holds the view by value and calls fit_nodes under a write with a
 * default-constructed box.
 */
#include "game/voxel/brick/fit.h"

namespace voxel::brick {

void fit_brick_tree(kestrine::CommandBuffer& buffer, const kestrine::View<BrickTree>& tree) {
  buffer.record("Fit bricktree", {kestrine::ViewDescriptor<BrickTree>::write(tree, world::IAxisAlignedBoundingBox())},
                [tree](kestrine::CommandContext context) { context.view_mut(tree)->fit_nodes(); });
}

}  // namespace voxel::brick
