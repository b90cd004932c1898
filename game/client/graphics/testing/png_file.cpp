/*
 * Writes RGBA pixels as a PNG through stb_image_write, whose implementation is compiled here and
 * so must not be defined in a second source file.
 */
#include "game/client/graphics/testing/png_file.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace graphics::testing {

bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height, std::span<const std::byte> rgba) {
  // The size_t factor widens the product before it can wrap; a 2 x 2 picture needs 16 bytes, and
  // surplus bytes are ignored.
  if (rgba.size() < std::size_t{4} * width * height) return false;
  return stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4, rgba.data(),
                        static_cast<int>(4 * width)) != 0;
}

}  // namespace graphics::testing
