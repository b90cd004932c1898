/*
 * Checks that a name is well-formed UTF-8 before comparing its ending, so a malformed name never
 * reaches the suffix tests. The check walks the bytes once, a whole sequence at a time, and gives
 * up at the first fault.
 */
#include "game/client/graphics/main_menu/model_format.h"

#include <cstdint>

namespace main_menu {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end is refused before text[i + k] could read past it: E2 82 needs
    // three bytes and has two.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it is overlong; ED A0 80 decodes
    // to 0xD800, a surrogate.
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string_view model_format_for_file_name(std::string_view file_name) {
  if (!is_valid_utf8(file_name)) return kFormatUnrecognized;
  if (file_name.ends_with("btm")) return kFormatBrickTreeMap;
  if (file_name.ends_with("gvox")) return kFormatGvox;
  if (file_name.ends_with("vxl")) return kFormatAceOfSpades;
  if (file_name.ends_with("vox")) return kFormatMagicaVoxel;
  return kFormatUnrecognized;
}

}  // namespace main_menu
