#pragma once
// Pictures a test leaves behind for people to look at: an RGBA8 image written as a PNG file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace graphics::testing {

// `rgba` holds width x height texels, row by row from the top; false when the file could not be written.
bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height, std::span<const std::byte> rgba);

}  // namespace graphics::testing
