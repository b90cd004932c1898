#include "game/voxel/sdf/sample.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/fatal.h"

namespace voxel::sdf {
namespace {

using brick::BrickCursor;
using brick::BrickNode;
using brick::BrickTree;
using brick::BrickVoxels;

bool bit(std::uint64_t mask, unsigned i) { return ((mask >> i) & 1u) != 0; }

glm::ivec3 cell_offset(unsigned c, int edge) {
  return edge * glm::ivec3(static_cast<int>(c & 3), static_cast<int>((c >> 2) & 3), static_cast<int>(c >> 4));
}

// A node being rewritten: its classification and where it lies in sampling space and in the tree.
struct NodeRecord {
  CellBounds bounds;
  glm::ivec3 sample_corner;
  glm::ivec3 tree_corner;
};

// --- The instances' rules ---------------------------------------------------------------------------------------

struct Carving {
  const CarveShape& shape;
  const world::material::TextureTable& textures;

  std::uint32_t cell(bool outside, std::uint32_t old) const { return outside ? old : 0u; }
  // A brick cell settled without evaluation: the brick stays, or the cell empties.
  bool keeps_brick(bool outside) const { return outside; }
  std::uint32_t settled_word(bool) const { return 0u; }
  bool skips_uniform(std::uint32_t old) const { return old == 0; }  // carving adds no material
  BrickFill fill(glm::ivec3 node_min, unsigned child) const {
    return sdf_fill_brick(shape, node_min, static_cast<int>(child), kCarveFillMaterial);
  }
  std::uint32_t merge(std::uint32_t old, std::uint32_t f, bool surface) const {
    if (f == 0) return 0;
    if (surface && old != 0) return (old & 0x7F000FFFu) | (f & 0x80FFF000u);
    return old;
  }
  void texture(BrickVoxels& merged, const BrickVoxels& old, std::uint64_t surface, glm::ivec3 brick_corner) const {
    for (std::uint64_t todo = surface; todo != 0; todo &= todo - 1) {
      const auto k = static_cast<unsigned>(std::countr_zero(todo));
      const std::uint32_t o = old[k];
      if (o == 0 || (o >> 31) != 0) continue;
      const world::material::MaterialTexture* t = textures.find((o >> 12) & 0xFFu);
      if (t == nullptr) continue;
      const glm::uvec3 position(brick_corner + glm::ivec3(static_cast<int>(k & 3), static_cast<int>((k >> 2) & 3),
                                                          static_cast<int>(k >> 4)));
      merged[k] = textured_word(merged[k], o, position, *t);
    }
  }
};

// Placing and cube share everything but the merge of solid voxels.
template <bool kPlacing, class Shape>
struct Writing {
  const Shape& shape;
  const SdfFillMaterial& material;
  std::uint32_t keep;

  std::uint32_t settled_word(bool outside) const { return outside ? material.exterior : material.interior; }
  std::uint32_t cell(bool outside, std::uint32_t old) const {
    const std::uint32_t v = settled_word(outside);
    return v == keep ? old : v;
  }
  bool keeps_brick(bool outside) const { return settled_word(outside) == keep; }
  bool skips_uniform(std::uint32_t) const { return false; }
  BrickFill fill(glm::ivec3 node_min, unsigned child) const {
    return sdf_fill_brick(shape, node_min, static_cast<int>(child), material);
  }
  std::uint32_t merge(std::uint32_t old, std::uint32_t f, bool) const {
    if (f == keep) return old;
    // A solid voxel without a normal takes the placed colour and substance but stays without a normal.
    if (kPlacing && static_cast<std::int32_t>(old) > 0) return f & 0x7F000FFFu;
    return f;
  }
  void texture(BrickVoxels&, const BrickVoxels&, std::uint64_t, glm::ivec3) const {}
};

// --- The pass ---------------------------------------------------------------------------------------------------

template <class Rule>
class Pass {
 public:
  Pass(BrickTree& tree, const Rule& rule) : tree_(tree), rule_(rule) {}

