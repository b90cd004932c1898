#pragma once
// The Kestrine command that gives back the room a brick-tree object keeps for further writes, for a writer whose
// writes to the object have stopped (the client, once a chunk's updates stop coming).

#include "game/voxel/brick/brick_tree.h"
#include "kestrine/kestrine.h"

namespace voxel::brick {

// Records "Fit bricktree": once every earlier user of the tree has finished, BrickTree::fit_nodes packs it and fits
// its array to its nodes. The voxels stay as they were, so the write declares an empty change: derived formats have
// nothing to bring up to date.
void fit_brick_tree(kestrine::CommandBuffer& buffer, const kestrine::View<BrickTree>& tree);

}  // namespace voxel::brick
