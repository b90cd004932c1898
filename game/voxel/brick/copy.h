#pragma once
// The Kestrine command that makes one brick-tree object an exact copy of another of the same extents.

#include "game/voxel/brick/brick_tree.h"
#include "kestrine/kestrine.h"

namespace voxel::brick {

// Records "Copy bricktree": once every earlier writer of the source and every earlier user of the destination has
// finished, the destination's node array and free list become a byte-for-byte copy of the source's (free nodes
// included). The destination declares the whole tree as changed. Stops with "Source and destination descriptors
// must match." when the extents differ (nothing is recorded then).
void copy_brick_tree(kestrine::CommandBuffer& buffer, const kestrine::View<BrickTree>& source,
                     const kestrine::View<BrickTree>& destination);

}  // namespace voxel::brick
