#include "game/voxel/brick/copy.h"

#include <cstdint>
#include <utility>

#include "base/fatal.h"

namespace voxel::brick {

void copy_brick_tree(kestrine::CommandBuffer& buffer, const kestrine::View<BrickTree>& source,
                     const kestrine::View<BrickTree>& destination) {
  const auto& source_extents = source.object().descriptor<BrickTree::Descriptor>();
  const auto& extents = destination.object().descriptor<BrickTree::Descriptor>();
  if (source_extents != extents) base::fatal("Source and destination descriptors must match.");

  // Extents of 2^31 or more read as negative and stop in the box's check.
  const world::IAxisAlignedBoundingBox whole(
      {0, 0, 0}, {static_cast<std::int32_t>(extents.x), static_cast<std::int32_t>(extents.y),
                  static_cast<std::int32_t>(extents.z)});
  buffer.record("Copy bricktree",
                {kestrine::ViewDescriptor<BrickTree>::read(source),
                 kestrine::ViewDescriptor<BrickTree>::write(destination, whole)},
                [destination, source](kestrine::CommandContext context) {
                  {
                    const kestrine::Ref<BrickTree> from = context.view(source);
                    // Copied before the destination is borrowed, so the exclusive borrow is as short as can be.
                    NodeArray nodes = from->copy_nodes();
                    kestrine::RefMut<BrickTree> to = context.view_mut(destination);
                    to->replace_nodes(std::move(nodes), from->free_head(), from->free_count());
                  }  // the destination's borrow ends first, then the source's
                  context.release();
                });
}

}  // namespace voxel::brick
