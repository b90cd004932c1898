/*
 * Checks the index-to-material mapping against literal words and names, and the texture decoder
 * against the bytes it reads. The decoding tests compare floats exactly, so the expected
 * expressions repeat the decoder's arithmetic in the same order; a rewrite that rounds differently
 * would fail them. The remaining tests cover how a table grows: it is copied when another handle
 * shares it, and the program stops when it is full.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "game/world/material/placeable.h"
#include "game/world/material/texture_table.h"

namespace world::material {
namespace {

TEST(PlaceableMaterial, WordsNamesAndColours) {
  struct Case {
    std::uint32_t index;
    std::string_view name;
    std::uint32_t word;
    std::uint8_t substance;
  };
  // Index 0 has the colour (1.0, 0.1, 0.1), whose channels become 15, 1 and 1. Packed from the low
  // nibble up they give 0x11F, and substance 8 in the top byte makes 0x0800011F.
  const Case cases[] = {
      {0, "Red light", 0x0800011Fu, 8},      {1, "Green light", 0x080001F1u, 8},
      {2, "Blue light", 0x08000F11u, 8},     {3, "White light", 0x08000FFFu, 8},
      {4, "Red plastic", 0x0700011Fu, 7},    {5, "Green plastic", 0x070001F1u, 7},
      {6, "Blue plastic", 0x07000F11u, 7},   {7, "White plastic", 0x07000FFFu, 7},
      {9, "Green light", 0x070001F1u, 7},    // beyond 7: the colour of m & 3, as plastic; named by m & 7
      {0xFFFFFFFFu, "White plastic", 0x07000FFFu, 7},
  };
  for (const Case& c : cases) {
    const PlacedMaterial m = placed_material(c.index);
    EXPECT_EQ(m.word, c.word) << c.index;
    EXPECT_EQ(m.substance, c.substance) << c.index;
    EXPECT_EQ(material_name(c.index), c.name) << c.index;
  }
  // The colour keeps its full 0.1, although the word holds it as 1 of 15.
  EXPECT_EQ(placed_material(0).colour, glm::vec3(1.0f, 0.1f, 0.1f));
  EXPECT_EQ(placed_material(6).colour, glm::vec3(0.1f, 0.1f, 1.0f));
}

TEST(TextureTable, BuiltTableHoldsTheStoredTexture) {
  const SharedTextureTable table = build_texture_table();
  ASSERT_EQ(table->size(), 1u);
  const MaterialTexture* texture = table->find(1);
  // Fatal on failure, because the pointer is dereferenced below.
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(table->find(0), nullptr);
  EXPECT_EQ(table->find(2), nullptr);
  EXPECT_EQ(texture->size, 128u);
  for (const TextureImage* image : {&texture->scalar, &texture->colour, &texture->normal}) {
    EXPECT_EQ(image->width, 128u);
    EXPECT_EQ(image->height, 128u);
    EXPECT_EQ(image->texel_count, 16384u);
  }
  EXPECT_EQ(texture->scalar.texels.size(), 16384u);
  EXPECT_EQ(texture->colour.texels.size(), 3u * 16384u);
  EXPECT_EQ(texture->normal.texels.size(), 2u * 16384u);

  // Texel (row 5, column 9) decoded from its stored bytes.
  const auto bytes = stored_texture_bytes();
  // Texel 649. The scalar plane starts at byte 0, colour at 16384 and normals at 4 * 16384, so its
  // blue is byte 18333 and its normal y is byte 67484.
  const std::size_t i = 5 * 128 + 9;
  EXPECT_EQ(texture->scalar.texels[i], 1.0f - static_cast<float>(bytes[i]) / 255.0f);
  EXPECT_EQ(texture->colour.at(5, 9, 3)[2], static_cast<float>(bytes[16384 + 3 * i + 2]) / 255.0f);
  EXPECT_EQ(texture->normal.at(5, 9, 2)[1], static_cast<float>(bytes[4 * 16384 + 3 * i + 1]) / 128.0f - 1.0f);
}

TEST(TextureTable, DecodingOfExtremeBytes) {
  std::vector<std::uint8_t> bytes(kStoredTextureBytes, 0);
  bytes[0] = 255;                              // scalar of texel 0
  bytes[16384 + 3] = 255;                      // red of texel 1
  bytes[4 * 16384 + 0] = 128;                  // normal of texel 0: (128, 128) -> (0, 0)
  bytes[4 * 16384 + 1] = 128;
  bytes[4 * 16384 + 2] = 77;                   // the third normal byte is never read
  const MaterialTexture t = decode_texture(bytes);
  EXPECT_EQ(t.scalar.texels[0], 0.0f);
  // A zero byte gives 1 because the scalar plane is inverted.
  EXPECT_EQ(t.scalar.texels[1], 1.0f);
  EXPECT_EQ(t.colour.texels[3], 1.0f);
  EXPECT_EQ(t.colour.texels[0], 0.0f);
  EXPECT_EQ(t.normal.texels[0], 0.0f);
  EXPECT_EQ(t.normal.texels[1], 0.0f);
  // This is the x of texel 1, read from a zero byte. Had the 77 been kept as a third channel, it
  // would show up here.
  EXPECT_EQ(t.normal.texels[2], -1.0f);
}

TEST(TextureTable, AddingCopiesASharedTable) {
  auto table = std::make_shared<TextureTable>();
  EXPECT_EQ(add_texture(table, MaterialTexture{}), 1u);
  // The second owner raises the use count to 2, which makes the next add copy instead of appending
  // in place.
  const std::shared_ptr<TextureTable> held = table;
  EXPECT_EQ(add_texture(table, MaterialTexture{}), 2u);
  EXPECT_EQ(held->size(), 1u);  // the other holder keeps its table
  EXPECT_NE(held, table);
}

TEST(TextureTableDeathTest, NoMoreThan255Textures) {
  auto table = std::make_shared<TextureTable>();
  for (int i = 0; i < 255; ++i) add_texture(table, MaterialTexture{});
  // The add runs in a child process, so its stop does not end the test run. The pattern is a
  // regular expression, hence the escaped dot.
  EXPECT_DEATH(add_texture(table, MaterialTexture{}), "Maximum number of textures exceeded\\.");
}

}  // namespace
}  // namespace world::material
