// The built-in material texture, produced by tools/generate_texture.py.
#include "game/world/material/texture_table.h"

namespace world::material {
namespace {

alignas(64) constexpr std::uint8_t kStoredTexture[] = {
#include "game/world/material/texture_data.inc"
};
static_assert(sizeof(kStoredTexture) == kStoredTextureBytes);

}  // namespace

std::span<const std::uint8_t> stored_texture_bytes() { return kStoredTexture; }

}  // namespace world::material
