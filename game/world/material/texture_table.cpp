/*
 * Decodes a texture stored as byte planes into float images and appends it to a table that is
 * copied first when shared. The built-in table is filled through a mutable pointer and returned as
 * a pointer to const, so its holders only read it.
 */
#include "game/world/material/texture_table.h"

#include "base/fatal.h"

namespace world::material {
namespace {

constexpr std::size_t kTexels = std::size_t{kTextureSize} * kTextureSize;

TextureImage image(std::size_t channels) {
  TextureImage result;
  result.texels.resize(kTexels * channels);
  result.width = kTextureSize;
  result.height = kTextureSize;
  result.texel_count = kTexels;
  return result;
}

}  // namespace

void TextureTable::push(MaterialTexture texture) {
  if (entries_.size() >= kMaxTextures) base::fatal("Maximum number of textures exceeded.");
  entries_.push_back(std::move(texture));
}

std::uint32_t add_texture(std::shared_ptr<TextureTable>& table, MaterialTexture texture) {
  // A count of 1 means nobody else sees the table, so it can be changed in place. Otherwise the
  // caller's handle moves to the copy before the push.
  if (table.use_count() > 1) table = std::make_shared<TextureTable>(*table);
  table->push(std::move(texture));
  return static_cast<std::uint32_t>(table->size());
}

MaterialTexture decode_texture(std::span<const std::uint8_t> bytes) {
  // The loops read through raw pointers without bounds checks, so all 7 * 16384 = 114688 bytes
  // must be there.
  BR_ASSERT(bytes.size() == kStoredTextureBytes, "Stored texture has the wrong size.");
  const std::uint8_t* scalar_plane = bytes.data();
  const std::uint8_t* colour_plane = scalar_plane + kTexels;
  const std::uint8_t* normal_plane = colour_plane + 3 * kTexels;

  MaterialTexture texture{image(1), image(3), image(2), kTextureSize};
  for (std::size_t i = 0; i < kTexels; ++i) {
    texture.scalar.texels[i] = 1.0f - static_cast<float>(scalar_plane[i]) / 255.0f;
    for (std::size_t c = 0; c < 3; ++c) {
      texture.colour.texels[3 * i + c] = static_cast<float>(colour_plane[3 * i + c]) / 255.0f;
    }
    // The input steps three bytes per texel, the output two floats. Byte 0 gives -1, 128 gives 0
    // and 255 gives about 0.992.
    for (std::size_t c = 0; c < 2; ++c) {
      texture.normal.texels[2 * i + c] = static_cast<float>(normal_plane[3 * i + c]) / 128.0f - 1.0f;
    }
  }
  return texture;
}

SharedTextureTable build_texture_table() {
  auto table = std::make_shared<TextureTable>();
  add_texture(table, decode_texture(stored_texture_bytes()));
  return table;
}

}  // namespace world::material