  void run(glm::ivec3 origin) {
    const NodeRecord root{sdf_cell_bounds(rule_.shape, origin, 8), origin, glm::ivec3(0)};
    node(brick::ROOT_CURSOR, root);
    // Freed nodes are taken again first, so the array stays as large as the most the tree ever held; after edits
    // that emptied much of it (a wide area carved away) that is packed down to what it holds now.
    tree_.reclaim();
  }

 private:
  // A node of level 2 or 1.
  void node(const BrickCursor& cursor, const NodeRecord& record) {
    const std::uint64_t boundary = record.bounds.boundary;
    const std::uint64_t outside = record.bounds.outside;
    const std::uint64_t descend = boundary | tree_.node(cursor.index).mask;
    {
      BrickNode& n = tree_.node(cursor.index);
      for (std::uint64_t todo = ~descend; todo != 0; todo &= todo - 1) {
        const auto c = static_cast<unsigned>(std::countr_zero(todo));
        n.entries[c] = rule_.cell(bit(outside, c), n.entries[c]);
      }
    }
    if (descend == 0) return;

    const int edge = cursor.level == 2 ? 64 : 16;
    const int child_exponent = cursor.level == 2 ? 6 : 4;
    for (std::uint64_t todo = descend; todo != 0; todo &= todo - 1) {
      const auto c = static_cast<unsigned>(std::countr_zero(todo));
      const glm::ivec3 step = cell_offset(c, edge);
      const BrickCursor child = tree_.node(cursor.index).has_child(c) ? tree_.child_cursor(cursor, c)
                                                                       : tree_.split_cell(cursor, c);
      const glm::ivec3 sample_corner = world::wrapping_add(record.sample_corner, step);
      const NodeRecord child_record{sdf_cell_bounds(rule_.shape, sample_corner, child_exponent), sample_corner,
                                    record.tree_corner + step};
      if (child.level == 1) {
        node(child, child_record);
      } else {
        bricks(child, child_record);
      }
      tree_.collapse_node(child);
    }
  }

  // A level-0 node: its cells are bricks. Four phases, each in ascending cell order, so that bricks freed by the
  // settled cells are the first reused by the evaluated ones.
  void bricks(const BrickCursor& cursor, const NodeRecord& record) {
    const std::uint64_t boundary = record.bounds.boundary;
    const std::uint64_t outside = record.bounds.outside;
    const std::uint64_t had_brick = tree_.node(cursor.index).mask;

    {
      BrickNode& n = tree_.node(cursor.index);
      for (std::uint64_t todo = ~boundary & ~had_brick; todo != 0; todo &= todo - 1) {
        const auto c = static_cast<unsigned>(std::countr_zero(todo));
        n.entries[c] = rule_.cell(bit(outside, c), n.entries[c]);
      }
    }

    for (std::uint64_t todo = ~boundary & had_brick; todo != 0; todo &= todo - 1) {
      const auto c = static_cast<unsigned>(std::countr_zero(todo));
      BrickVoxels voxels;
      if (rule_.keeps_brick(bit(outside, c))) {
        // Written back as it is, which changes something only when the brick has become uniform: it folds.
        if (!tree_.node(tree_.child_cursor(cursor, c).index).is_uniform()) continue;
        voxels = brick_voxels(cursor, c);
      } else {
        voxels.fill(rule_.settled_word(bit(outside, c)));
      }
      tree_.set_brick(cursor, c, voxels);
    }

    for (std::uint64_t todo = boundary & ~had_brick; todo != 0; todo &= todo - 1) {
      const auto c = static_cast<unsigned>(std::countr_zero(todo));
      const std::uint32_t old = tree_.node(cursor.index).entries[c];
      if (rule_.skips_uniform(old)) continue;
      BrickVoxels voxels;
      voxels.fill(old);
      evaluate(cursor, record, c, voxels);
    }

    for (std::uint64_t todo = boundary & had_brick; todo != 0; todo &= todo - 1) {
      const auto c = static_cast<unsigned>(std::countr_zero(todo));
      evaluate(cursor, record, c, brick_voxels(cursor, c));
    }
  }

