#include <gtest/gtest.h>

#include "game/world/material/system/material_table.h"

namespace world::material {
namespace {

// Carving commands take a handle of the side's own table: no copy, one per side, and it outlives the system while
// a command still holds it.
TEST(MaterialTable, CommandsShareTheSidesTableWhichOutlivesTheSystem) {
  framework::Context side;
  framework::Context other_side;
  side.flush(framework::InstallSystem::of<MaterialTable>());
  other_side.flush(framework::InstallSystem::of<MaterialTable>());

  SharedTextureTable command_handle = side.get<MaterialTable>()->textures();
  EXPECT_EQ(command_handle.use_count(), 2);  // the system's and the command's
  EXPECT_NE(command_handle.get(), other_side.get<MaterialTable>()->textures().get());

  side.flush(framework::UninstallSystem::of<MaterialTable>());
  ASSERT_EQ(command_handle.use_count(), 1);  // the system let go; the command's handle keeps the table
  ASSERT_EQ(command_handle->size(), 1u);
  const MaterialTexture& kept = command_handle->entries()[0];
  const MaterialTexture stored = decode_texture(stored_texture_bytes());
  EXPECT_EQ(kept.size, kTextureSize);
  EXPECT_EQ(kept.colour.texels, stored.colour.texels);
  EXPECT_EQ(kept.scalar.texels, stored.scalar.texels);
  EXPECT_EQ(kept.normal.texels, stored.normal.texels);
}

// Terrain edits reach the side's chunk map and data context through the table: what they change there is what
// the rest of the side sees.
TEST(MaterialTable, EditsReachTheSidesOwnChunkMapAndDataContext) {
  framework::Context side;
  side.flush(framework::InstallSystem::of<MaterialTable>());
  {
    auto materials = side.get_mut<MaterialTable>();
    auto chunks = materials->chunk_map_mut();
    chunks->load_chunk({1, -2, 3}, kestrine::Object(), false);
    chunks->find({1, -2, 3})->modified = true;  // as an edit marks the chunks it changed
  }
  const chunk::LoadedChunk* loaded = side.get<chunk::ChunkMap>()->find({1, -2, 3});
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->modified);

  const auto materials = side.get<MaterialTable>();
  EXPECT_EQ(&*materials->data_context(), &*side.get<hal::GpuDataContext>());
  EXPECT_EQ(&*materials->chunk_map(), &*side.get<chunk::ChunkMap>());
}

}  // namespace
}  // namespace world::material
