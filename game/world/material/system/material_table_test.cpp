#include <gtest/gtest.h>

#include "game/world/material/system/material_table.h"

namespace world::material {
namespace {

TEST(MaterialTable, SharesOneTable) {
  framework::Context side;
  side.flush(framework::InstallSystem::of<MaterialTable>());
  const auto materials = side.get<MaterialTable>();
  const SharedTextureTable command_handle = materials->textures();
  EXPECT_EQ(command_handle.get(), materials->textures().get());
  EXPECT_EQ(command_handle->size(), 1u);
  EXPECT_TRUE(materials->chunk_map()->chunks().empty());
}

}  // namespace
}  // namespace world::material