  BrickVoxels brick_voxels(const BrickCursor& cursor, unsigned c) const {
    return tree_.node(tree_.child_cursor(cursor, c).index).entries;
  }

  // Fills brick cell c, merges the fill with the old voxels and stores the result.
  void evaluate(const BrickCursor& cursor, const NodeRecord& record, unsigned c, const BrickVoxels& old) {
    const BrickFill fill = rule_.fill(record.sample_corner, c);
    BrickVoxels merged;
    for (unsigned k = 0; k < 64; ++k) merged[k] = rule_.merge(old[k], fill.words[k], bit(fill.mask, k));
    rule_.texture(merged, old, fill.mask, record.tree_corner + cell_offset(c, 4));
    tree_.set_brick(cursor, c, merged);
  }

  BrickTree& tree_;
  const Rule& rule_;
};

// The channel value clamped to 0..1, not-a-number taken as 0.
float clamp_unit(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

}  // namespace

std::uint32_t textured_word(std::uint32_t merged, std::uint32_t old, glm::uvec3 position,
                            const world::material::MaterialTexture& texture) {
  // The wall's normal as the fill encoded it, unfolded but not normalised: only its proportions matter here.
  constexpr float r = 1.0f / 31.5f;
  const float a = std::fmaf(static_cast<float>((merged >> 12) & 63u), r, -1.0f);
  const float b = std::fmaf(static_cast<float>((merged >> 18) & 63u), r, -1.0f);
  const float z = 1.0f - (std::fabs(a) + std::fabs(b));
  const float q = std::max(-z, 0.0f);
  const float x = a > 0.0f ? a - q : a + q;
  const float y = b > 0.0f ? b - q : b + q;
  const float sum = (std::fabs(x) + std::fabs(y)) + std::fabs(z);
  const float wx = std::fabs(x) / sum;
  const float wy = std::fabs(y) / sum;
  const float wz = std::fabs(z) / sum;

  // The texture laid on the three axis planes: x-facing walls show its (Y, Z) plane, y-facing (Z, X), z-facing (Y, X).
  const std::uint32_t s = texture.size;
  BR_ASSERT(s != 0, "Material texture has an edge length of 0.");
  const glm::uvec3 w(position.x % s, position.y % s, position.z % s);
  const float* plane_x = texture.colour.at(w.y, w.z, 3);
  const float* plane_y = texture.colour.at(w.z, w.x, 3);
  const float* plane_z = texture.colour.at(w.y, w.x, 3);

  std::uint32_t colour = 0;
  for (int channel = 0; channel < 3; ++channel) {
    const float sample = (wx * plane_x[channel] + wy * plane_y[channel]) + wz * plane_z[channel];
    const float base = static_cast<float>((old >> (4 * channel)) & 15u) / 15.0f;
    const auto value = static_cast<std::uint32_t>(15.0f * (clamp_unit(base) * clamp_unit(sample)));
    colour |= value << (4 * channel);
  }
  return (merged & 0xFFFFF000u) | colour;
}

void build_from_sdf(BrickTree& tree, const CarveShape& shape, glm::ivec3 origin, const CarveRule& rule) {
  const Carving carving{shape, *rule.textures};
  Pass<Carving>(tree, carving).run(origin);
}

void build_from_sdf(BrickTree& tree, const PlaceShape& shape, glm::ivec3 origin, const PlaceRule& rule) {
  const Writing<true, PlaceShape> placing{shape, rule.material, rule.keep};
  Pass<Writing<true, PlaceShape>>(tree, placing).run(origin);
}

void build_from_sdf(BrickTree& tree, const CubeShape& shape, glm::ivec3 origin, const CubeRule& rule) {
  const Writing<false, CubeShape> cube{shape, rule.material, rule.keep};
  Pass<Writing<false, CubeShape>>(tree, cube).run(origin);
}

}  // namespace voxel::sdf
