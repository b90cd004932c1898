#pragma once
// SdfImage3d<S>: the Kestrine format that holds one shape of type S for the sampling commands to read. A new image
// holds no shape until a "Set SDF" command stores one; reading it before then is a broken invariant.

#include <optional>
#include <string_view>

#include <glm/vec3.hpp>

#include "base/fatal.h"
#include "game/voxel/sdf/shape.h"
#include "game/world/bounding_box.h"
#include "kestrine/kestrine.h"

namespace voxel::sdf {

inline constexpr std::string_view kImageOpen = "game::voxel::sdf::SdfImage3d<";

template <SdfShape S>
struct SdfImage3d {
  static constexpr std::string_view type_name = JoinedName<kImageOpen, S::type_name, shape::kClose>::value;
  // The image's extent in voxels; the sampling ignores it, the terrain edits choose chunks by it.
  using Descriptor = glm::ivec3;
  // What a write may change, in the image's voxels.
  using Change = world::IAxisAlignedBoundingBox;
  static SdfImage3d create(const Descriptor&) { return SdfImage3d{}; }

  std::optional<S> shape;

  const S& get() const {
    if (!shape) base::fatal("SDF function was not set before use.");
    return *shape;
  }
};

// Records "Set SDF": when it runs, the image holds `shape`, whatever it held before.
template <SdfShape S>
void set_sdf(kestrine::CommandBuffer& buffer, const kestrine::View<SdfImage3d<S>>& image, const S& shape) {
  const glm::ivec3 extent = image.object().template descriptor<glm::ivec3>();
  auto write = kestrine::ViewDescriptor<SdfImage3d<S>>::write(
      image, world::IAxisAlignedBoundingBox(glm::ivec3(0), extent));
  buffer.record("Set SDF", {write}, [image, shape](kestrine::CommandContext context) {
    context.view_mut(image)->shape = shape;
  });
}

}  // namespace voxel::sdf
