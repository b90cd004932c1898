/*
 * Keeps one descriptor as the record of what the texture is; construction and a changed size both
 * edit it, then build the texture and its views afresh from it.
 */
#include "game/hal/gpu/dynamic_texture.h"

#include "base/fatal.h"

namespace hal::gpu {

DynamicTexture::DynamicTexture(Device& device, VkFormat format, std::uint32_t usage, std::uint32_t width,
                               std::uint32_t height, std::vector<VkFormat> view_formats) {
  descriptor_.label = "Dynamic texture";
  descriptor_.width = width;
  descriptor_.height = height;
  descriptor_.format = format;
  descriptor_.usage = usage;
  descriptor_.view_formats = std::move(view_formats);
  create(device);
}

void DynamicTexture::create(Device& device) {
  texture_ = device.create_texture(descriptor_);
  view_ = device.create_view(texture_, descriptor_.format);
  // view(format) uses one index for both view_formats and extra_views_, so the old views must go
  // before the new ones are added in the same order.
  extra_views_.clear();
  for (VkFormat format : descriptor_.view_formats) extra_views_.push_back(device.create_view(texture_, format));
}

bool DynamicTexture::resize(Device& device, std::uint32_t width, std::uint32_t height) {
  if (width == descriptor_.width && height == descriptor_.height) return false;
  descriptor_.width = width;
  descriptor_.height = height;
  create(device);
  return true;
}

const TextureView& DynamicTexture::view(VkFormat format) const {
  // The texture's own format is found here only if view_formats lists it too.
  for (std::size_t i = 0; i < descriptor_.view_formats.size(); ++i)
    if (descriptor_.view_formats[i] == format) return extra_views_[i];
  base::fatal("Texture view format was not requested.");
}

}  // namespace hal::gpu
