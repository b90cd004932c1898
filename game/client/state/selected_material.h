#pragma once
// The material that build edits place, one of the eight placeable ones. The input system swaps it and copies it into
// each build request; the debug window shows its name. It lives with the game's input and windows, so every game
// starts with the first material.

#include <cstdint>
#include <string_view>

#include "framework/resource.h"
#include "game/world/material/placeable.h"

namespace client::state {

struct SelectedMaterialChanged {};

struct SelectedMaterialFields {
  std::uint32_t index = 0;  // 0 to 7, in the placeable materials' order
};

class SelectedMaterial : public framework::Resource<SelectedMaterialFields, SelectedMaterialChanged> {
 public:
  using Resource::Resource;

  std::uint32_t index() const { return get().index; }
  std::string_view name() const { return world::material::material_name(get().index); }
  // The next of the eight materials, 7 wrapping to 0 (a mutable use: raises the change event when it is armed).
  void select_next() {
    SelectedMaterialFields& fields = get_mut();
    fields.index = (fields.index + 1) & (world::material::kPlaceableMaterialCount - 1);
  }
};

}  // namespace client::state
