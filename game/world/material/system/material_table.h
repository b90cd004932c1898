#pragma once
// The material table of one side: built when the side installs it, it keeps the shared texture table that terrain
// edits hand to every carving command. It is also how terrain edits reach the side's chunk map and Kestrine
// context: the edit borrows the table exclusively and, through it, the chunk map (shared to look chunks up,
// exclusively to mark them modified) and the data context.

#include "framework/context.h"
#include "game/chunk/chunk_map.h"
#include "game/hal/data_context/gpu_data_context.h"
#include "game/world/material/texture_table.h"

namespace world::material {

class MaterialTable {
 public:
  using Dependencies =
      framework::Dependencies<framework::Shared<hal::GpuDataContext>, framework::Mutable<chunk::ChunkMap>>;

  MaterialTable(framework::ContextHandle context, Dependencies deps)
      : context_(std::move(context)), deps_(deps), textures_(build_texture_table()) {}

  // A handle for a carving command; the table outlives this system while commands hold it.
  const SharedTextureTable& textures() const { return textures_; }

  framework::Ref<chunk::ChunkMap> chunk_map() const { return deps_.get<chunk::ChunkMap>(); }
  framework::RefMut<chunk::ChunkMap> chunk_map_mut() { return deps_.get_mut<chunk::ChunkMap>(); }
  framework::Ref<hal::GpuDataContext> data_context() const { return deps_.get<hal::GpuDataContext>(); }

 private:
  framework::ContextHandle context_;
  Dependencies deps_;
  SharedTextureTable textures_;
};

}  // namespace world::material
