#pragma once
// The material texture table: surface textures with which carving colours the voxels it exposes for the first time.
// Built once per side from the texture stored in the program, then shared read-only by every carving command.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace world::material {

// Texels row by row, `channels` 32-bit floats per texel.
struct TextureImage {
  std::vector<float> texels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::size_t texel_count = 0;

  // The first float of texel (row, column); the texel's channels follow it.
  const float* at(std::uint64_t row, std::uint64_t column, std::size_t channels) const {
    return texels.data() + (row * width + column) * channels;
  }
};

struct MaterialTexture {
  TextureImage scalar;  // one channel
  TextureImage colour;  // red, green, blue, nominally 0..1
  TextureImage normal;  // tangent-space x and y
  std::uint32_t size = 0;  // edge length by which texture coordinates wrap
};

inline constexpr std::size_t kMaxTextures = 255;
inline constexpr std::uint32_t kTextureSize = 128;

// Texture ids are the entry index plus one (1..255); id 0 means no texture.
class TextureTable {
 public:
  std::span<const MaterialTexture> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // The texture of material number `id`, or none for 0 and for ids beyond the table.
  const MaterialTexture* find(std::uint32_t id) const {
    return id >= 1 && id <= entries_.size() ? &entries_[id - 1] : nullptr;
  }

  // Appends an entry; stops with "Maximum number of textures exceeded." past 255.
  void push(MaterialTexture texture);

 private:
  std::vector<MaterialTexture> entries_;
};

// Held by the material table system and by every carving command that is pending.
using SharedTextureTable = std::shared_ptr<const TextureTable>;

// Adds a texture to a table that may already be shared: a shared table is copied first, so holders of the old handle
// keep seeing what they saw. Returns the new entry's id.
std::uint32_t add_texture(std::shared_ptr<TextureTable>& table, MaterialTexture texture);

// Decodes one texture of the stored form (`stored_texture_bytes` layout) into 32-bit floats.
MaterialTexture decode_texture(std::span<const std::uint8_t> bytes);

// The table of the one texture stored in the program (id 1).
SharedTextureTable build_texture_table();

// The stored texture: 128 x 128 texels as a one-byte plane, an RGB plane and a three-byte normal plane.
inline constexpr std::size_t kStoredTextureBytes = std::size_t{kTextureSize} * kTextureSize * 7;
std::span<const std::uint8_t> stored_texture_bytes();

}  // namespace world::material
