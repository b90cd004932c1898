/*
 * Records sampling passes that rewrite a brick tree from a shape stored in an image object. Each
 * copy_brick_reader overload packs its origin and fill rule into a closure, and record_sampling
 * wraps that closure in a command that declares a write of the tree and a read of the image. The
 * tree is touched only when the command runs: the shape is read out of its image, then
 * build_from_sdf works on the tree.
 */
#include "game/voxel/sdf/commands.h"

#include <utility>

namespace voxel::sdf {
namespace {

// Records the command; `apply(tree, shape)` runs the instance's pass.
template <class Shape, class Apply>
void record_sampling(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<Shape>>& shape,
                     const TreeView& tree, Apply apply,
                     const std::optional<world::IAxisAlignedBoundingBox>& change = std::nullopt) {
  // With no `change` the declared box falls back to the whole tree, (0, 0, 0) to (256, 256, 256)
  // for a region.
  auto write = kestrine::ViewDescriptor<brick::BrickTree>::write(tree, change ? *change : whole_tree(tree));
  auto read = kestrine::ViewDescriptor<SdfImage3d<Shape>>::read(shape);
  buffer.record("Copy brick reader", {write, read},
                [tree, shape, apply = std::move(apply)](kestrine::CommandContext context) mutable {
                  {
                    const kestrine::RefMut<brick::BrickTree> target = context.view_mut(tree);
                    const kestrine::Ref<SdfImage3d<Shape>> image = context.view(shape);
                    // The shape is read once, before the tree is touched.
                    const Shape value = image->get();
                    apply(*target, value);
                  }  // the shape's borrow ends first, then the tree's
                  // The inner block closes first so that no borrow is still held when the context
                  // is released.
                  context.release();
                });
}

}  // namespace

world::IAxisAlignedBoundingBox whole_tree(const TreeView& tree) {
  return world::IAxisAlignedBoundingBox(glm::ivec3(0), glm::ivec3(tree.object().descriptor<brick::BrickTree::Descriptor>()));
}

void copy_brick_reader(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<CarveShape>>& shape,
                       const TreeView& tree, glm::ivec3 origin, world::material::SharedTextureTable textures,
                       std::optional<world::IAxisAlignedBoundingBox> change) {
  // CarveRule receives only the raw pointer from get(), so the closure carries the shared table to
  // keep that pointer valid until the pass has run.
  record_sampling(
      buffer, shape, tree,
      [origin, textures = std::move(textures)](brick::BrickTree& target, const CarveShape& s) {
        build_from_sdf(target, s, origin, CarveRule{textures.get()});
      },
      change);
}

void copy_brick_reader(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<PlaceShape>>& shape,
                       const TreeView& tree, glm::ivec3 origin, const SdfFillMaterial& material, std::uint32_t keep,
                       std::optional<world::IAxisAlignedBoundingBox> change) {
  record_sampling(
      buffer, shape, tree,
      [origin, rule = PlaceRule{material, keep}](brick::BrickTree& target, const PlaceShape& s) {
        build_from_sdf(target, s, origin, rule);
      },
      change);
}

void copy_brick_reader(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<CubeShape>>& shape,
                       const TreeView& tree, glm::ivec3 origin, const SdfFillMaterial& material, std::uint32_t keep) {
  // This overload takes no `change`, so the whole tree is declared as written.
  record_sampling(buffer, shape, tree, [origin, rule = CubeRule{material, keep}](brick::BrickTree& target,
                                                                                 const CubeShape& s) {
    build_from_sdf(target, s, origin, rule);
  });
}

}  // namespace voxel::sdf
