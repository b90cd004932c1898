/*
 * Connects compressed trees to Kestrine: the provider's hooks build a mirror and update it from
 * change boxes, and two free functions record commands that apply a compressed tree or copy a
 * mirror out. Those functions return a shared result at once, while the command's closure holds a
 * second reference to it. The closure fills in the plain fields first and then stores an atomic
 * with release order, so callers must poll the atomic before they read the rest.
 */
#include "game/voxel/compression_as/compression_as.h"

#include <utility>

#include "game/voxel/compression_as/compress.h"

namespace voxel::compression_as {

CompressionAs CompressionAsProvider::make(const glm::uvec3& extents) const {
  return CompressionAs{create_compressed(extents)};
}

void CompressionAsProvider::refresh(const brick::BrickTree& parent, CompressionAs& derived,
                                    kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const {
  std::uint64_t cells = 0;
  // Boxes that meet the same cell merge into one bit, so overlapping writes do not recompress it
  // twice.
  for (const world::IAxisAlignedBoundingBox& box : changes) cells |= cells_of(box);
  update_compressed(parent, derived.tree, cells, level_);
}

std::shared_ptr<const DecompressionOutcome> decompress_to_brick_tree(kestrine::CommandBuffer& buffer,
                                                                    CompressedBrickTree compressed,
                                                                    const kestrine::View<brick::BrickTree>& target) {
  auto outcome = std::make_shared<DecompressionOutcome>();
  // Computed before the closure below moves `compressed` away with its mask.
  const world::IAxisAlignedBoundingBox box = mask_box(compressed.inner().mask);
  buffer.record("Decompress to brick tree", {kestrine::ViewDescriptor<brick::BrickTree>::write(target, box)},
                [compressed = std::move(compressed), target, outcome](kestrine::CommandContext context) {
                  // The inner lambda ends the mutable view's lifetime before the outcome is
                  // published.
                  auto result = [&] {
                    kestrine::RefMut<brick::BrickTree> tree = context.view_mut(target);
                    return decompress_into(*tree, compressed);
                  }();
                  if (result) {
                    outcome->state_.store(DecompressionOutcome::State::applied, std::memory_order_release);
                  } else {
                    // `error_` is not atomic: it must be written before the release store that
                    // lets `error()` read it.
                    outcome->error_ = result.error();
                    outcome->state_.store(DecompressionOutcome::State::refused, std::memory_order_release);
                  }
                });
  return outcome;
}

std::shared_ptr<const CompressedSnapshot> snapshot_compressed(kestrine::CommandBuffer& buffer,
                                                              const kestrine::Object& object) {
  auto snapshot = std::make_shared<CompressedSnapshot>();
  const kestrine::View<CompressionAs> view = object.view<CompressionAs>();
  buffer.record("Snapshot compressed tree", {kestrine::ViewDescriptor<CompressionAs>::read(view)},
                [view, snapshot](kestrine::CommandContext context) {
                  snapshot->tree_ = context.view(view)->tree;
                  // Retired before it is published: a tick that sees it ready finds no reader holding up writers.
                  context.release();
                  snapshot->ready_.store(true, std::memory_order_release);
                });
  return snapshot;
}

}  // namespace voxel::compression_as
