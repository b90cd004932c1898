#pragma once
// The per-chunk structure the GPU ray marcher walks: a list of 32-bit words, copied unchanged into the GPU
// intersection buffer, holding a 4x4x4 child mask per node and only the non-empty children of each node.
//
// Node at even word p: [mask bits 0-31, mask bits 32-63, one entry per set bit in ascending child index, one padding
// word when the count is odd]. Levels 1-3 store the child's word index minus the node's (wrapping; children come
// first, so entries are negative), level 0 stores the present voxel word. A voxel word is present from 0x40000000 up.
// A uniform cell with bit 30 only becomes a filled leaf [0, 0, word, padding]; one with bit 31 a chain of full nodes
// down to level 0. Nodes are written in post-order: the root is the last node.
//
// Brick trees allocated with IntersectionAsProvider carry one, rebuilt from the whole tree after every write that
// declares a change (a write with an empty change box leaves the voxels as they were).

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "game/voxel/brick/brick_tree.h"
#include "game/world/bounding_box.h"
#include "kestrine/kestrine.h"

namespace graphics::ray_marcher::intersection_as {

inline constexpr std::uint32_t EMPTY_INTERSECTION_POINTER = 0xFFFF'FFFFu;
inline constexpr std::uint32_t PRESENT_VOXEL = 0x4000'0000u;
inline constexpr const char* kLevelListOverflow = "Intersection level list overflow";

// What one call of the packer packs.
struct NodeSource {
  enum class Kind : std::uint8_t { Brick, Uniform, Tree };
  Kind kind = Kind::Uniform;
  const voxel::brick::BrickTree* tree = nullptr;  // Brick and Tree
  std::uint32_t node = 0;                         // Brick and Tree: the node index
  std::uint32_t parent = 0;                       // Tree: carried along, not used for packing
  std::uint8_t slot = 0;
  std::uint8_t level = 0;  // Tree: the tree level (0-2)
  std::uint32_t voxel = 0;  // Uniform

  static NodeSource brick(const voxel::brick::BrickTree& tree, std::uint32_t node) {
    return {Kind::Brick, &tree, node, 0, 0, 0, 0};
  }
  static NodeSource uniform(std::uint32_t voxel) { return {Kind::Uniform, nullptr, 0, 0, 0, 0, voxel}; }
  static NodeSource tree_node(const voxel::brick::BrickTree& tree, std::uint32_t node, std::uint32_t parent,
                              std::uint8_t slot, std::uint8_t level) {
    return {Kind::Tree, &tree, node, parent, slot, level, 0};
  }
};

struct IntersectionAs {
  static constexpr std::string_view type_name = "graphics::ray_marcher::intersection_as::IntersectionAs";

  std::vector<std::uint64_t> words;  // two 32-bit words per unit, the lower-numbered one in the low half
  world::IAxisAlignedBoundingBox bounds;
  glm::ivec3 size{0};
  std::uint32_t root = EMPTY_INTERSECTION_POINTER;

  // Recomputes bounds, words and root from the whole tree.
  void rebuild(const voxel::brick::BrickTree& tree);

  // Appends the packed form of `source` and returns its node's word index, or EMPTY_INTERSECTION_POINTER (nothing
  // appended) when it holds no present voxel. `chain_levels`: nodes stacked above the level-0 node of a solid chain.
  static std::uint32_t push_node(std::vector<std::uint64_t>& words, const NodeSource& source,
                                 std::uint8_t chain_levels);

  std::uint32_t word_count() const { return static_cast<std::uint32_t>(words.size() * 2); }
  std::uint32_t word(std::uint32_t index) const {
    return static_cast<std::uint32_t>(words[index / 2] >> (32 * (index % 2)));
  }
};

class IntersectionAsProvider final
    : public kestrine::TypedDerivedFormatProvider<voxel::brick::BrickTree, IntersectionAs> {
 protected:
  IntersectionAs make(const glm::uvec3& descriptor) const override;
  // Every update rebuilds from the whole tree; the change boxes are not needed.
  void refresh(const voxel::brick::BrickTree& parent, IntersectionAs& derived,
               kestrine::ChangeList<world::IAxisAlignedBoundingBox> changes) const override;
};

inline kestrine::ProviderRef intersection_as_provider() { return std::make_shared<const IntersectionAsProvider>(); }

}  // namespace graphics::ray_marcher::intersection_as
