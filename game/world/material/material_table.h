#pragma once
// The material table of one side: built when the side installs it, it keeps the shared texture table that terrain
// edits hand to every carving command.

#include "game/world/material/texture_table.h"

namespace world::material {

class MaterialTable {
 public:
  MaterialTable() : textures_(build_texture_table()) {}

  // A handle for a carving command; the table outlives this system while commands hold it.
  const SharedTextureTable& textures() const { return textures_; }

 private:
  SharedTextureTable textures_;
};

}  // namespace world::material
