#pragma once
// DynamicTexture: a 2-D texture recreated when its size changes, with its default view and one view per further
// format.

#include <cstdint>
#include <vector>

#include "game/hal/gpu/device.h"

namespace hal::gpu {

class DynamicTexture {
 public:
  DynamicTexture(Device& device, VkFormat format, std::uint32_t usage, std::uint32_t width, std::uint32_t height,
                 std::vector<VkFormat> view_formats = {});

  // False, keeping the texture, when the size is the current one; else a new texture and views (bind groups that
  // refer to them must be rebuilt).
  bool resize(Device& device, std::uint32_t width, std::uint32_t height);

  const Texture& texture() const { return texture_; }
  const TextureView& view() const { return view_; }
  // The view in one of the further formats given at creation ("Texture view format was not requested." else).
  const TextureView& view(VkFormat format) const;
  std::uint32_t width() const { return descriptor_.width; }
  std::uint32_t height() const { return descriptor_.height; }
  VkFormat format() const { return descriptor_.format; }

 private:
  void create(Device& device);

  TextureDescriptor descriptor_;
  Texture texture_;
  TextureView view_;
  std::vector<TextureView> extra_views_;
};

}  // namespace hal::gpu
